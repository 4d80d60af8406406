// A relay played by the test itself: a listener on 127.0.0.1 whose
// connections the test accepts and answers message by message, for the
// answers, timings and faults that the real relay never produces. Every call
// blocks with a time limit, so a missing message fails the test instead of
// hanging it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/link.hpp"

namespace morvek::test {

// The relay's end of one accepted connection.
class RelayEnd : public Link {
 public:
  // The next message as text: its JSON, "<kind N>" for another kind, "<none>"
  // when nothing came.
  std::string readText(std::chrono::milliseconds timeout = 5s);
  // The next kind-1 message that is not a "ping", as text.
  std::string readSkippingPings(std::chrono::milliseconds timeout = 5s);
  // The next record of type `t`, skipping others; T "<none>" if none came.
  proto::wire readType(const std::string& t, std::chrono::milliseconds timeout = 5s);

  // What closedWithin lets pass before the close: pings only (anything else
  // is a test failure), or any message.
  enum class Between { pings, anything };
  // True when the other side closed the connection within the time limit.
  bool closedWithin(std::chrono::milliseconds timeout = 5s, Between between = Between::pings);
};

// The listener, on 127.0.0.1 and the given port (0: a free one).
class ScriptedRelay {
 public:
  explicit ScriptedRelay(unsigned short port = 0);
  unsigned short port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next connection, or null when none arrives in time.
  std::unique_ptr<RelayEnd> accept(std::chrono::milliseconds timeout = 10s);
  // The next connection after its first message, a "reg", was read (stored in
  // `reg` when given); null if none came.
  std::unique_ptr<RelayEnd> acceptReg(proto::wire* reg = nullptr,
                                      std::chrono::milliseconds timeout = 10s);
  // acceptReg, then the relay's "ok".
  std::unique_ptr<RelayEnd> acceptRegistered(std::chrono::milliseconds timeout = 10s);
  // True when a connection is waiting to be accepted (it is taken and closed).
  bool pending();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
};

}  // namespace morvek::test
