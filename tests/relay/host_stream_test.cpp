// Frames from host to viewer: forwarding, newest-frame-wins, limits, and
// connections that vanish in the middle of a frame.
#include <thread>

#include "relay_fixture.hpp"

namespace morvek::relay {
namespace {

using namespace std::chrono_literals;
using test::text;

using RelayProtocol = RelayTest;

TEST_F(RelayProtocol, FramesArriveUnchanged) {
  auto pair = connectedPair();
  for (std::uint32_t n = 0; n < 5; ++n) {
    const auto frame = numberedFrame(n, 1000 + n * 7919);
    ASSERT_FALSE(pair.host->send(proto::kKindFrame, frame));
    auto m = pair.viewer->read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, proto::kKindFrame);
    EXPECT_EQ(m->payload, frame);
  }
}

TEST_F(RelayProtocol, SlowViewerGetsNewestFramesInOrder) {
  auto pair = connectedPair();
  constexpr std::uint32_t kFrames = 300;
  constexpr std::size_t kSize = 256 * 1024;
  // The viewer reads nothing while the host sends 75 MB; the host's reads are
  // never held up, which the prompt pong shows.
  for (std::uint32_t n = 0; n < kFrames; ++n) {
    ASSERT_FALSE(pair.host->send(proto::kKindFrame, numberedFrame(n, kSize)));
  }
  ASSERT_FALSE(pair.host->sendType("ping"));
  EXPECT_EQ(text(*pair.host->read()), R"({"t":"pong"})");

  std::uint32_t received = 0, last = 0;
  bool first = true;
  while (true) {
    auto m = pair.viewer->read(10s);
    ASSERT_TRUE(m) << "stopped after " << received << " frames, last " << last;
    ASSERT_EQ(m->kind, proto::kKindFrame);
    ASSERT_EQ(m->payload.size(), kSize);
    const std::uint32_t n = frameNumber(m->payload);
    if (!first) {
      ASSERT_GT(n, last) << "frames out of order";
    }
    first = false;
    last = n;
    ++received;
    if (n == kFrames - 1) break;
  }
  EXPECT_LT(received, kFrames) << "a backlog was queued instead of the newest frame";
  EXPECT_TRUE(pair.viewer->silentFor(200ms));
}

TEST_F(RelayProtocol, LargestFrameIsForwardedAndOneByteMoreEndsTheHost) {
  auto pair = connectedPair();
  const auto big = numberedFrame(7, proto::kMaxPayload);
  std::thread reader([&] {
    auto m = pair.viewer->read(20s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, big);
  });
  ASSERT_FALSE(pair.host->send(proto::kKindFrame, big));
  reader.join();

  ASSERT_FALSE(pair.host->sendRaw(proto::encodeHeader(proto::kKindFrame, proto::kMaxPayload + 1)));
  EXPECT_TRUE(pair.host->closedWithin(5s));
  EXPECT_EQ(text(*pair.viewer->read()), R"({"t":"bye"})");
  EXPECT_TRUE(pair.viewer->closedWithin(5s));
  auto again = peer();
  EXPECT_TRUE(test::registerHost(*again, pair.id, pair.pw));
}

TEST_F(RelayProtocol, HostVanishingMidFrame) {
  auto pair = connectedPair();
  const auto header = proto::encodeHeader(proto::kKindFrame, 1 << 20);
  ASSERT_FALSE(pair.host->sendRaw(header));
  ASSERT_FALSE(pair.host->sendRaw(numberedFrame(1, 1000)));
  pair.host->close();
  EXPECT_EQ(text(*pair.viewer->read()), R"({"t":"bye"})");
  EXPECT_TRUE(pair.viewer->closedWithin(5s));
}

TEST_F(RelayProtocol, ViewerVanishingMidFrame) {
  auto pair = connectedPair();
  // Enough unread frame data to leave the relay in the middle of a write.
  for (std::uint32_t n = 0; n < 4; ++n) {
    ASSERT_FALSE(pair.host->send(proto::kKindFrame, numberedFrame(n, 4 << 20)));
  }
  pair.viewer->close();
  EXPECT_EQ(text(*pair.host->read()), R"({"t":"bye"})");
  auto next = peer();
  EXPECT_TRUE(askFor(*next, *pair.host, pair.id, pair.pw));
}

TEST_F(RelayProtocol, FramesFromAReplacedHostAreDropped) {
  auto pair = connectedPair();
  // A take-over ends the old viewer, so let a new viewer watch the new host,
  // then check that the old connection's frames never reach it.
  auto newHost = peer();
  ASSERT_TRUE(test::registerHost(*newHost, pair.id, pair.pw));
  EXPECT_EQ(pair.viewer->readWire().T, "bye");
  pair.host->send(proto::kKindFrame, numberedFrame(99, 100));  // may fail: closed by the relay
  auto viewer = peer();
  ASSERT_TRUE(askFor(*viewer, *newHost, pair.id, pair.pw));
  ASSERT_FALSE(newHost->sendType("allow"));
  EXPECT_EQ(viewer->readWire().T, "ok");
  EXPECT_EQ(newHost->readWire().T, "peer");
  ASSERT_FALSE(newHost->send(proto::kKindFrame, numberedFrame(1, 100)));
  auto m = viewer->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(frameNumber(m->payload), 1u);
}

}  // namespace
}  // namespace morvek::relay
