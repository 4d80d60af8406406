// The relay a desktop instance runs for peers on its network, and the LAN
// addresses at which they can reach it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lock.hpp"
#include "platform/netif.hpp"

namespace morvek::relay {
class Relay;
}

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

// The in-app relay: at most one, listening on every interface at the port of
// the server settings. Any thread.
class InAppRelay {
 public:
  InAppRelay() = default;
  InAppRelay(const InAppRelay&) = delete;
  InAppRelay& operator=(const InAppRelay&) = delete;
  ~InAppRelay();

  // Starts, moves (to another port) or stops the relay. False when it is
  // wanted and its port cannot be opened; the reason is logged.
  bool sync(bool wanted, std::int64_t port);
  // Stops the relay, if it runs.
  void close();
  // The port it listens on; nothing while it does not run.
  std::optional<std::int64_t> port() const;

 private:
  mutable Mutex mu_;
  std::shared_ptr<relay::Relay> relay_ GUARDED_BY(mu_);
  std::int64_t port_ GUARDED_BY(mu_) = 0;
};

}  // namespace morvek::app
