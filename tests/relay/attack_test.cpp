// The relay tried as an attacker would: one address against everyone else,
// an ID taken with its password alone, the table of reserved IDs flushed,
// and a local process posing as the load balancer. Each client here has a
// loopback address of its own, so the per-address rules see them apart.
#include <chrono>
#include <thread>

#include "proto/rules.hpp"
#include "relay_fixture.hpp"
#include "support/eventually.hpp"

namespace morvek::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AttackLifecycle : public RelayTest {
 protected:
  // A host from `hostFrom` that has allowed a viewer from `viewerFrom`.
  Pair pairFrom(const std::string& hostFrom, const std::string& viewerFrom) {
    Pair p{peerFrom(hostFrom), peerFrom(viewerFrom), freshID(), "rahasia"};
    EXPECT_TRUE(test::registerHost(*p.host, p.id, p.pw));
    EXPECT_TRUE(askFor(*p.viewer, *p.host, p.id, p.pw));
    EXPECT_FALSE(p.host->sendType("allow"));
    EXPECT_EQ(p.viewer->readWire().T, "ok");
    EXPECT_EQ(p.host->readWire().T, "peer");
    return p;
  }

  // The answer to a "reg" from `from`, with a host key unless `key` is empty:
  // "ok" (the host is kept in `kept_`) or the err's text.
  std::string regFrom(const std::string& from, const std::string& id, const std::string& pw,
                      const std::string& key) {
    auto p = peerFrom(from);
    std::string text = R"({"t":"reg","id":")" + id + R"(","pw":")" + pw + R"(","name":"Host")";
    if (!key.empty()) text += R"(,"key":")" + key + "\"";
    text += "}";
    EXPECT_FALSE(p->sendJSON(text));
    const auto got = p->readWire();
    if (got.T == "ok") {
      kept_.push_back(std::move(p));
      return "ok";
    }
    return got.T == "err" ? got.Msg : got.T;
  }

  std::vector<std::unique_ptr<test::Peer>> kept_;
};

// Writes as much of `bytes` as the socket takes without waiting.
void writeWhatFits(test::Peer& p, std::span<const std::uint8_t> bytes) {
  boost::system::error_code ec;
  p.socket().non_blocking(true, ec);
  while (!bytes.empty()) {
    const std::size_t n = p.socket().write_some(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) return;
    bytes = bytes.subspan(n);
  }
}

// One address registers 60 hosts and starts large frames on all of them
// that it never finishes: 28 announce 8 MiB and send a byte, 32 announce
// 1 MiB and send half of it. Either nobody watches those hosts, or the
// attacker watches them itself so that the relay must keep their frames.
// A session between two other addresses goes on at 10 frames a second, its
// host's pings are answered, and a new host elsewhere is let in at once.
TEST_F(AttackLifecycle, OneAddressCannotFreezeTheRelay) {
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "the attacker watches its own hosts" : "nobody watches the attacker's hosts");
    restartWith({});  // the budget of the console relay and of the in-app relay
    auto session = pairFrom("127.0.3.1", "127.0.3.2");
    std::vector<std::unique_ptr<test::Peer>> attackers, watchers;
    const proto::Payload half(512 * 1024, 0x5A);
    for (int i = 0; i < 60; ++i) {
      auto h = peerFrom("127.0.4.1");
      const std::string id = freshID();
      ASSERT_TRUE(test::registerHost(*h, id, "rahasia"));
      if (watched) {
        auto v = peerFrom("127.0.4.1");
        ASSERT_TRUE(askFor(*v, *h, id, "rahasia"));
        ASSERT_FALSE(h->sendType("allow"));
        ASSERT_EQ(v->readWire().T, "ok");
        ASSERT_EQ(h->readWire().T, "peer");
        watchers.push_back(std::move(v));
      }
      attackers.push_back(std::move(h));
    }
    for (std::size_t i = 0; i < attackers.size(); ++i) {
      const bool big = i < 28;
      const auto header = proto::encodeHeader(proto::kKindFrame, big ? proto::kMaxPayload : 1u << 20);
      writeWhatFits(*attackers[i], header);
      writeWhatFits(*attackers[i], std::span(half.data(), big ? 1 : half.size()));
    }
    std::this_thread::sleep_for(300ms);  // the relay takes what it will

    for (std::uint32_t n = 0; n < 20; ++n) {
      const auto sent = Clock::now();
      const auto frame = numberedFrame(n, 80 * 1000);
      ASSERT_FALSE(session.host->send(proto::kKindFrame, frame));
      auto m = session.viewer->read(1s);
      ASSERT_TRUE(m) << "frame " << n << " held up";
      EXPECT_EQ(frameNumber(m->payload), n);
      std::this_thread::sleep_until(sent + 100ms);
    }
    ASSERT_FALSE(session.host->sendType("ping"));
    EXPECT_EQ(session.host->readWire(1s).T, "pong");
    const auto asked = Clock::now();
    auto newcomer = peerFrom("127.0.5.1");
    EXPECT_TRUE(test::registerHost(*newcomer, freshID(), "rahasia"));
    EXPECT_LT(Clock::now() - asked, 500ms);
    // Frames nobody watches are never held; one address holds at most its
    // share of the rest: a 16th of the budget.
    EXPECT_LE(relay_->stats().memoryUsed, (watched ? (std::size_t{256} << 20) / 16 : 0) + (1 << 20));
  }
}

// Someone who was once given the password of a host that proves a key tries
// to take its ID from elsewhere. The host is not disturbed: the next viewer
// is asked by the host itself, not by the impostor.
TEST_F(AttackLifecycle, ThePasswordAloneDoesNotTakeAHostsID) {
  const std::string key(64, 'k');
  const std::string id = freshID();
  ASSERT_EQ(regFrom("127.0.3.1", id, "1234", key), "ok");
  auto& host = *kept_.back();
  for (const std::string& theirs : {std::string(), std::string(64, 'x')}) {
    EXPECT_EQ(regFrom("127.0.6.1", id, "1234", theirs), "id-taken") << (theirs.empty() ? "no key" : "their key");
  }
  ASSERT_FALSE(host.sendType("ping"));
  EXPECT_EQ(host.readWire().T, "pong") << "the host's connection is still its own";
  auto viewer = peerFrom("127.0.3.2");
  EXPECT_TRUE(askFor(*viewer, host, id, "1234"));
}

// Reg-and-leave from many addresses, each within its share, until the
// table of reserved IDs is full: the reservation made first, a host's that
// went away for a minute, is still there and still its own.
TEST_F(AttackLifecycle, TheReservationsCannotBeFlushed) {
  RelayOptions o;
  o.reservations.cap = 64;
  o.reservations.perAddress = 4;
  restartWith(o);
  const std::string victim = freshID();
  {
    auto host = peerFrom("127.0.3.1");
    ASSERT_TRUE(test::registerHost(*host, victim, "rahasia"));
  }
  ASSERT_TRUE(test::eventually([&] { return relay_->stats().reservedIDs == 1; }));
  std::vector<std::unique_ptr<test::Peer>> flood;
  for (int a = 0; a < 17; ++a) {
    for (int i = 0; i < 4; ++i) {
      flood.push_back(peerFrom("127.0." + std::to_string(20 + a) + ".1"));
      ASSERT_TRUE(test::registerHost(*flood.back(), freshID(), "banjir"));
    }
  }
  flood.clear();
  ASSERT_TRUE(test::eventually([&] { return relay_->stats().hosts == 0; }));
  EXPECT_EQ(relay_->stats().reservedIDs, 64u);
  EXPECT_EQ(regFrom("127.0.6.1", victim, "penyerobot", ""), "id-taken");
  EXPECT_EQ(regFrom("127.0.3.1", victim, "rahasia", ""), "ok");
}

// A PROXY header names the client that the per-address rules count. A local
// process that is not the balancer sends one naming a fresh client on each
// connection, to register far more hosts than its address may hold.
TEST_F(AttackLifecycle, OnlyTheBalancerNamesClients) {
  RelayOptions o;
  o.proxyFrom = {0x7F000002};  // the balancer: 127.0.0.2
  o.guard.hostsPerAddress = 2;
  restartWith(o);
  int registered = 0;
  for (std::uint32_t n = 1; n <= 10; ++n) {
    auto p = peerFrom("127.0.7.1");
    // PROXY v2, TCP over IPv4, from 198.51.100.n to 127.0.0.1.
    std::string h("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0C", 16);
    h += std::string("\xC6\x33\x64", 3) + static_cast<char>(n);
    h += std::string("\x7F\x00\x00\x01\x30\x39\x22\x34", 8);
    ASSERT_FALSE(p->sendRaw(h));
    if (test::registerHost(*p, freshID(), "rahasia")) {
      ++registered;
      kept_.push_back(std::move(p));
    }
  }
  EXPECT_EQ(registered, 0) << "every header from elsewhere closes its connection";
  EXPECT_EQ(relay_->stats().hosts, 0u);
}

}  // namespace
}  // namespace morvek::relay
