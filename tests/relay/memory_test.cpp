// The relay's memory under hostile input: first messages and records capped
// at their header, and a relay-wide budget for payload bytes that holds
// reading back instead of allocating.
#include <atomic>
#include <thread>

#include "proto/rules.hpp"
#include "relay_fixture.hpp"
#include "support/eventually.hpp"

namespace morvek::relay {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::text;

using MemoryLifecycle = RelayTest;

constexpr std::uint32_t kRecordCap = 64 * 1024;
// A first message is a "reg" or a "conn": a few hundred bytes.
constexpr std::uint32_t kFirstCap = 4 * 1024;

// A "reg" record whose JSON text is exactly `size` bytes long.
std::string regOfSize(const std::string& id, std::size_t size) {
  proto::wire w = reg(id, "rahasia", "");
  const std::string base = proto::mustJSON(w);  // no "name" key yet
  const std::string head = base.substr(0, base.size() - 1) + R"(,"name":")";
  return head + std::string(size - head.size() - 2, 'n') + "\"}";
}

TEST_F(MemoryLifecycle, BadFirstHeaderClosesAtOnceWithoutAnswer) {
  const struct {
    std::uint8_t kind;
    std::uint32_t length;
  } cases[] = {
      {proto::kKindJSON, kFirstCap + 1}, {proto::kKindJSON, kRecordCap}, {proto::kKindJSON, proto::kMaxPayload},
      {proto::kKindFrame, proto::kMaxPayload}, {proto::kKindFrame, 10}, {proto::kKindFrame, 0},
      {7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + " length " + std::to_string(c.length));
    auto p = peer();
    ASSERT_FALSE(p->sendRaw(proto::encodeHeader(c.kind, c.length)));
    // Well inside the 15 s first-message deadline: closed at the header.
    EXPECT_TRUE(p->closedWithin(2s));
    EXPECT_EQ(relay_->stats().memoryUsed, 0u);
  }
  // The next connection is served as usual.
  auto host = peer();
  EXPECT_TRUE(test::registerHost(*host, freshID(), "rahasia"));
  EXPECT_EQ(relay_->stats().refused[static_cast<int>(Refusal::malformed)], std::size(cases));
}

TEST_F(MemoryLifecycle, FirstRecordUpToTheCapIsServed) {
  const std::string id = freshID();
  auto over = peer();
  // Closed at the header: the relay may be gone before the rest is written,
  // so the send itself may fail.
  (void)over->sendJSON(regOfSize(id, kFirstCap + 1));
  EXPECT_TRUE(over->closedWithin(2s));

  auto host = peer();
  const std::string exact = regOfSize(id, kFirstCap);
  ASSERT_EQ(exact.size(), kFirstCap);
  ASSERT_FALSE(host->sendJSON(exact));
  EXPECT_EQ(text(*host->read()), R"({"t":"ok","role":"host"})");
}

TEST_F(MemoryLifecycle, StalledHeaderHoldsNoMemory) {
  // A header announcing the largest first record and a few bytes of it:
  // nothing is held before the payload starts to come.
  std::vector<std::unique_ptr<test::Peer>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(peer());
    ASSERT_FALSE(stalled.back()->sendRaw(proto::encodeHeader(proto::kKindJSON, kFirstCap)));
    if (i % 2) {
      const std::string some = R"({"t":"reg")";
      ASSERT_FALSE(stalled.back()->sendRaw(proto::bytes(some)));
    }
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(relay_->stats().memoryUsed, 10 * proto::kFirstStep);
  stalled.clear();
  EXPECT_TRUE(eventually([&] { return relay_->stats().memoryUsed == 0; }));
}

TEST_F(MemoryLifecycle, OversizedRecordAfterTheHandshakeEndsThatSide) {
  // Only a host's frames may be large: any other message above the record
  // cap ends its connection with the usual clean-up.
  const struct {
    bool fromHost;
    std::uint8_t kind;
  } cases[] = {{true, proto::kKindJSON}, {true, 5}, {false, proto::kKindJSON}, {false, proto::kKindFrame}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fromHost ? "host" : "viewer") + " kind " + std::to_string(c.kind));
    auto pair = connectedPair();
    auto& sender = c.fromHost ? *pair.host : *pair.viewer;
    auto& other = c.fromHost ? *pair.viewer : *pair.host;
    ASSERT_FALSE(sender.sendRaw(proto::encodeHeader(c.kind, kRecordCap + 1)));
    EXPECT_TRUE(sender.closedWithin(2s));
    EXPECT_EQ(other.readWire().T, "bye");
    if (c.fromHost) {
      EXPECT_TRUE(other.closedWithin(2s));
      auto again = peer();
      EXPECT_TRUE(test::registerHost(*again, pair.id, pair.pw));
    } else {
      // The host has no viewer any more: a new one may ask.
      auto next = peer();
      EXPECT_TRUE(askFor(*next, *pair.host, pair.id, pair.pw));
    }
  }
  // Records up to the cap still pass: a ping padded to exactly the cap.
  auto pair = connectedPair();
  std::string ping = R"({"t":"ping"})";
  ping.insert(ping.size() - 1, std::string(kRecordCap - ping.size(), ' '));
  ASSERT_FALSE(pair.host->sendJSON(ping));
  EXPECT_EQ(text(*pair.host->read()), R"({"t":"pong"})");
}

// A message once begun must keep coming: one that stops part-way ends its
// connection, whether it is a frame somebody watches, a frame nobody
// watches (read only to be thrown away) or a viewer's record.
TEST_F(MemoryLifecycle, AMessageThatStopsPartWayEndsItsConnection) {
  RelayOptions o;
  o.restDeadline = 200ms;
  restartWith(o);
  const struct {
    const char* what;
    bool watched, fromViewer;
  } cases[] = {{"a watched frame", true, false}, {"a frame nobody watches", false, false}, {"a viewer's record", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair;
    if (c.watched) {
      pair = connectedPair();
    } else {
      pair.host = peer();
      ASSERT_TRUE(test::registerHost(*pair.host, freshID(), "rahasia"));
    }
    auto& sender = c.fromViewer ? *pair.viewer : *pair.host;
    ASSERT_FALSE(sender.sendRaw(proto::encodeHeader(c.fromViewer ? proto::kKindJSON : proto::kKindFrame,
                                                    c.fromViewer ? kRecordCap : 1u << 20)));
    ASSERT_FALSE(sender.sendRaw(std::string(100, '{')));
    EXPECT_TRUE(sender.closedWithin(3s));
    if (c.watched) EXPECT_EQ((c.fromViewer ? *pair.host : *pair.viewer).readWire().T, "bye");
  }
  // One that keeps coming, however slowly, is read whole.
  auto pair = connectedPair();
  const auto frame = numberedFrame(7, 64 * 1024);
  ASSERT_FALSE(pair.host->sendRaw(proto::encodeHeader(proto::kKindFrame, frame.size())));
  for (std::size_t at = 0; at < frame.size(); at += 2048) {
    ASSERT_FALSE(pair.host->sendRaw(std::span(frame.data() + at, 2048)));
    std::this_thread::sleep_for(50ms);
  }
  auto m = pair.viewer->read(2s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, frame);
}

TEST_F(MemoryLifecycle, SpentBudgetHoldsLargeFramesBackWhileSmallOnesFlow) {
  RelayOptions o;
  o.memoryBudget = 6 << 20;
  o.memoryReserve = 2 << 20;
  restartWith(o);
  auto big = connectedPair();
  auto small = connectedPair();
  // The big pair's viewer reads nothing: its frames pile up in the relay
  // until the budget for large messages is spent and the relay stops reading
  // the big host.
  big.viewer->socket().set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
  constexpr int kBig = 12;
  constexpr std::size_t kBigSize = 3 << 20;
  std::atomic<int> bigSent{0};
  std::thread pusher([&] {
    for (int n = 0; n < kBig; ++n) {
      if (big.host->send(proto::kKindFrame, numberedFrame(n, kBigSize))) return;
      ++bigSent;
    }
    EXPECT_FALSE(big.host->sendType("ping"));
  });
  std::atomic<std::size_t> peak{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      const auto used = relay_->stats().memoryUsed;
      if (used > peak) peak = used;
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return relay_->stats().readsWaiting > 0; }, 10s))
      << "the relay never held a read back";

  // Small frames keep flowing meanwhile, and the host's records are answered.
  for (std::uint32_t n = 0; n < 20; ++n) {
    const auto frame = numberedFrame(n, 80 * 1000);
    ASSERT_FALSE(small.host->send(proto::kKindFrame, frame));
    auto m = small.viewer->read(2s);
    ASSERT_TRUE(m) << "small frame " << n << " held up";
    EXPECT_EQ(m->payload, frame);
  }
  EXPECT_LT(bigSent.load(), kBig);

  // Once the viewer reads, reading resumes: newest frames, in order, ending
  // with the last one.
  int last = -1;
  while (last != kBig - 1) {
    auto m = big.viewer->read(20s);
    ASSERT_TRUE(m) << "stopped after frame " << last;
    ASSERT_EQ(m->kind, proto::kKindFrame);
    const int n = static_cast<int>(frameNumber(m->payload));
    ASSERT_GT(n, last);
    last = n;
  }
  pusher.join();
  EXPECT_EQ(text(*big.host->read()), R"({"t":"pong"})");
  sampling = false;
  sampler.join();
  EXPECT_LE(peak.load(), o.memoryBudget);
  EXPECT_GE(peak.load(), kBigSize);

  big = {};
  small = {};
  EXPECT_TRUE(eventually([&] { return relay_->stats().memoryUsed == 0; }));
}

TEST_F(MemoryLifecycle, ClosingFreesReadsHeldBack) {
  RelayOptions o;
  o.memoryBudget = 4 << 20;
  o.memoryReserve = 1 << 20;
  restartWith(o);
  auto pair = connectedPair();
  pair.viewer->socket().set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
  std::thread pusher([&] {
    for (int n = 0; n < 6; ++n) {
      if (pair.host->send(proto::kKindFrame, numberedFrame(n, 2 << 20))) return;
    }
  });
  ASSERT_TRUE(eventually([&] { return relay_->stats().readsWaiting > 0; }, 10s));
  // The relay closes while a read waits for memory: nothing hangs, every
  // byte comes back.
  relay_->Close();
  // The relay's end is closed: the pusher's blocked write fails, and only
  // then are our ends closed (a socket is not closed under its writer).
  pusher.join();
  pair.viewer->close();
  pair.host->close();
  EXPECT_TRUE(eventually([&] { return relay_->activeTasks() == 0; }));
  EXPECT_EQ(relay_->stats().memoryUsed, 0u);
  EXPECT_EQ(relay_->stats().readsWaiting, 0u);
}

}  // namespace
}  // namespace morvek::relay
