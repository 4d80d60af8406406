// A blocking protocol peer for tests: connects to a relay over loopback,
// writes messages, and reads them back with a time limit so a missing answer
// fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "support/link.hpp"

namespace morvek::test {

class Peer : public Link {
 public:
  explicit Peer(const boost::asio::ip::tcp::endpoint& to);
  // From the loopback address `from` (127.x.y.z), so that the relay counts
  // the peer as a client of its own.
  Peer(const boost::asio::ip::tcp::endpoint& to, const boost::asio::ip::address_v4& from);

  bool connected() const { return connected_; }

  // True when the peer's side closed the connection (or reset it) within the
  // time limit, with no message in between.
  bool closedWithin(std::chrono::milliseconds timeout = 5s);
  // True when nothing at all arrives within `d`.
  bool silentFor(std::chrono::milliseconds d);

 private:
  bool connected_ = false;
};

// Registers a host: sends "reg" and expects the host's "ok".
::testing::AssertionResult registerHost(Peer& host, const std::string& id, const std::string& pw,
                                        const std::string& name = "Host");

}  // namespace morvek::test
