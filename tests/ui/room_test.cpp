// The server's room for the window: connections without the access cookie,
// however many and however they misbehave, never keep the cookie holder out,
// and no request's body is waited for without a time limit.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client.hpp"
#include "support/eventually.hpp"
#include "support/test_picture.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace morvek::test {
namespace {

// Wine runs every socket call through its server process: a flood there
// measures Wine, not this server.
bool underWine() {
#if defined(_WIN32)
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string hostLine(unsigned short port) {
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

// A request only the cookie holder can make, on a fresh connection.
httpAnswer holderCall(uiFixture& f, std::chrono::milliseconds limit = 5s) {
  httpClient c(f.port());
  c.send(requestText("POST", "/api/allow", f.port(), f.cookie(), "{}"));
  return c.read(limit);
}

// Ways one local program can try to keep a connection for good, each done
// on every connection of a flood.
struct floodKind {
  const char* name;
  std::function<void(httpClient&, unsigned short port)> start;
};

const floodKind kFloods[] = {
    {"a body announced and never sent",
     [](httpClient& c, unsigned short port) {
       c.send("GET /favicon.ico HTTP/1.1\r\n" + hostLine(port) + "Content-Length: 200000\r\n\r\n");
     }},
    {"a header that never ends",
     [](httpClient& c, unsigned short) { c.send("GET / HTTP/1.1\r\n"); }},
    {"answers that are never read",
     [](httpClient& c, unsigned short port) {
       c.socket().set_option(asio::socket_base::receive_buffer_size(4096));
       std::string many;
       for (int i = 0; i < 200; ++i) many += "GET / HTTP/1.1\r\n" + hostLine(port) + "\r\n";
       c.send(many);
     }},
};

TEST(Room, CookieHolderGetsInThroughAFlood) {
  for (const auto& kind : kFloods) {
    SCOPED_TRACE(kind.name);
    uiFixture f;
    std::vector<std::unique_ptr<httpClient>> flood;
    for (int i = 0; i < 64; ++i) {
      flood.push_back(std::make_unique<httpClient>(f.port()));
      ASSERT_TRUE(flood.back()->connected());
      kind.start(*flood.back(), f.port());
    }
    // Give the server time to take in the whole flood.
    eventually([&] { return f.srv->openConnections() >= 48; }, 1s);
    EXPECT_LE(f.srv->openConnections(), 64u);

    const auto a = holderCall(f);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
    EXPECT_LE(f.srv->openConnections(), 64u);
  }
}

// A request without the cookie that comes with a body is answered and its
// connection closed: the body is never read, the next request never served.
TEST(Room, BodyWithoutTheCookieEndsTheConnection) {
  uiFixture f;
  const std::string host = hostLine(f.port());
  struct row {
    std::string head;  // request line and headers but Host
    bool hasBody;
    unsigned status;
  };
  const row rows[] = {
      {"GET /favicon.ico HTTP/1.1\r\nContent-Length: 200000\r\n", true, 200},
      {"GET / HTTP/1.1\r\nContent-Length: 5\r\n", true, 200},
      {"POST /api/allow HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n", true, 401},
      {"GET /favicon.ico HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", true, 200},
      {"GET /favicon.ico HTTP/1.1\r\nContent-Length: 0\r\n", false, 200},
      {"GET /favicon.ico HTTP/1.1\r\n", false, 200},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.head);
    httpClient c(f.port());
    // The next request waits right behind the (partly sent) body.
    c.send(r.head + host + "\r\n" + (r.hasBody ? "{}" : ""));
    const auto a = c.read(5s);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.keepAlive, !r.hasBody);
    if (r.hasBody) {
      EXPECT_TRUE(c.closedWithin(2s));
    } else {
      EXPECT_EQ(c.call(requestText("GET", "/favicon.ico", f.port())).status, 200u);
    }
  }
}

// The cookie holder's bodies have a time limit too: one that stops halfway
// ends its connection, whether a handler reads it or the router skips it.
TEST(Room, StalledBodyEndsItsConnection) {
  uiFixture f;
  for (const std::string target : {"/api/password", "/api/allow"}) {
    SCOPED_TRACE(target);
    httpClient c(f.port());
    ASSERT_TRUE(c.send("POST " + target + " HTTP/1.1\r\n" + hostLine(f.port()) + "Cookie: " +
                       f.cookie() +
                       "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"pass"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closedWithin(15s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
  }
  EXPECT_TRUE(f.waitConnections(0));
}

// The page at work (its event stream, a frame wait, one command after
// another on fresh connections) while another program keeps opening
// connections as fast as it can and never sends a byte on them.
TEST(Room, PageKeepsWorkingThroughAFloodOfIdleConnections) {
  if (underWine()) GTEST_SKIP() << "a flood under Wine measures Wine";
  uiFixture f;
  httpClient events(f.port());
  events.send(requestText("GET", "/events", f.port(), f.cookie()));
  ASSERT_EQ(events.readHeader().status, 200u);
  ASSERT_TRUE(f.waitStreams(1));
  httpClient frame(f.port());
  frame.send(requestText("GET", "/frame", f.port(), f.cookie()));

  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flooder([&] {
    asio::io_context io;
    std::deque<tcp::socket> held;  // the newest few hundred stay open
    while (!stop) {
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::address_v4::loopback(), f.port()}, ec);
      if (ec) continue;
      held.push_back(std::move(s));
      ++opened;
      if (held.size() > 300) held.pop_front();
    }
  });
  // At least kCommands, and on until the flood has opened its 500: on a
  // busy machine the commands may be done before the flood got going.
  int asked = 0, answered = 0;
  constexpr int kCommands = 40;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (asked < kCommands || (opened.load() <= 500 && std::chrono::steady_clock::now() < giveUp)) {
    ++asked;
    if (holderCall(f).status == 200) ++answered;
    EXPECT_LE(f.srv->openConnections(), 64u);
  }
  stop = true;
  flooder.join();
  EXPECT_GT(opened.load(), 500);
  EXPECT_EQ(answered, asked);

  // The page's own long requests were never pushed out.
  f.app->page().toast("masih di sini");
  bool toastSeen = false;
  for (int i = 0; i < 20 && !toastSeen; ++i) {
    const std::string got = events.readSome(2s);
    if (got.empty()) break;
    toastSeen = got.find("masih di sini") != std::string::npos;
  }
  EXPECT_TRUE(toastSeen);
  f.app->frames().publish(blockPicture(64, 64, {}));
  EXPECT_EQ(frame.read(5s).status, 200u);
}

}  // namespace
}  // namespace morvek::test
