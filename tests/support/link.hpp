// One blocking protocol connection of a test over loopback: framed writes,
// and reads with a time limit so that a missing message fails the test
// instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proto/framing.hpp"
#include "proto/wire.hpp"

namespace morvek::test {

using namespace std::chrono_literals;

class Link {
 public:
  Link();
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  boost::asio::io_context& io() { return io_; }

  // Raw message writes; errors are returned, never thrown.
  boost::system::error_code send(std::uint8_t kind, std::span<const std::uint8_t> payload);
  boost::system::error_code sendRaw(std::span<const std::uint8_t> bytes);
  boost::system::error_code sendRaw(std::string_view bytes) { return sendRaw(proto::bytes(bytes)); }
  boost::system::error_code sendJSON(std::string_view json);
  boost::system::error_code sendWire(const proto::wire& w);
  boost::system::error_code sendType(std::string t) { return sendWire(proto::msgOf(std::move(t))); }

  // The next message, or nothing on a time-out (timedOut()) or a read error
  // (lastError()).
  std::optional<proto::Message> read(std::chrono::milliseconds timeout = 5s);
  // The next message decoded as a record: T "<none>" when nothing came,
  // "<frame>" for another kind, "<undecodable>" for JSON that is not a record.
  proto::wire readWire(std::chrono::milliseconds timeout = 5s);

  boost::system::error_code lastError() const { return lastError_; }
  bool timedOut() const { return timedOut_; }
  void close();

 protected:
  void setLastError(boost::system::error_code ec) { lastError_ = ec; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::system::error_code lastError_;
  bool timedOut_ = false;
};

// Runs `io` until `done` or `timeout`; on a time-out calls `cancel` and waits
// for the cancelled operation's handler. True when it finished in time.
bool runWithin(boost::asio::io_context& io, const bool& done, std::chrono::milliseconds timeout,
               const std::function<void()>& cancel);

std::string text(const proto::Message& m);

}  // namespace morvek::test
