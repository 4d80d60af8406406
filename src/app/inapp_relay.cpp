// The relay a desktop instance runs for peers on its network, and the
// addresses it shows for it.
#include "app/inapp_relay.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "app/app.hpp"
#include "app/text.hpp"
#include "platform/log.hpp"
#include "relay/relay.hpp"

namespace morvek::app {

namespace {

// Runs the in-app relay according to the server settings and works out which LAN addresses to show
// for it. App::syncRelay copies the wanted state and port out of page_, lets InAppRelay::sync
// start, move or stop the relay, then publishes either the address lines or an error text. The
// addresses come from lanAddrs, which filters the interfaces and keeps the best scored ones. The
// relay pointer and its port share one mutex, and a relay being stopped is taken out under it but
// closed after its release.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The IPv4 address of `a`, also when written in IPv6-mapped form; false for
// other addresses.
bool ipv4Of(const platform::ifaceAddr& a, std::array<std::uint8_t, 4>& out) {
  if (a.ip.size() == 4) {
    std::copy(a.ip.begin(), a.ip.end(), out.begin());
    return true;
  }
  if (a.ip.size() != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (a.ip[i] != 0) return false;
  }
  if (a.ip[10] != 0xff || a.ip[11] != 0xff) return false;
  std::copy(a.ip.begin() + 12, a.ip.end(), out.begin());
  return true;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) joined.push_back('\n');
    joined += line;
  }
  return joined;
}

struct candidate {
  std::string addr;
  int score = 0;
};

}  // namespace

// Only the hyphenated Wi-Fi name matches as a prefix: "Wi-Fi 2" scores 100, while "Ethernet 2"
// scores 10.
int ifaceScore(std::string_view name) {
  const std::string t = lower(trimSpace(name));
  if (t == "wi-fi" || t == "wifi" || t == "wlan" || t.starts_with("wi-fi")) return 100;
  if (t == "ethernet" || t == "local area connection") return 90;
  return 10;
}

// Plain substring search, so "*" is a literal character and short fragments can hit unrelated
// names. A hit only demotes the adapter: lanAddrs still uses it when no preferred address exists.
bool virtualIface(std::string_view name) {
  static constexpr std::string_view kFragments[] = {
      "virtual", "vmware",  "vbox",    "hyper-v",  "vethernet", "wsl",      "docker",
      "bluetooth", "vpn",   "openvpn", "pritunl",  "hamachi",   "zerotier", "tailscale",
      "loopback", "tunnel", "tap",     "tun",      "pseudo",    "npc",      "*"};
  const std::string t = lower(name);
  return std::any_of(std::begin(kFragments), std::end(kFragments),
                     [&](std::string_view f) { return t.find(f) != std::string::npos; });
}

std::vector<std::string> lanAddrs(std::int64_t port, const std::vector<platform::netIface>& ifaces) {
  std::vector<candidate> all, preferred;
  const std::string suffix = ":" + std::to_string(port);
  for (const auto& it : ifaces) {
    if (!it.up || it.loopback) continue;
    const bool isVirtual = virtualIface(it.name);
    for (const auto& a : it.addrs) {
      std::array<std::uint8_t, 4> ip{};
      if (!a.hasMask || !ipv4Of(a, ip)) continue;
      if (ip[0] == 169 && ip[1] == 254) continue;  // link-local
      candidate c{std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                      std::to_string(ip[2]) + "." + std::to_string(ip[3]) + suffix,
                  ifaceScore(it.name)};
      all.push_back(c);
      // The prefix needs no closing dot: an octet ends at 255, so nothing but 56 can start with
      // those digits.
      if (!isVirtual && !c.addr.starts_with("192.168.56")) preferred.push_back(c);
    }
  }
  const auto& pick = preferred.empty() ? all : preferred;
  std::vector<std::string> out;
  if (pick.empty()) return out;
  int best = pick.front().score;
  for (const auto& c : pick) best = std::max(best, c.score);
  for (const auto& c : pick) {
    // Ties all stay: with two addresses at 100 and one at 90, the two are returned.
    if (c.score == best) out.push_back(c.addr);
  }
  return out;
}

std::vector<std::string> lanAddrs(std::int64_t port) {
  auto ifaces = platform::listInterfaces();
  if (!ifaces) return {};
  return lanAddrs(port, *ifaces);
}

InAppRelay::~InAppRelay() { close(); }

bool InAppRelay::sync(bool wanted, std::int64_t port) {
  std::shared_ptr<relay::Relay> old;
  {
    Lock g(mu_);
    if (relay_ && (!wanted || port_ != port)) old = std::exchange(relay_, nullptr);
  }
  // Closed outside the lock: closing drops every connection of the old
  // relay, which then releases its port.
  if (old) old->Close();
  old.reset();
  Lock g(mu_);
  // Checked again because the lock was released for the close. A relay already present is kept,
  // and creating one under this lock keeps two callers from both starting theirs.
  if (!wanted || relay_) return true;
  std::string err;
  auto r = relay::newRelay({boost::asio::ip::address_v4::any(), static_cast<unsigned short>(port)}, err);
  if (!r) {
    platform::logLine({"relay:", err});
    return false;
  }
  platform::logLine({"relay di", r->Addr()});
  relay_ = std::move(r);
  port_ = port;
  return true;
}

void InAppRelay::close() {
  std::shared_ptr<relay::Relay> r;
  {
    Lock g(mu_);
    // Emptying the pointer under the lock means a repeated call, such as the destructor's, finds
    // nothing left to close.
    r = std::exchange(relay_, nullptr);
  }
  if (r) r->Close();
}

std::optional<std::int64_t> InAppRelay::port() const {
  Lock g(mu_);
  // The pointer decides, because port_ keeps its last number after a stop.
  if (!relay_) return std::nullopt;
  return port_;
}

void App::syncRelay() {
  bool wanted = false;
  std::int64_t port = 0;
  page_.read([&](const pageFields& f) {
    wanted = f.cfg.RunServer && !f.ephemeral;
    port = f.cfg.ServerPort;
  });
  // Runs between the two page_ calls, so the page lock is not held while ports are opened or
  // interfaces listed. An unwanted relay reports true, which clears both texts below.
  const bool running = inAppRelay_.sync(wanted, port);
  const std::string lan = wanted && running ? joinLines(lanAddrs(port)) : std::string();
  page_.update([&](pageFields& f) {
    f.relayErr = wanted && !running ? "Port " + std::to_string(port) +
                                          " tidak bisa dipakai. Tutup program lain yang memakainya, atau ganti port."
                                    : std::string();
    f.lan = lan;
  });
}

}  // namespace morvek::app
