/*
 * Asks Windows for its adapters in one buffer, then copies names, state and unicast addresses into
 * records of its own. IPv4 and IPv6 come from the same call.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>

#include "platform/netif.hpp"
#include "platform/text_win.hpp"
#include "platform/win32_api.hpp"

namespace morvek::platform {

std::optional<std::vector<netIface>> listInterfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // In: the space offered. On overflow the call stores the space it needs here, and the next round
  // resizes to that.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the size query and the call: a few tries.
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    rc = win32::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // Having no adapters to report is a successful, empty answer, unlike the failure below.
  if (rc == ERROR_NO_DATA) return std::vector<netIface>{};
  // Four overflows in a row end here too, as rc then still holds ERROR_BUFFER_OVERFLOW.
  if (rc != NO_ERROR) return std::nullopt;

  std::vector<netIface> out;
  // The records and what they point to lie inside buf, so it must be neither resized nor released
  // during this walk.
  for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); ad != nullptr; ad = ad->Next) {
    netIface it;
    it.name = ad->FriendlyName ? win::narrow(ad->FriendlyName) : std::string();
    it.up = ad->OperStatus == IfOperStatusUp;
    it.loopback = ad->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = ad->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      ifaceAddr a;
      if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
        a.ip.assign(b, b + 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        a.ip.assign(b, b + 16);
      } else {
        // Skipping other families keeps every stored ip at 4 or 16 bytes.
        continue;
      }
      // A unicast address always comes with its on-link prefix.
      a.hasMask = true;
      it.addrs.push_back(std::move(a));
    }
    out.push_back(std::move(it));
  }
  return out;
}

}  // namespace morvek::platform
