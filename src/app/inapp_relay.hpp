// The LAN addresses at which peers can reach the in-app relay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netif.hpp"

namespace morvek::app {

// 100 for Wi-Fi names ("wi-fi", "wifi", "wlan", or beginning with "wi-fi"),
// 90 for exactly "ethernet" or "local area connection" (trimmed, any letter
// case), 10 for every other name.
int ifaceScore(std::string_view name);

// True for names of virtual, tunnel, VPN and similar adapters (a fragment
// such as "virtual", "docker", "vpn", "tun" or "*" anywhere in the name, in
// any letter case).
bool virtualIface(std::string_view name);

// "a.b.c.d:port" for the IPv4 addresses of the interfaces that are up and not
// loopback, link-local addresses left out. Addresses of real adapters outside
// 192.168.56.x are preferred when there are any; of those, all with the best
// ifaceScore, in the order of `ifaces`.
std::vector<std::string> lanAddrs(std::int64_t port, const std::vector<platform::netIface>& ifaces);
// The same for this computer's interfaces; empty when they cannot be listed.
std::vector<std::string> lanAddrs(std::int64_t port);

}  // namespace morvek::app
