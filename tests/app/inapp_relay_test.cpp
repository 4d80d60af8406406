// The in-app relay: started, moved and stopped by the server settings, the
// text for a port that is taken, and the LAN addresses it shows.
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "app/inapp_relay.hpp"
#include "host_support.hpp"
#include "platform/log.hpp"

namespace morvek::test {
namespace {

namespace asio = boost::asio;
using platform::ifaceAddr;
using platform::netIface;

// `mask` false gives an address without a usable mask, which lanAddrs() must leave out.
ifaceAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, bool mask = true) {
  return {{a, b, c, d}, mask};
}
// The 16-byte form of an IPv4 address: ten zero bytes, two of 0xff, then the four IPv4 bytes.
ifaceAddr mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, true};
}
ifaceAddr v6() { return {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true}; }
ifaceAddr link() { return {{}, false}; }  // a link-layer address
// The two flags are "up" and "loopback"; cases that need a down or loopback adapter spell the
// struct out instead.
netIface up(std::string name, std::vector<ifaceAddr> addrs) { return {std::move(name), true, false, std::move(addrs)}; }

TEST(LanAddrs, PicksTheBestRealAdapters) {
  struct Case {
    const char* what;
    std::vector<netIface> ifaces;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"the worked case",
       {up("Wi-Fi", {v6(), v4(192, 168, 1, 20)}),
        {"Ethernet", false, false, {v4(10, 0, 0, 5)}},
        up("vEthernet (WSL)", {v4(172, 20, 0, 1)}),
        up("Ethernet 3", {v4(192, 168, 56, 1)})},
       {"192.168.1.20:8756"}},
      {"only a host-only address is still shown",
       {up("Ethernet 3", {v4(192, 168, 56, 1)})},
       {"192.168.56.1:8756"}},
      {"only virtual adapters: the best of all",
       {up("docker0", {v4(172, 17, 0, 1)}), up("Wi-Fi VPN", {v4(10, 8, 0, 2)})},
       {"10.8.0.2:8756"}},
      {"two Wi-Fi addresses, not the wired one",
       {up("Ethernet", {v4(192, 168, 0, 9)}), up("Wi-Fi", {v4(192, 168, 1, 20)}),
        up("Wi-Fi 2", {v4(10, 1, 2, 3)})},
       {"192.168.1.20:8756", "10.1.2.3:8756"}},
      {"Linux names all score 10 and are all shown",
       {{"lo", true, true, {v4(127, 0, 0, 1)}}, up("enp3s0", {link(), v4(192, 168, 1, 7)}),
        up("wlan0", {v4(192, 168, 1, 8)}), up("docker0", {v4(172, 17, 0, 1)}),
        up("tun0", {v4(10, 8, 0, 1)})},
       {"192.168.1.7:8756", "192.168.1.8:8756"}},
      {"never down, loopback, IPv6, link-local or maskless",
       {{"Wi-Fi", false, false, {v4(192, 168, 1, 20)}},
        {"Loopback Pseudo-Interface 1", true, true, {v4(127, 0, 0, 1)}},
        up("Ethernet", {v6(), v4(169, 254, 3, 4), v4(10, 0, 0, 9, false)})},
       {}},
      {"an IPv6-mapped IPv4 address counts as IPv4",
       {up("Ethernet", {mapped(192, 168, 2, 2)})},
       {"192.168.2.2:8756"}},
      {"nothing at all", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(app::lanAddrs(8756, c.ifaces), c.want);
  }
  // A second port shows that the suffix comes from the argument.
  EXPECT_EQ(app::lanAddrs(9000, {up("Wi-Fi", {v4(192, 168, 1, 20)})}),
            std::vector<std::string>{"192.168.1.20:9000"});
}

// Case and outer spaces do not matter to the score. A number after "Wi-Fi" keeps the 100, but
// "Ethernet 2" falls from 90 to 10, and so does "wlan0" beside the exact "wlan". Unknown and empty
// names get 10, not zero.
TEST(LanAddrs, ScoresAndVirtualNames) {
  const std::vector<std::pair<const char*, int>> scores{
      {"Wi-Fi", 100},     {" wi-fi ", 100},      {"WIFI", 100},      {"wlan", 100},
      {"Wi-Fi 2", 100},   {"Ethernet", 90},      {"ethernet ", 90},  {"Local Area Connection", 90},
      {"Ethernet 2", 10}, {"wlan0", 10},         {"enp3s0", 10},     {"", 10}};
  for (auto [name, score] : scores) EXPECT_EQ(app::ifaceScore(name), score) << name;
  // "vEthernet" must be caught although it contains "Ethernet", while a plain "Ethernet 3" must
  // not be.
  const std::vector<std::pair<const char*, bool>> virt{
      {"vEthernet (WSL)", true}, {"VMware Network Adapter", true}, {"VirtualBox Host-Only", true},
      {"docker0", true},         {"tun0", true},                   {"TAP-Windows", true},
      {"Bluetooth Network", true}, {"Tailscale", true},            {"Local*", true},
      {"Wi-Fi", false},          {"Ethernet 3", false},            {"enp3s0", false},
      {"wlan0", false}};
  for (auto [name, v] : virt) EXPECT_EQ(app::virtualIface(name), v) << name;
}

// Uses the adapters of the machine running the test, so only the port suffix can be checked; an
// empty list passes as well.
TEST(LanAddrs, ThisComputersListing) {
  auto ifaces = platform::listInterfaces();
  ASSERT_TRUE(ifaces);
  for (const auto& addr : app::lanAddrs(4321)) EXPECT_TRUE(addr.ends_with(":4321")) << addr;
}

// Returns the connected peer so that the caller can later see whether the relay kept or dropped
// it. EXPECT is used because gtest's ASSERT macros cannot leave a function that returns a value.
std::unique_ptr<Peer> registeredHost(unsigned short port) {
  auto p = std::make_unique<Peer>(loopback(port));
  EXPECT_TRUE(registerHost(*p, "123123123", "sandi"));
  return p;
}

// Tries the bind on all addresses with the listener's own reuse setting, so the answer fits what a
// relay would meet. Each step overwrites `ec`; a failed open still shows, because the bind then
// fails too. The acceptor closes on return and gives the port back.
bool canBind(unsigned short port) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(asio::ip::tcp::v4(), ec);
  a.set_option(asio::socket_base::reuse_address(proto::kListenerReusesAddress), ec);
  a.bind({asio::ip::address_v4::any(), port}, ec);
  return !ec;
}

// The error text comes first, the LAN list second.
std::pair<std::string, std::string> relayState(app::App& a) {
  const auto s = a.snapshot();
  return {s.RelayErr, s.Lan};
}

TEST(InAppRelay, StartsMovesAndStopsWithTheSettings) {
  AppHome home;
  auto a = app::newApp(true);
  StateWatch watch(*a);
  EXPECT_FALSE(a->inAppRelay().port());  // never at start-up
  const unsigned short first = freePort();
  ASSERT_FALSE(a->updateServer("", first, true));
  auto host = registeredHost(first);
  auto [err, lan] = relayState(*a);
  EXPECT_EQ(err, "");
  // `lan` holds one address per line. For the last line find() gives npos, which min() turns into
  // the length: with "a:1\nb:1" the line ends are 3 and 7, then `at` becomes 8 and the loop stops.
  // An empty list, on a machine without a LAN address, skips the loop.
  for (std::size_t at = 0; at < lan.size();) {
    const auto nl = std::min(lan.find('\n', at), lan.size());
    EXPECT_TRUE(lan.substr(at, nl - at).ends_with(":" + std::to_string(first))) << lan;
    at = nl + 1;
  }
  // The page must receive the same text as the snapshot, not just the flag.
  EXPECT_TRUE(watch.next([&](const json::object& s) { return flag(s, "runServer") && str(s, "lan") == lan; }));

  // Only the host changes: the relay stays, with its connections.
  ASSERT_FALSE(a->updateServer("lain", first, true));
  EXPECT_TRUE(host->silentFor(300ms));

  // Another port: the old relay's connections are dropped and its port freed.
  const unsigned short second = freePort();
  ASSERT_FALSE(a->updateServer("", second, true));
  EXPECT_TRUE(host->closedWithin(5s));
  // Polled, since the port need not be free at the very moment the peer sees its connection close.
  EXPECT_TRUE(eventually([&] { return canBind(first); }));
  auto host2 = registeredHost(second);
  EXPECT_EQ(a->inAppRelay().port(), second);

  // Off: port free, nothing shown.
  ASSERT_FALSE(a->updateServer("10.0.0.1", second, false));
  EXPECT_TRUE(host2->closedWithin(5s));
  EXPECT_TRUE(eventually([&] { return canBind(second); }));
  EXPECT_EQ(relayState(*a), (std::pair<std::string, std::string>{"", ""}));
  // Both texts must be present and empty, as str() would give "<missing>" for an absent key.
  EXPECT_TRUE(watch.next([&](const json::object& s) {
    return !flag(s, "runServer") && str(s, "lan").empty() && str(s, "relayErr").empty();
  }));
}

TEST(InAppRelay, TakenPortIsReportedAndRetriedOnTheNextChange) {
  AppHome home;
  // Set up before the app exists, so that the relay's failure line checked below ends up in
  // app.log.
  platform::setupLog();
  auto a = app::newApp(true);
  asio::io_context io;
  // This constructor opens, binds and listens in one go, without address reuse, and so holds the
  // port until close().
  asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::any(), 0}, false);
  const unsigned short port = holder.local_endpoint().port();
  // A taken port does not make updateServer() itself fail; the failure appears in the state's
  // error text.
  ASSERT_FALSE(a->updateServer("", port, true));
  const std::string want = "Port " + std::to_string(port) +
                           " tidak bisa dipakai. Tutup program lain yang memakainya, atau ganti port.";
  EXPECT_EQ(relayState(*a), (std::pair<std::string, std::string>{want, ""}));
  EXPECT_FALSE(a->inAppRelay().port());
  // The wish to run the relay is saved even though it could not start, which leaves something to
  // retry.
  EXPECT_TRUE(app::decodeConfig(readFile(home.file("config.json")).value_or(""))->RunServer);
  EXPECT_NE(readFile(home.file("app.log")).value_or("").find(" relay: "), std::string::npos);

  holder.close();
  // Only the host text differs here. The same kind of change leaves a running relay alone in the
  // test above, but with none running it must start one.
  ASSERT_FALSE(a->updateServer("x", port, true));
  EXPECT_EQ(relayState(*a).first, "");
  auto host = registeredHost(port);
}

// Writes the setting straight into the page fields and calls syncRelay() by hand, so it is
// syncRelay() that has to refuse for an instance made with newApp(false).
TEST(InAppRelay, SecondWindowNeverRunsIt) {
  AppHome home;
  auto a = app::newApp(false);
  a->page().change([](app::pageFields& f) { f.cfg.RunServer = true; });  // whatever the settings say
  a->syncRelay();
  EXPECT_FALSE(a->inAppRelay().port());
}

}  // namespace
}  // namespace morvek::test
