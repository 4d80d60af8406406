#include "server_mode.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/console.hpp"
#include "relay/metrics.hpp"
#include "relay/relay.hpp"

namespace morvek {

namespace {

// A decimal number from `lo` to `hi`, with an optional plus sign.
std::optional<long long> numberArg(std::string_view s, long long lo, long long hi) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size() || value < lo || value > hi) return std::nullopt;
  return value;
}

// How to write --proxy-protocol, closing each of its refusals.
constexpr std::string_view kProxyHow =
    "alamat penyeimbang beban yang dipercaya, misalnya --proxy-protocol 127.0.0.1 (beberapa dipisah koma)";

// One IPv4 address in dotted decimal as a host-order number: four parts of
// 0 to 255 without leading zeros (which some tools read as octal).
std::optional<std::uint32_t> ipv4Arg(std::string_view s) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < s.size() && digits < 4 && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == 0 || digits > 3 || (digits > 1 && s.front() == '0')) return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = 0; k < digits; ++k) value = value * 10 + static_cast<unsigned>(s[k] - '0');
    if (value > 255) return std::nullopt;
    address = address << 8 | value;
    s.remove_prefix(digits);
  }
  if (!s.empty()) return std::nullopt;
  return address;
}

// Adds the comma-separated balancers of `list` to `to` (each once), or
// says what is wrong with the list and adds nothing.
std::optional<std::string> addBalancers(std::string_view list, std::vector<std::uint32_t>& to) {
  std::vector<std::uint32_t> found;
  for (;;) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) return std::string("ada alamat yang kosong di antara koma");
    const auto address = ipv4Arg(item);
    if (!address) return "\"" + std::string(item) + "\" bukan alamat IPv4";
    // No connection comes from 0.0.0.0: it does not mean "any balancer".
    if (*address == 0) return std::string("0.0.0.0 bukan alamat sebuah penyeimbang beban");
    found.push_back(*address);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  for (const std::uint32_t a : found) {
    if (std::ranges::find(to, a) == to.end()) to.push_back(a);
  }
  return std::nullopt;
}

// One console line: local date and time, then the text.
void printLine(const std::string& text) {
  const std::time_t t = std::time(nullptr);
  const std::tm local = platform::localTime(t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::printf("%s %s\n", stamp, text.c_str());
  std::fflush(stdout);
}

}  // namespace

int serverPortArg(std::optional<std::string_view> arg) {
  if (!arg || arg->empty()) return kDefaultRelayPort;
  std::string_view s = *arg;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return kDefaultRelayPort;
  long long value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return kDefaultRelayPort;
  if (value < 1 || value > 65535) return kDefaultRelayPort;
  return static_cast<int>(value);
}

ServerArgs serverArgs(std::span<const std::string_view> args) {
  // Options that take a number: its range, what a bad one is called, where
  // it goes.
  const struct {
    std::string_view name;
    long long lo, hi;
    const char* bad;
    std::function<void(ServerArgs&, long long)> set;
  } valued[] = {
      {"--metrics", 1, 65535, "port tidak valid", [](ServerArgs& a, long long v) { a.metricsPort = static_cast<int>(v); }},
      {"--memory-mb", 16, 1 << 20, "nilai tidak valid",
       [](ServerArgs& a, long long v) { a.memoryMB = static_cast<std::size_t>(v); }},
      {"--reserve-minutes", 0, 24 * 60, "nilai tidak valid",
       [](ServerArgs& a, long long v) { a.reserveMinutes = static_cast<int>(v); }},
      {"--hosts-per-address", 1, 1'000'000, "nilai tidak valid",
       [](ServerArgs& a, long long v) { a.hostsPerAddress = static_cast<int>(v); }},
  };
  ServerArgs a;
  if (!args.empty()) a.port = serverPortArg(args[0]);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view opt = args[i];
    if (opt == "--exempt-loopback") a.exemptLoopback = true;
    if (opt == "--proxy-protocol") {
      // Another option in FROM's place is left to be read as itself.
      if (i + 1 >= args.size() || args[i + 1].starts_with("--")) {
        a.fatal.push_back("--proxy-protocol perlu " + std::string(kProxyHow));
        continue;
      }
      const std::string_view from = args[++i];
      if (auto wrong = addBalancers(from, a.proxyFrom)) {
        a.fatal.push_back("--proxy-protocol " + std::string(from) + ": " + *wrong + "; tulis " +
                          std::string(kProxyHow));
      }
      continue;
    }
    for (const auto& o : valued) {
      if (opt != o.name) continue;
      const std::string_view value = i + 1 < args.size() ? args[i + 1] : std::string_view();
      if (auto v = numberArg(value, o.lo, o.hi)) {
        o.set(a, *v);
      } else {
        a.problems.push_back(std::string(o.name) + ": " + o.bad + ": " + std::string(value));
      }
      ++i;
      break;
    }
  }
  return a;
}

int runServerOnly(std::span<const std::string_view> argList, std::chrono::milliseconds statusEvery) {
  // Payload buffers are freed back to the system at once: otherwise the
  // process would stay far above the relay's memory budget after a burst.
  platform::returnLargeFreesToSystem();
  platform::openConsole();
  platform::raiseOpenFileLimit();

  const ServerArgs args = serverArgs(argList);
  if (!args.fatal.empty()) {
    for (const auto& f : args.fatal) std::printf("%s\n", f.c_str());
    for (const auto& p : args.problems) std::printf("%s\n", p.c_str());
    std::fflush(stdout);
    return 1;
  }
  relay::RelayOptions options;
  options.memoryBudget = args.memoryMB << 20;
  options.memoryReserve = options.memoryBudget / 8;
  options.reservations.hold = std::chrono::minutes(args.reserveMinutes);
  options.reservations.perAddress = args.hostsPerAddress;
  options.guard.hostsPerAddress = args.hostsPerAddress;
  options.guard.exemptLoopback = args.exemptLoopback;
  options.proxyFrom = args.proxyFrom;
  std::string err;
  const boost::asio::ip::tcp::endpoint at{boost::asio::ip::address_v4::any(),
                                          static_cast<unsigned short>(args.port)};
  auto relay = relay::newRelay(at, err, options);
  if (!relay) {
    std::printf("Gagal membuka port: %s\n", err.c_str());
    std::fflush(stdout);
    return 1;
  }
  std::printf("Morvek Remote server berjalan di port %d\n", args.port);
  std::printf("Tutup jendela ini untuk berhenti.\n");
  std::fflush(stdout);
  for (const auto& p : args.problems) printLine(p);

  boost::asio::io_context io;
  // Caught from here on, before the endpoint answers anyone.
  boost::asio::signal_set interrupt(io);
  for (int sig : platform::interruptSignals()) interrupt.add(sig);
  // The window of the last status line; the metrics endpoint shows the same.
  relay::StatsWindow window{relay->stats(), relay->stats()};
  std::shared_ptr<relay::MetricsServer> metrics;
  if (args.metricsPort) {
    relay::MetricsServer::Options mo;
    mo.at = {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(*args.metricsPort)};
    metrics = relay::MetricsServer::start(
        io.get_executor(), mo,
        [&] { return relay::metricsText(relay->stats(), window); },
        err);
    if (!metrics) printLine("metrics: " + err);
  }

  boost::asio::steady_timer tick(io);
  std::function<void()> arm = [&] {
    tick.expires_after(statusEvery);
    tick.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      window.before = window.now;
      window.now = relay->stats();
      printLine(relay::statusLine(window));
      arm();
    });
  };
  arm();

  interrupt.async_wait([&](const boost::system::error_code&, int) {
    tick.cancel();
    if (metrics) metrics->close();
  });
  io.run();

  relay->Close();
  return 0;
}

}  // namespace morvek
