/*
 * Gives relay tests an endpoint to talk to and the handshakes they start from. SetUp takes the
 * endpoint from the environment, leaving relay_ null, or starts a relay in the process; peers
 * connect to endpoint_ either way. connectedPair builds on askFor and reads the handshake messages
 * off both connections, so that a test's own reads begin after them.
 */
#include "relay_fixture.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "proto/rules.hpp"

namespace morvek::relay {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void RelayTest::SetUp() {
  // An empty variable counts as unset.
  if (const char* addr = std::getenv("MORVEK_RELAY_ADDR"); addr && *addr) {
    const std::string a(addr);
    const auto colon = a.rfind(':');
    endpoint_ = {asio::ip::make_address_v4(a.substr(0, colon)),
                 static_cast<unsigned short>(std::stoi(a.substr(colon + 1)))};
    return;
  }
  // Every peer of these suites comes from 127.0.0.1, as it does against an
  // external relay, which the Windows lane starts with --exempt-loopback.
  // Suites that test the per-address limits start their own relay.
  RelayOptions options;
  options.guard.exemptLoopback = true;
  restartWith(options);
}

void RelayTest::restartWith(RelayOptions options) {
  relay_.reset();
  std::string err;
  // Port 0 lets the system pick a free one, which is why endpoint_ is filled from relay_->port()
  // afterwards.
  relay_ = newRelay({asio::ip::address_v4::loopback(), 0}, err, options);
  ASSERT_TRUE(relay_) << err;
  endpoint_ = {asio::ip::make_address_v4("127.0.0.1"), relay_->port()};
}

void RelayTest::TearDown() { relay_.reset(); }

std::unique_ptr<test::Peer> RelayTest::peer() {
  auto p = std::make_unique<test::Peer>(endpoint_);
  // A non-fatal check, so the caller gets a non-null peer even when the connection failed.
  EXPECT_TRUE(p->connected()) << p->lastError().message();
  return p;
}

std::unique_ptr<test::Peer> RelayTest::peerFrom(const std::string& address) {
  auto p = std::make_unique<test::Peer>(endpoint_, boost::asio::ip::make_address_v4(address));
  EXPECT_TRUE(p->connected()) << address << ": " << p->lastError().message();
  return p;
}

std::string RelayTest::freshID() {
  static std::atomic<unsigned> counter{0};
  // The random base keeps processes sharing a relay apart, and the counter keeps calls within one
  // process apart. With base 5 the IDs run 100000005, 100000006 and so on; the largest base still
  // leaves 100 million calls before a tenth digit.
  static const unsigned base = std::random_device{}() % 800'000'000u;
  return std::to_string(100'000'000u + base + counter.fetch_add(1));
}

proto::wire conn(const std::string& id, const std::string& pw, const std::string& name) {
  proto::wire w = proto::msgOf("conn");
  w.ID = id;
  w.Pw = pw;
  w.Name = name;
  return w;
}

proto::wire reg(const std::string& id, const std::string& pw, const std::string& name) {
  proto::wire w = conn(id, pw, name);
  w.T = "reg";
  return w;
}

::testing::AssertionResult RelayTest::askFor(test::Peer& viewer, test::Peer& host, const std::string& id,
                                             const std::string& pw, const std::string& name) {
  if (auto ec = viewer.sendWire(conn(id, pw, name))) return ::testing::AssertionFailure() << ec.message();
  auto w = viewer.readWire();
  if (w.T != "wait") return ::testing::AssertionFailure() << "viewer got " << proto::mustJSON(w);
  auto a = host.readWire();
  // The host is expected to see the cleaned name, not the one the viewer sent.
  if (a.T != "ask" || a.Name != proto::cleanName(name))
    return ::testing::AssertionFailure() << "host got " << proto::mustJSON(a);
  return ::testing::AssertionSuccess();
}

RelayTest::Pair RelayTest::connectedPair(const std::string& hostName, const std::string& viewerName) {
  Pair p{peer(), peer(), freshID(), "rahasia"};
  EXPECT_TRUE(test::registerHost(*p.host, p.id, p.pw, hostName));
  EXPECT_TRUE(askFor(*p.viewer, *p.host, p.id, p.pw, viewerName));
  EXPECT_FALSE(p.host->sendType("allow"));
  auto ok = p.viewer->read();
  EXPECT_TRUE(ok);
  if (ok) {
    proto::wire expected = proto::msgOf("ok");
    expected.Role = "viewer";
    expected.Name = proto::cleanName(hostName);
    // Compared as raw text, so an extra or reordered field fails too, which a decoded record could
    // hide.
    EXPECT_EQ(test::text(*ok), proto::mustJSON(expected));
  }
  auto peerMsg = p.host->readWire();
  EXPECT_EQ(peerMsg.T, "peer");
  EXPECT_EQ(peerMsg.Name, proto::cleanName(viewerName));
  return p;
}

proto::Payload numberedFrame(std::uint32_t n, std::size_t size) {
  // Sizes below 4 are raised to make room for the number; the rest is filled with its low byte.
  // For n = 258 and size 6 the bytes are 0, 0, 1, 2, 2, 2, and frameNumber gives 258 back.
  proto::Payload p(std::max<std::size_t>(size, 4), static_cast<std::uint8_t>(n));
  p[0] = static_cast<std::uint8_t>(n >> 24);
  p[1] = static_cast<std::uint8_t>(n >> 16);
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
  return p;
}

std::uint32_t frameNumber(const proto::Payload& p) {
  // Too short to hold a number: the largest value stands for "none", so tests should not number a
  // frame with it.
  if (p.size() < 4) return ~0u;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace morvek::relay
