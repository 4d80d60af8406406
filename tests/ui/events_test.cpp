// The /events stream over real loopback connections to the UI server.
#include <atomic>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/state.hpp"
#include "client.hpp"

namespace morvek::test {
namespace {

// A client of the stream: the answer's header, then event by event.
class streamClient {
 public:
  streamClient(uiFixture& f, const std::string& version = "1.1", int receiveBuffer = 0)
      : c_(f.port()) {
    if (receiveBuffer) c_.socket().set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    c_.send(requestText("GET", "/events", f.port(), f.cookie(), "", std::nullopt, version));
    header = c_.readHeader();
    chunked = header.header("Transfer-Encoding") == "chunked";
  }

  // The next event's payload; keep-alive comments are skipped.
  std::string next() {
    for (;;) {
      const auto end = body_.find("\n\n");
      if (end != std::string::npos) {
        std::string ev = body_.substr(0, end);
        body_.erase(0, end + 2);
        if (ev.rfind(": ping", 0) == 0) continue;
        EXPECT_EQ(ev.rfind("data: ", 0), 0u) << ev;
        return ev.substr(6);
      }
      if (!readMore()) return "<closed>";
    }
  }

  void close() { c_.close(); }

  httpAnswer header;
  bool chunked = false;

 private:
  bool readMore() {
    const std::string got = c_.readSome(30s);
    if (got.empty()) return false;
    if (!chunked) {
      body_ += got;
      return true;
    }
    raw_ += got;
    // Unwrap every whole chunk.
    for (;;) {
      const auto eol = raw_.find("\r\n");
      if (eol == std::string::npos) break;
      const std::size_t size = std::stoul(raw_.substr(0, eol), nullptr, 16);
      if (raw_.size() < eol + 2 + size + 2) break;
      EXPECT_EQ(raw_.substr(eol + 2 + size, 2), "\r\n");
      body_.append(raw_, eol + 2, size);
      raw_.erase(0, eol + 2 + size + 2);
    }
    return true;
  }

  httpClient c_;
  std::string raw_;
  std::string body_;
};

std::string snapshotOf(app::App& a) { return app::encodeState(a.snapshot()); }

TEST(Events, StreamStartsWithTheSnapshotThenCarriesEachEvent) {
  uiFixture f;
  // Publishers are busy before and while the stream opens: its first event is
  // still the snapshot.
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    while (!stop) f.app->page().toast("ramai");
  });
  streamClient c(f);
  const std::string first = c.next();
  stop = true;
  noise.join();

  EXPECT_EQ(c.header.status, 200u);
  EXPECT_EQ(c.header.header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(c.header.header("Cache-Control"), "no-cache");
  EXPECT_EQ(c.header.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(c.header.header("X-Frame-Options"), "DENY");
  EXPECT_TRUE(c.chunked);
  EXPECT_EQ(first, snapshotOf(*f.app));

  // After the queued noise, a change and a toast arrive in order.
  f.app->page().update([](app::pageFields& p) {
    p.asking = true;
    p.asker = "Budi";
    p.status = "Budi meminta izin remote";
  });
  const app::uiState snap = f.app->snapshot();
  f.app->page().toast(" selesai ");
  std::string ev;
  do {
    ev = c.next();
  } while (ev == app::encodeToast("ramai"));
  EXPECT_EQ(ev, app::encodeState(snap));
  EXPECT_EQ(c.next(), app::encodeToast("selesai"));
}

TEST(Events, StreamEndsAndUnregistersWhenTheClientLeaves) {
  uiFixture f;
  streamClient a(f);
  streamClient b(f);
  a.next();
  b.next();
  ASSERT_TRUE(f.waitStreams(2));
  a.close();
  ASSERT_TRUE(f.waitStreams(1));
  EXPECT_TRUE(f.waitConnections(1));
  f.app->page().toast("masih ada");
  EXPECT_EQ(b.next(), app::encodeToast("masih ada"));
}

// A client that stops reading: its stream's task gets stuck in a write, the
// publisher carries on regardless, and once the client reads again it gets
// what was written before the stall and then the 8 newest events.
TEST(Events, StalledClientGetsTheNewestEventsAndNeverHoldsUpPublishers) {
  uiFixture f;
  streamClient c(f);
  c.next();
  // Far more than the connection's buffers hold.
  constexpr int kEvents = 600;
  const std::string pad(64 * 1024, 'x');
  for (int i = 0; i < kEvents; ++i) f.app->page().toast("n" + std::to_string(i) + " " + pad);

  std::vector<int> got;
  while (got.empty() || got.back() != kEvents - 1) {
    const std::string ev = c.next();
    ASSERT_NE(ev, "<closed>");
    const auto at = ev.find("\"msg\":\"n") + 8;
    got.push_back(std::stoi(ev.substr(at)));
  }
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]);
  ASSERT_GE(got.size(), 8u);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(got[got.size() - 8 + k], kEvents - 8 + k);
  EXPECT_LT(got.size(), static_cast<std::size_t>(kEvents));
}

// The host key is among the settings, but the page never gets it: neither
// the stream's snapshots nor the commands' answers carry it, and the
// commands that change the settings keep it.
TEST(Events, NeitherTheStreamNorAnAnswerCarriesTheHostKey) {
  uiFixture f;
  const std::string key = "5f0e9d8c7b6a59483726150f1e2d3c4b5a69788796a5b4c3d2e1f00112233445";
  f.app->page().change([&](app::pageFields& p) {
    p.cfg.HostKey = key;
    p.ephemeral = true;  // a second window: nothing is saved to disk
  });
  streamClient c(f);
  std::vector<std::string> seen{c.next()};
  const std::pair<std::string_view, std::string> commands[] = {
      {"/api/password", R"({"generate":true})"},
      {"/api/password", R"({"password":"sandi baru"})"},
      {"/api/server", R"({"host":"relay.lan","port":9000,"runServer":false})"},
      {"/api/relay", R"({"relay":"relay.lan:9000"})"},
  };
  for (const auto& [target, body] : commands) {
    const auto a = f.call("POST", target, body);
    EXPECT_EQ(a.status, 200u) << target << " " << a.body;
    seen.push_back(a.body);
  }
  // The stream up to the last change.
  for (;;) {
    const std::string ev = c.next();
    ASSERT_NE(ev, "<closed>");
    seen.push_back(ev);
    if (ev.find(R"("relay":"relay.lan:9000")") != std::string::npos) {
      EXPECT_NE(ev.find(R"("password":"sandi baru")"), std::string::npos) << ev;
      break;
    }
  }
  for (const auto& text : seen) EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_EQ(f.app->settings().HostKey, key);
}

TEST(Events, Http10StreamIsTheRawBody) {
  uiFixture f;
  streamClient c(f, "1.0");
  EXPECT_EQ(c.header.status, 200u);
  EXPECT_FALSE(c.header.has("Transfer-Encoding"));
  EXPECT_EQ(c.next(), snapshotOf(*f.app));
  f.app->page().toast("halo");
  EXPECT_EQ(c.next(), app::encodeToast("halo"));
}

}  // namespace
}  // namespace morvek::test
