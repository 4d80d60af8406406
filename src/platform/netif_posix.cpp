/*
 * Turns the system's per-address list into one record per interface. Flags and addresses from
 * entries with the same name are merged, and the addresses are copied out before the system's list
 * is freed.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/netif.hpp"

namespace morvek::platform {

namespace {

ifaceAddr addressOf(const ifaddrs& e) {
  ifaceAddr a;
  if (e.ifa_addr == nullptr) return a;
  if (e.ifa_addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(e.ifa_addr);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    a.ip.assign(b, b + 4);
  } else if (e.ifa_addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(e.ifa_addr);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    a.ip.assign(b, b + 16);
  }
  // A mask is reported only alongside an IPv4 or IPv6 address; other families leave both members
  // unset.
  a.hasMask = !a.ip.empty() && e.ifa_netmask != nullptr;
  return a;
}

}  // namespace

std::optional<std::vector<netIface>> listInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::nullopt;
  // getifaddrs gives one entry per address; interfaces are grouped by name
  // in the order their first entry appears.
  std::vector<netIface> out;
  for (const ifaddrs* e = head; e != nullptr; e = e->ifa_next) {
    if (e->ifa_name == nullptr) continue;
    // Valid for this entry only: a later emplace_back may move the elements, so the search starts
    // afresh each time.
    netIface* it = nullptr;
    for (auto& i : out) {
      if (i.name == e->ifa_name) it = &i;
    }
    if (it == nullptr) {
      it = &out.emplace_back();
      it->name = e->ifa_name;
    }
    it->up = it->up || (e->ifa_flags & IFF_UP) != 0;
    it->loopback = it->loopback || (e->ifa_flags & IFF_LOOPBACK) != 0;
    // The interface was added above already, so one without any IP address is still listed, with
    // empty addrs.
    if (auto a = addressOf(*e); !a.ip.empty()) it->addrs.push_back(std::move(a));
  }
  ::freeifaddrs(head);
  return out;
}

}  // namespace morvek::platform
