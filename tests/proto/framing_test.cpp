#include "proto/framing.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/peer.hpp"

namespace morvek::proto {
namespace {

using namespace std::chrono_literals;
using morvek::test::Peer;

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

TEST_F(FramingTest, SendAfterCloseFailsQuietly) {
  conn_->close();
  EXPECT_TRUE(serverSend(kKindJSON, bytes(R"({"t":"ping"})")));
  EXPECT_TRUE(peer_->closedWithin(5s));
}

}  // namespace
}  // namespace morvek::proto
