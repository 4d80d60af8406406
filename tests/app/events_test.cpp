// The /events stream over real loopback connections, served by a minimal
// Beast listener that reads the request header and hands the connection to
// handleEvents.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/events.hpp"
#include "support.hpp"

namespace morvek::app {
namespace {

namespace beast = boost::beast;
using asio::as_tuple;
using asio::use_awaitable;
using namespace std::chrono_literals;

// Runs the stream handler for the tests. Two threads drive the context, each accepted connection
// gets a serve coroutine, and the test thread publishes through app and waits for streams to end
// by way of m, cv and ended.
class EventsServer {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once, even before the accept loop has run.
  explicit EventsServer(std::shared_ptr<App> a) : app(std::move(a)) {
    acceptor.open(tcp::v4());
    acceptor.bind({asio::ip::address_v4::loopback(), 0});
    acceptor.listen();
    asio::co_spawn(io, acceptLoop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~EventsServer() {
    asio::post(io, [this] { acceptor.close(); });
    work.reset();
    // Releasing the work guard alone would let the threads return only after the last open stream
    // had ended; stop makes them return with streams still open.
    io.stop();
    // The joins must come before the members go, because handlers on these threads use them.
    for (auto& t : threads) t.join();
  }

  unsigned short port() const { return acceptor.local_endpoint().port(); }

  // Waits until `n` streams have ended.
  bool waitEnded(int n) {
    std::unique_lock l(m);
    // ended counts from the start of the server, so n is a total, and a stream that ended before
    // this call counts too. The result is false after 60 seconds.
    return cv.wait_for(l, 60s, [&] { return ended >= n; });
  }

  // Cancels the newest stream's request, as a closing server would.
  void cancelNewest() {
    // Emitted on the strand that runs the stream, since a signal must not fire while its coroutine
    // is running on another thread. A connection must have been accepted before, as back() needs
    // an element; the test reads a first event to make sure.
    asio::post(strand, [this] { cancels.back().emit(asio::cancellation_type::terminal); });
  }

  std::size_t streams() {
    std::lock_guard g(app->mu);
    return app->sse.size();
  }

  std::shared_ptr<App> app;
  // Zero keeps the system's size. It is read after each accept, so it has to be set before the
  // client connects; it is atomic because the test thread writes it.
  std::atomic<int> sendBuffer{0};

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      // Built on the strand, so the operations on this connection complete there.
      tcp::socket s(strand);
      auto [ec] = co_await acceptor.async_accept(s, as_tuple(use_awaitable));
      if (ec) co_return;
      if (const int n = sendBuffer.load()) s.set_option(asio::socket_base::send_buffer_size(n));
      // A signal of its own for each request: a slot holds one handler.
      cancels.emplace_back();
      asio::co_spawn(strand, serve(std::move(s)),
                     asio::bind_cancellation_slot(cancels.back().slot(), asio::detached));
    }
  }

  asio::awaitable<void> serve(tcp::socket s) {
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    auto [ec, n] = co_await http::async_read(s, buf, req, as_tuple(use_awaitable));
    if (!ec) {
      http::fields common;
      common.set("X-Content-Type-Options", "nosniff");
      common.set("X-Frame-Options", "DENY");
      co_await app->handleEvents(s, req, common);
    }
    s.close();
    // Taken only after the handler has returned: a waiter that sees the new count knows the
    // stream's own clean-up is done. No lock is held across a co_await, where the coroutine could
    // resume on another thread.
    std::lock_guard g(m);
    ++ended;
    cv.notify_all();
  }

  // Coroutines still suspended at the end are destroyed with the context. app is declared earlier
  // and so outlives them.
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  tcp::acceptor acceptor{strand};
  // A list keeps its elements in place as it grows, which the slots bound to running streams
  // depend on.
  std::list<asio::cancellation_signal> cancels;  // touched on the strand only
  std::vector<std::thread> threads;
  std::mutex m;
  std::condition_variable cv;
  int ended = 0;
};

// A blocking client of the stream.
class Client {
 public:
  Client(unsigned short port, const std::string& version = "1.1", int receiveBuffer = 0) {
    sock.open(tcp::v4());
    // Set before connecting, because the receive window is negotiated as the connection opens.
    if (receiveBuffer) sock.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    sock.connect({asio::ip::address_v4::loopback(), port});
    const std::string req = "GET /events HTTP/" + version + "\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(sock, asio::buffer(req));
    // May read past the blank line; n counts only up to its end, and the surplus stays in raw as
    // the start of the body.
    const std::size_t n = asio::read_until(sock, asio::dynamic_buffer(raw), "\r\n\r\n");
    header = raw.substr(0, n);
    raw.erase(0, n);
    chunked = header.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
    if (!chunked) body = std::exchange(raw, {});
  }

  // The next event's payload; keep-alive comments are skipped.
  std::string next() {
    // body may hold part of an event or several, so it is searched before more is read. When the
    // server closes the stream the read throws, which ends the loop.
    for (;;) {
      const auto end = body.find("\n\n");
      if (end != std::string::npos) {
        std::string ev = body.substr(0, end);
        body.erase(0, end + 2);
        if (ev.rfind(": ping", 0) == 0) continue;
        EXPECT_EQ(ev.rfind("data: ", 0), 0u) << ev;
        return ev.substr(6);
      }
      readMore();
    }
  }

  void close() { sock.close(); }

  std::string header;

 private:
  void readMore() {
    if (!chunked) {
      char buf[4096];
      const std::size_t n = sock.read_some(asio::buffer(buf));
      body.append(buf, n);
      return;
    }
    std::size_t n = asio::read_until(sock, asio::dynamic_buffer(raw), "\r\n");
    // The size is hexadecimal and n includes the line break: for "1a\r\n" n is 4, the digits are
    // "1a" and the chunk has 26 bytes.
    const std::size_t size = std::stoul(raw.substr(0, n - 2), nullptr, 16);
    raw.erase(0, n);
    if (raw.size() < size + 2) {
      // The chunk's data is followed by a line break of 2 bytes. With a size of 26 and 10 bytes
      // already in raw, 18 more are needed.
      const std::size_t need = size + 2 - raw.size();
      std::string more(need, '\0');
      asio::read(sock, asio::buffer(more));
      raw += more;
    }
    ASSERT_EQ(raw.substr(size, 2), "\r\n");
    body.append(raw, 0, size);
    raw.erase(0, size + 2);
  }

  asio::io_context io;
  tcp::socket sock{io};
  std::string raw;
  std::string body;
  bool chunked = false;
};

std::shared_ptr<App> testApp() {
  auto a = std::make_shared<App>();
  a->cfg = {"123456789", "secret", "127.0.0.1", 8756, true};
  a->name = "Komputer Uji";
  a->status = "Menyambungkan ke server...";
  return a;
}

std::string snapshotOf(App& a) {
  // snapshotLocked expects the caller to hold mu.
  std::lock_guard g(a.mu);
  return encodeState(a.snapshotLocked());
}

TEST(Events, StreamStartsWithTheSnapshotThenCarriesEachEvent) {
  EventsServer server(testApp());
  // Publishers are busy before and while the stream opens: its first event is
  // still the snapshot.
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    while (!stop) server.app->toast("ramai");
  });
  Client c(server.port());
  const std::string first = c.next();
  stop = true;
  // Joined before anything else is published, so no noise can come after the change and the toast.
  noise.join();

  EXPECT_EQ(c.header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.header;
  for (const char* h : {"Content-Type: text/event-stream; charset=utf-8\r\n",
                        "Cache-Control: no-cache\r\n", "X-Content-Type-Options: nosniff\r\n",
                        "X-Frame-Options: DENY\r\n", "Transfer-Encoding: chunked\r\n"}) {
    EXPECT_NE(c.header.find(h), std::string::npos) << h;
  }
  // Comparing with a snapshot taken now works because the toasts leave the state as it was.
  EXPECT_EQ(first, snapshotOf(*server.app));

  // After the queued noise, a change and a toast arrive in order.
  uiState snap;
  {
    std::lock_guard g(server.app->mu);
    server.app->asking = true;
    server.app->asker = "Budi";
    server.app->status = "Budi meminta izin remote";
    snap = server.app->snapshotLocked();
  }
  server.app->pushState(snap);
  server.app->toast(" selesai ");
  std::string ev;
  do {
    ev = c.next();
  } while (ev == encodeToast("ramai"));
  EXPECT_EQ(ev, encodeState(snap));
  EXPECT_EQ(c.next(), encodeToast("selesai"));
}

TEST(Events, StreamEndsAndUnregistersWhenTheClientLeaves) {
  EventsServer server(testApp());
  Client a(server.port());
  Client b(server.port());
  a.next();
  b.next();
  EXPECT_EQ(server.streams(), 2u);
  a.close();
  ASSERT_TRUE(server.waitEnded(1));
  EXPECT_EQ(server.streams(), 1u);
  // The remaining stream must still deliver after the other one has been removed.
  server.app->toast("masih ada");
  EXPECT_EQ(b.next(), encodeToast("masih ada"));
}

TEST(Events, StreamEndsAndUnregistersWhenTheRequestIsCancelled) {
  EventsServer server(testApp());
  Client a(server.port());
  a.next();
  EXPECT_EQ(server.streams(), 1u);
  // The client stays connected, so only the cancellation can end this stream.
  server.cancelNewest();
  ASSERT_TRUE(server.waitEnded(1));
  EXPECT_EQ(server.streams(), 0u);
}

// A client that stops reading: its stream's task gets stuck in a write, the
// publisher carries on regardless, and once the client reads again it gets
// what was written before the stall and then the 8 newest events.
TEST(Events, StalledClientGetsTheNewestEventsAndNeverHoldsUpPublishers) {
  EventsServer server(testApp());
  server.sendBuffer = 4096;
  Client c(server.port(), "1.1", 4096);
  c.next();
  constexpr int kEvents = 300;
  // 300 events of 16 KiB come to about 4.7 MiB, meant to overfill the two small socket buffers.
  // The loop below finishes with nobody reading, which shows that publishing does not wait.
  const std::string pad(16 * 1024, 'x');
  for (int i = 0; i < kEvents; ++i) server.app->toast("n" + std::to_string(i) + " " + pad);

  std::vector<int> got;
  while (got.empty() || got.back() != kEvents - 1) {
    const std::string ev = c.next();
    // The searched text is 8 characters long, so at points to the first digit, and stoi stops at
    // the space before the padding.
    const auto at = ev.find("\"msg\":\"n") + 8;
    got.push_back(std::stoi(ev.substr(at)));
  }
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]);
  ASSERT_GE(got.size(), 8u);
  // With 300 events the last eight received must be 292 to 299, without a gap.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(got[got.size() - 8 + k], kEvents - 8 + k);
  // Some events must have been dropped; otherwise the stream never stalled and the test proved
  // nothing.
  EXPECT_LT(got.size(), static_cast<std::size_t>(kEvents));
}

TEST(Events, Http10StreamIsTheRawBody) {
  EventsServer server(testApp());
  Client c(server.port(), "1.0");
  EXPECT_EQ(c.header.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << c.header;
  // HTTP/1.0 has no chunked coding, so the client takes the bytes after the header directly as
  // events.
  EXPECT_EQ(c.header.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(c.next(), snapshotOf(*server.app));
  server.app->toast("halo");
  EXPECT_EQ(c.next(), encodeToast("halo"));
}

}  // namespace
}  // namespace morvek::app
