// Helpers of the viewer tests: a relay played by the test itself, a view of
// the state events an App publishes, and counters of what a viewer leaves
// behind (tasks, open descriptors).
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "proto/framing.hpp"
#include "proto/wire.hpp"

namespace morvek::test {

using namespace std::chrono_literals;

// The relay's end of one accepted connection, blocking, every read with a
// time limit.
class RelayEnd {
 public:
  RelayEnd();
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  boost::asio::io_context& io() { return io_; }

  boost::system::error_code send(std::uint8_t kind, std::span<const std::uint8_t> payload);
  boost::system::error_code sendJSON(std::string_view json);
  boost::system::error_code sendWire(const proto::wire& w) { return sendJSON(proto::mustJSON(w)); }
  boost::system::error_code sendRaw(std::span<const std::uint8_t> bytes);
  boost::system::error_code sendRaw(std::string_view bytes) { return sendRaw(proto::bytes(bytes)); }

  // The next message, or nothing on a time-out or a read error.
  std::optional<proto::Message> read(std::chrono::milliseconds timeout = 5s);
  // The next message as text ("<none>" when nothing came).
  std::string readText(std::chrono::milliseconds timeout = 5s);
  // The next kind-1 message that is not a "ping", as text.
  std::string readSkippingPings(std::chrono::milliseconds timeout = 5s);
  // True when the other side closed the connection within the time limit,
  // pings aside.
  bool closedWithin(std::chrono::milliseconds timeout = 5s);
  void close();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  bool timedOut_ = false;
};

// A listener on 127.0.0.1 with a free port, whose connections the test
// answers itself.
class PlayedRelay {
 public:
  PlayedRelay();
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }
  // The next connection, or null when none arrives in time.
  std::unique_ptr<RelayEnd> accept(std::chrono::milliseconds timeout = 5s);
  // True when a connection is waiting to be accepted.
  bool pending();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// The events an App publishes, as a subscribed stream would receive them.
class EventLog {
 public:
  explicit EventLog(app::App& a);
  ~EventLog();
  // The next event, or nothing within the time limit.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 5s);
  // True when no event arrives within `d`.
  bool quietFor(std::chrono::milliseconds d);

 private:
  app::App& app_;
  std::shared_ptr<app::sseQueue> q_;
};

// The state snapshot of `a` as the page would receive it now.
std::string snapshotOf(app::App& a);
std::string toastOf(std::string_view msg);

std::future<app::Error> startConnect(app::App& a, std::string id, std::string pw);
void endViewNow(app::App& a, std::string msg = {});

// Open file descriptors of this process (0 where that cannot be counted).
std::size_t openDescriptors();
// Makes the App's network threads create whatever they keep for good (the
// reactor's descriptors), so that later descriptor counts compare like with
// like.
void warmUp(app::App& a);
// Waits until the App runs no viewer task and the process has at most
// `descriptors` open descriptors; false when that does not happen in time.
::testing::AssertionResult settles(app::App& a, std::size_t descriptors,
                                   std::chrono::milliseconds timeout = 5s);

}  // namespace morvek::test
