// A relay for the end-to-end tests, on 127.0.0.1 only: `e2e_relay [port
// [--metrics]]` (0 or none for a port of the system's choosing) prints
// "port <n>" once it listens, or "error <reason>", and runs until SIGTERM,
// SIGINT or the end of its standard input. With --metrics it also serves its
// figures (GET /metrics) on a free loopback port and prints "metrics <n>"
// after the port line.

#include <charconv>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>

#include "relay/metrics.hpp"
#include "relay/relay.hpp"

int main(int argc, char** argv) {
  const std::string port = argc >= 2 ? argv[1] : "0";
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
    std::printf("error listen tcp 127.0.0.1:%s: alamat tidak valid\n", port.c_str());
    return 1;
  }
  std::string err;
  auto relay = morvek::relay::newRelay(
      {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(value)}, err);
  if (!relay) {
    std::printf("error %s\n", err.c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(relay->port()));
  std::fflush(stdout);

  boost::asio::io_context io;
  std::shared_ptr<morvek::relay::MetricsServer> metrics;
  if (argc >= 3 && std::string(argv[2]) == "--metrics") {
    // Totals since the start; the window of the last minute is not kept.
    metrics = morvek::relay::MetricsServer::start(
        io.get_executor(), {},
        [&] {
          const auto now = relay->stats();
          return morvek::relay::metricsText(now, {now, now});
        },
        err);
    if (!metrics) {
      std::printf("error metrics: %s\n", err.c_str());
      return 1;
    }
    std::printf("metrics %u\n", static_cast<unsigned>(metrics->port()));
    std::fflush(stdout);
  }
  boost::asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  boost::asio::posix::stream_descriptor input(io, ::dup(0));
  static char buf[256];
  std::function<void(const boost::system::error_code&, std::size_t)> onRead =
      [&](const boost::system::error_code& ec, std::size_t) {
        if (ec) {
          io.stop();
          return;
        }
        input.async_read_some(boost::asio::buffer(buf), onRead);
      };
  input.async_read_some(boost::asio::buffer(buf), onRead);
  io.run();
  relay->Close();
  return 0;
}
