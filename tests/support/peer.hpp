// A blocking protocol peer for tests: connects to a relay over loopback,
// writes messages, and reads them back with a time limit so a missing answer
// fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "proto/framing.hpp"
#include "proto/wire.hpp"

namespace morvek::test {

using namespace std::chrono_literals;

class Peer {
 public:
  explicit Peer(const boost::asio::ip::tcp::endpoint& to);
  ~Peer();

  bool connected() const { return connected_; }

  // Raw message writes; errors are returned, never thrown.
  boost::system::error_code send(std::uint8_t kind, std::span<const std::uint8_t> payload);
  boost::system::error_code sendRaw(std::span<const std::uint8_t> bytes);
  boost::system::error_code sendJSON(std::string_view json);
  boost::system::error_code sendWire(const proto::wire& w);
  boost::system::error_code sendType(std::string t) { return sendWire(proto::msgOf(std::move(t))); }

  // The next message, or nothing on timeout or a read error (see lastError).
  std::optional<proto::Message> read(std::chrono::milliseconds timeout = 5s);
  // The next message decoded as a record; an empty record with T "<none>"
  // when no kind-1 message arrived in time.
  proto::wire readWire(std::chrono::milliseconds timeout = 5s);
  // True when the peer's side closed the connection (or reset it) within the
  // time limit, with no message in between.
  bool closedWithin(std::chrono::milliseconds timeout = 5s);
  // True when nothing at all arrives within `d`.
  bool silentFor(std::chrono::milliseconds d);

  boost::system::error_code lastError() const { return lastError_; }
  bool timedOut() const { return timedOut_; }
  void close();
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  bool connected_ = false;
  boost::system::error_code lastError_;
  bool timedOut_ = false;
};

// Registers a host: sends "reg" and expects the host's "ok".
::testing::AssertionResult registerHost(Peer& host, const std::string& id, const std::string& pw,
                                        const std::string& name = "Host");

std::string text(const proto::Message& m);

}  // namespace morvek::test
