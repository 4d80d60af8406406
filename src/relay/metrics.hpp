// The relay's figures for its operator: the console status line and a
// loopback-only HTTP endpoint in the Prometheus text format.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proto/listen.hpp"
#include "relay/relay.hpp"

namespace morvek::relay {

// What changed over one period: `now` against `before` (both from stats()).
struct StatsWindow {
  RelayStats now, before;
  std::uint64_t frames() const { return now.framesForwarded - before.framesForwarded; }
  std::uint64_t bytes() const { return now.bytesForwarded - before.bytesForwarded; }
  std::uint64_t refused(Refusal r) const {
    return now.refused[static_cast<int>(r)] - before.refused[static_cast<int>(r)];
  }
  std::uint64_t guardDrops() const { return now.guardDrops - before.guardDrops; }
  std::uint64_t regRefused(RegRefusal r) const {
    return now.regRefused[static_cast<int>(r)] - before.regRefused[static_cast<int>(r)];
  }
};

// One status line, without date and time: the gauges of `w.now`, and the
// frames, refusals (of first messages, then of "reg" by reason) and drops
// of the window (a minute on the console).
std::string statusLine(const StatsWindow& w);

// The figures in the Prometheus text format: gauges and counters (since the
// relay started) of `now`, and the frames and bytes of the last window.
std::string metricsText(const RelayStats& now, const StatsWindow& last);

// The endpoint's rule for its callers (proto/listen.hpp).
using proto::isLoopback;

// Serves GET /metrics on a loopback listener. Callers from any other
// address are refused with 403, even if they reach the port.
class MetricsServer {
 public:
  struct Options {
    // The listening address; loopback only in use. Port 0 picks a free one.
    boost::asio::ip::tcp::endpoint at{boost::asio::ip::address_v4::loopback(), 0};
    // Test seam: the caller's address as the server sees it.
    std::function<boost::asio::ip::address(const boost::asio::ip::tcp::socket&)> callerOf;
  };

  // Opens the listener and starts serving on `ex`, whose threads run it.
  // `figures` is called on those threads for every request.
  static std::shared_ptr<MetricsServer> start(boost::asio::any_io_executor ex, Options o,
                                              std::function<std::string()> figures,
                                              std::string& err);
  unsigned short port() const { return port_; }
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

}  // namespace morvek::relay
