#include "server_mode.hpp"

#include <charconv>
#include <cstdio>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "platform/console.hpp"
#include "relay/relay.hpp"

namespace morvek {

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

int runServerOnly(std::optional<std::string_view> portArg) {
  platform::openConsole();
  platform::raiseOpenFileLimit();

  const int port = serverPortArg(portArg);
  std::string err;
  auto relay = relay::newRelay("0.0.0.0:" + std::to_string(port), err);
  if (!relay) {
    std::printf("Gagal membuka port: %s\n", err.c_str());
    std::fflush(stdout);
    return 1;
  }
  std::printf("Morvek Remote server berjalan di port %d\n", port);
  std::printf("Tutup jendela ini untuk berhenti.\n");
  std::fflush(stdout);

  boost::asio::io_context signals;
  boost::asio::signal_set interrupt(signals);
  for (int sig : platform::interruptSignals()) interrupt.add(sig);
  interrupt.async_wait([](const boost::system::error_code&, int) {});
  signals.run();

  relay->Close();
  return 0;
}

}  // namespace morvek
