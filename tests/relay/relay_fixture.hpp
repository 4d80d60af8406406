// Relay tests talk to a real relay over loopback sockets. By default each
// test gets its own relay inside the test process; with MORVEK_RELAY_ADDR set
// (host:port) the protocol suites run against that external relay instead, so
// the same tests check a relay running in another process or build. Suites
// whose names contain "Lifecycle" need the in-process relay.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "relay/relay.hpp"
#include "support/peer.hpp"

namespace morvek::relay {

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the in-process relay with non-default options (before any peer).
  void restartWith(RelayOptions options);

  std::unique_ptr<test::Peer> peer();
  // A peer from another loopback address ("127.0.3.1"): a client of its own
  // for the relay's per-address rules.
  std::unique_ptr<test::Peer> peerFrom(const std::string& address);
  // A fresh ID no other test uses, so tests can share an external relay.
  static std::string freshID();

  // A registered host and a viewer it has allowed, with their handshakes
  // checked on the way.
  struct Pair {
    std::unique_ptr<test::Peer> host, viewer;
    std::string id, pw;
  };
  Pair connectedPair(const std::string& hostName = "Host", const std::string& viewerName = "Viewer");
  // Sends "conn" and expects "wait" on the viewer and "ask" on the host.
  ::testing::AssertionResult askFor(test::Peer& viewer, test::Peer& host, const std::string& id,
                                    const std::string& pw, const std::string& name = "Viewer");

  bool external() const { return !relay_; }

  std::unique_ptr<Relay> relay_;
  boost::asio::ip::tcp::endpoint endpoint_;
};

proto::wire conn(const std::string& id, const std::string& pw, const std::string& name = "Viewer");
proto::wire reg(const std::string& id, const std::string& pw, const std::string& name = "Host");
proto::Payload numberedFrame(std::uint32_t n, std::size_t size);
std::uint32_t frameNumber(const proto::Payload& p);

}  // namespace morvek::relay
