// The computer's network interfaces, as the in-app relay lists its LAN
// addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvek::platform {

// One address of an interface.
struct ifaceAddr {
  // 4 bytes for IPv4, 16 for IPv6; empty for addresses of another family
  // (link-layer and the like).
  std::vector<std::uint8_t> ip;
  bool hasMask = false;  // the address comes with a network mask
};

struct netIface {
  // The name the user knows the interface by: the kernel's name on Linux
  // ("wlan0", "enp3s0"), the connection's name on Windows ("Wi-Fi").
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<ifaceAddr> addrs;  // in the system's order
};

// Every interface, in the system's order; nothing when listing fails.
std::optional<std::vector<netIface>> listInterfaces();

}  // namespace morvek::platform
