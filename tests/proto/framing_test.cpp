#include "proto/framing.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/peer.hpp"

namespace morvek::proto {
namespace {

using namespace std::chrono_literals;
using morvek::test::Peer;

// Sends one message but gives up after `patience`, the way a task is
// cancelled by awaitable operators. True when the send finished first.
asio::awaitable<bool> sendOrGiveUp(std::shared_ptr<Conn> c, std::uint8_t kind,
                                   std::span<const std::uint8_t> payload,
                                   std::chrono::milliseconds patience) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, patience);
  auto first = co_await (c->send(kind, payload) || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

Payload patterned(std::size_t size, std::uint8_t seed) {
  Payload p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 13));
  return p;
}

// A server-side connection accepted on loopback, served by its own threads,
// with a test peer on the other end.
class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    peer_ = std::make_unique<Peer>(acceptor_.local_endpoint());
    auto strand = asio::make_strand(asio::any_io_executor(io_.get_executor()));
    tcp::socket s(strand);
    acceptor_.accept(s);
    conn_ = std::make_shared<Conn>(strand, std::move(s));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    conn_->close();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // Reads one message on the server side.
  error_code serverRead(Message& m) {
    auto f = asio::co_spawn(conn_->executor(), conn_->read(m), asio::use_future);
    return f.get();
  }
  error_code serverSend(std::uint8_t kind, std::span<const std::uint8_t> p) {
    auto f = asio::co_spawn(conn_->executor(), conn_->send(kind, p), asio::use_future);
    return f.get();
  }

  // Small socket buffers on both ends, so a large message stays in the middle
  // of its write until the peer reads.
  void narrowBuffers() {
    conn_->socket().set_option(asio::socket_base::send_buffer_size(16 * 1024));
    peer_->socket().set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  }
  // Starts a send that gives up after `patience`, off the connection's strand.
  std::future<bool> startSendOrGiveUp(std::uint8_t kind, std::span<const std::uint8_t> p,
                                      std::chrono::milliseconds patience) {
    return asio::co_spawn(io_, sendOrGiveUp(conn_, kind, p, patience), asio::use_future);
  }
  std::future<error_code> startSend(std::uint8_t kind, std::span<const std::uint8_t> p) {
    return asio::co_spawn(io_, conn_->send(kind, p), asio::use_future);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor acceptor_{io_};
  std::unique_ptr<Peer> peer_;
  std::shared_ptr<Conn> conn_;
  std::vector<std::thread> threads_;
};

TEST_F(FramingTest, HeaderLayoutIsKindThenBigEndianLength) {
  const std::string payload = "hello";
  ASSERT_FALSE(serverSend(kKindJSON, bytes(payload)));
  // Read the raw bytes on the peer side.
  std::array<std::uint8_t, 10> raw{};
  asio::read(peer_->socket(), asio::buffer(raw));
  const std::array<std::uint8_t, 10> expected{1, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(raw, expected);
}

TEST_F(FramingTest, ZeroLengthMessage) {
  ASSERT_FALSE(peer_->send(kKindFrame, {}));
  Message m;
  ASSERT_FALSE(serverRead(m));
  EXPECT_EQ(m.kind, kKindFrame);
  EXPECT_TRUE(m.payload.empty());
}

TEST_F(FramingTest, LargestPayloadIsAcceptedAndOneMoreIsRefusedUnread) {
  Payload big(kMaxPayload);
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<std::uint8_t>(i >> 12);
  auto sent = std::async(std::launch::async, [&] { return peer_->send(kKindFrame, big); });
  Message m;
  ASSERT_FALSE(serverRead(m));
  ASSERT_FALSE(sent.get());
  EXPECT_EQ(m.kind, kKindFrame);
  EXPECT_EQ(m.payload, big);

  // A header announcing one byte more, followed by a marker byte: the reader
  // stops at the header, so the marker is still the next byte on the stream.
  auto header = encodeHeader(kKindFrame, kMaxPayload + 1);
  std::array<std::uint8_t, 6> tooBig{};
  std::copy(header.begin(), header.end(), tooBig.begin());
  tooBig[5] = 0x7A;
  ASSERT_FALSE(peer_->sendRaw(tooBig));
  const error_code ec = serverRead(m);
  EXPECT_EQ(ec, make_error_code(Errc::tooBig));
  EXPECT_EQ(ec.message(), "pesan terlalu besar");

  std::array<std::uint8_t, 1> next{};
  auto f = asio::co_spawn(conn_->executor(),
                          [&]() -> asio::awaitable<error_code> {
                            auto [e, n] = co_await asio::async_read(
                                conn_->socket(), asio::buffer(next), asio::as_tuple(asio::use_awaitable));
                            co_return e;
                          },
                          asio::use_future);
  ASSERT_FALSE(f.get());
  EXPECT_EQ(next[0], 0x7A);
}

TEST_F(FramingTest, TruncatedMessagesEndWithAnError) {
  const std::array<std::uint8_t, 7> partial{1, 0, 0, 0, 10, '{', '"'};
  ASSERT_FALSE(peer_->sendRaw(partial));
  peer_->close();
  Message m;
  EXPECT_EQ(serverRead(m), asio::error::eof);
}

TEST_F(FramingTest, ConcurrentSendsNeverInterleave) {
  // Frames and control messages from several threads at once: each must
  // arrive whole and in the order its own thread sent it.
  constexpr int kPerThread = 40;
  constexpr int kThreads = 4;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (t % 2 == 0) {
          Payload frame(64 * 1024 + i, static_cast<std::uint8_t>(t));
          frame[0] = static_cast<std::uint8_t>(i);
          EXPECT_FALSE(serverSend(kKindFrame, frame));
        } else {
          const std::string json = R"({"t":"pong","name":")" + std::to_string(t) + ":" +
                                   std::to_string(i) + R"("})";
          EXPECT_FALSE(serverSend(kKindJSON, bytes(json)));
        }
      }
    });
  }
  std::array<int, kThreads> nextIndex{};
  for (int n = 0; n < kPerThread * kThreads; ++n) {
    auto m = peer_->read(10s);
    ASSERT_TRUE(m) << peer_->lastError().message();
    if (m->kind == kKindFrame) {
      const int t = m->payload.back();
      ASSERT_EQ(m->payload.size(), 64u * 1024 + nextIndex[t]);
      EXPECT_EQ(m->payload[0], nextIndex[t]);
      ++nextIndex[t];
    } else {
      ASSERT_EQ(m->kind, kKindJSON);
      const auto w = decodeWire(m->payload);
      ASSERT_TRUE(w);
      const int t = w->Name[0] - '0';
      EXPECT_EQ(w->Name, std::to_string(t) + ":" + std::to_string(nextIndex[t]));
      ++nextIndex[t];
    }
  }
  for (auto& s : senders) s.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextIndex[t], kPerThread);
}

TEST_F(FramingTest, SendCancelledMidFrameStillDeliversTheWholeMessage) {
  narrowBuffers();
  const Payload big = patterned(kMaxPayload, 3);
  auto first = startSendOrGiveUp(kKindFrame, big, 200ms);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << "a cancelled send hangs";
  EXPECT_FALSE(first.get()) << "the frame went out before the cancellation";

  // A later send neither hangs nor lands inside the frame; the connection
  // stays open.
  const std::string after = R"({"t":"pong"})";
  auto next = startSend(kKindJSON, bytes(after));
  auto m = peer_->read(20s);
  ASSERT_TRUE(m) << peer_->lastError().message();
  EXPECT_EQ(m->kind, kKindFrame);
  EXPECT_TRUE(m->payload == big) << "torn frame";
  m = peer_->read(10s);
  ASSERT_TRUE(m) << peer_->lastError().message();
  EXPECT_EQ(morvek::test::text(*m), after);
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(next.get());
}

TEST_F(FramingTest, SendCancelledWhileWaitingItsTurnIsWithdrawn) {
  narrowBuffers();
  const Payload big = patterned(kMaxPayload, 9);
  // Queued from this thread, so it is surely ahead of the next send.
  auto frame = asio::co_spawn(io_, conn_->result(conn_->post(kKindFrame, big)), asio::use_future);
  const std::string dropped = R"({"t":"dropped"})";
  const std::string kept = R"({"t":"kept"})";
  auto waiting = startSendOrGiveUp(kKindJSON, bytes(dropped), 200ms);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "a cancelled send hangs";
  EXPECT_FALSE(waiting.get());
  auto later = startSend(kKindJSON, bytes(kept));

  auto m = peer_->read(20s);
  ASSERT_TRUE(m) << peer_->lastError().message();
  EXPECT_TRUE(m->payload == big) << "torn frame";
  m = peer_->read(10s);
  ASSERT_TRUE(m) << peer_->lastError().message();
  EXPECT_EQ(morvek::test::text(*m), kept);
  for (auto* f : {&frame, &later}) {
    ASSERT_EQ(f->wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f->get());
  }
  EXPECT_TRUE(peer_->silentFor(100ms));
}

TEST_F(FramingTest, ManyCancelledSendsLeaveTheConnectionUsable) {
  // Senders give up at staggered moments, some before their turn, some in the
  // middle of their message: whatever arrives is whole and in order.
  narrowBuffers();
  std::vector<Payload> frames;
  std::vector<std::future<bool>> sends;
  for (int i = 0; i < 12; ++i) frames.push_back(patterned(256 * 1024 + i, static_cast<std::uint8_t>(i)));
  for (int i = 0; i < 12; ++i) sends.push_back(startSendOrGiveUp(kKindFrame, frames[i], 20ms * i));
  for (auto& s : sends) ASSERT_EQ(s.wait_for(10s), std::future_status::ready);
  const std::string last = R"({"t":"last"})";
  auto tail = startSend(kKindJSON, bytes(last));
  int nextFrame = 0;
  for (;;) {
    auto m = peer_->read(10s);
    ASSERT_TRUE(m) << peer_->lastError().message();
    if (m->kind == kKindJSON) {
      EXPECT_EQ(morvek::test::text(*m), last);
      break;
    }
    const int i = static_cast<int>(m->payload.size() - 256 * 1024);
    ASSERT_GE(i, nextFrame);
    ASSERT_LT(i, 12);
    EXPECT_TRUE(m->payload == frames[i]) << "torn frame " << i;
    nextFrame = i + 1;
  }
  ASSERT_EQ(tail.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(tail.get());
}

TEST_F(FramingTest, ClearedDeadlineNeverClosesEvenIfItsExpiryIsQueued) {
  // The deadline runs out while the connection's strand is busy, so its
  // expiry is already queued when the deadline is cleared.
  auto f = asio::co_spawn(conn_->executor(),
                          [this]() -> asio::awaitable<void> {
                            conn_->setDeadline(1ms);
                            std::this_thread::sleep_for(100ms);
                            conn_->clearDeadline();
                            co_return;
                          },
                          asio::use_future);
  f.get();
  std::this_thread::sleep_for(100ms);
  const std::string ping = R"({"t":"ping"})";
  ASSERT_FALSE(serverSend(kKindJSON, bytes(ping)));
  auto m = peer_->read(5s);
  ASSERT_TRUE(m) << peer_->lastError().message();
  EXPECT_EQ(morvek::test::text(*m), ping);
}

TEST_F(FramingTest, ReplacedDeadlineStillCloses) {
  auto f = asio::co_spawn(conn_->executor(),
                          [this]() -> asio::awaitable<void> {
                            conn_->setDeadline(1h);
                            conn_->setDeadline(50ms);
                            co_return;
                          },
                          asio::use_future);
  f.get();
  EXPECT_TRUE(peer_->closedWithin(5s));
}

TEST_F(FramingTest, SendAfterCloseFailsQuietly) {
  conn_->close();
  EXPECT_TRUE(serverSend(kKindJSON, bytes(R"({"t":"ping"})")));
  EXPECT_TRUE(peer_->closedWithin(5s));
}

}  // namespace
}  // namespace morvek::proto
