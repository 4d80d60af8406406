// The viewer connection: against the real relay with a scripted host, and
// against a relay played by the test for the answers a real relay never gives.
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "proto/e2e.hpp"
#include "proto/rules.hpp"
#include "relay/relay.hpp"
#include "support.hpp"
#include "support/peer.hpp"
#include "viewer_support.hpp"

namespace morvek::app {
namespace {

using namespace std::chrono_literals;
using test::RelayEnd;

const std::string kOwnID = "999888777";
const std::string kHostPw = "rahasia";
const std::string kHostName = "Tuan Rumah";

const std::string kBadID = "ID harus 9 angka";
const std::string kBadPw = "Password minimal 4 karakter";
const std::string kSelf =
    "Tidak bisa mengontrol komputer ini sendiri. Buka Morvek Remote di komputer lain.";
const std::string kStillViewing = "Masih terhubung. Putuskan dulu.";
const std::string kNoServer =
    "Tidak bisa terhubung ke server. Cek alamat server dan pastikan komputer server menyala.";
const std::string kNoAnswer = "Client tidak menjawab atau koneksi terputus";
const std::string kUnknown = "Jawaban server tidak dikenal";
const std::string kEnded = "Sesi remote berakhir";
const std::string kOK = R"({"t":"ok","name":"Tuan Rumah","role":"viewer"})";
const std::string kBye = R"({"t":"bye"})";

// What the viewer sends next after its offer of encryption (the first
// record after the relay's approval), pings left out.
std::string afterOffer(RelayEnd& end) {
  const std::string offer = end.readSkippingPings();
  EXPECT_NE(offer.find(proto::e2e::kActOffer), std::string::npos) << offer;
  return end.readSkippingPings();
}

std::string viewingTrue(const std::string& id, const std::string& name) {
  return "\"viewing\":true,\"viewId\":\"" + id + "\",\"viewName\":\"" + name + "\"";
}
const std::string kViewingFalse = "\"viewing\":false,\"viewId\":\"\",\"viewName\":\"\"";

// A frame the viewer passes on: the markers and frame header of a 16x16
// JPEG, numbered `n` in an application segment, `size` bytes in all.
proto::Payload frameOf(std::uint32_t n, std::size_t size = 2048) {
  const auto b = [n](int shift) { return static_cast<std::uint8_t>(n >> shift); };
  proto::Payload p = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x06, b(24), b(16), b(8), b(0),
                      0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00};
  p.resize(size - 2, static_cast<std::uint8_t>(n));
  p.push_back(0xFF);
  p.push_back(0xD9);
  return p;
}

std::uint32_t numberOf(const proto::Payload& p) {
  return (std::uint32_t{p[6]} << 24) | (std::uint32_t{p[7]} << 16) | (std::uint32_t{p[8]} << 8) |
         p[9];
}

std::string frameText(std::uint32_t n) {
  const auto f = frameOf(n, 64);
  return std::string(f.begin(), f.end());
}

class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_shared<App>();
    app->page().change([](app::pageFields& f) {
      f.cfg = {kOwnID, "punyaku", "127.0.0.1", 8756, false, ""};
      f.name = "Penonton";
    });
    app->rootCtx = stop.get_token();
    app->rootCancel = [this] { stop.request_stop(); };
    test::warmUp(*app);
  }

  void TearDown() override { test::endViewNow(*app); }

  // The in-process relay on a free port, dialled by the viewer.
  void useRelay(relay::RelayOptions options = {}) {
    options.threads = 2;
    std::string err;
    relay = relay::newRelay({boost::asio::ip::address_v4::loopback(), 0}, err, options);
    ASSERT_TRUE(relay) << err;
    dialTo("127.0.0.1:" + std::to_string(relay->port()));
  }
  void dialTo(const std::string& addr) {
    env.reset();
    env.emplace("MORVEK_RELAY", addr);
  }

  // A host registered with the relay under `id`.
  std::unique_ptr<test::Peer> host(const std::string& id, const std::string& name = kHostName) {
    auto p = std::make_unique<test::Peer>(
        boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address_v4("127.0.0.1"), relay->port()});
    EXPECT_TRUE(test::registerHost(*p, id, kHostPw, name));
    return p;
  }

  // The viewer asks `h` for control; the host reads the "ask".
  std::future<Error> ask(test::Peer& h, const std::string& id) {
    auto f = test::startConnect(*app, id, kHostPw);
    const auto a = h.readWire();
    EXPECT_EQ(a.T, "ask");
    EXPECT_EQ(a.Name, "Penonton");
    return f;
  }

  // A viewing of `h` under `id`, with the approval's snapshot taken off
  // `events`.
  void view(test::Peer& h, const std::string& id, test::EventLog& events) {
    auto f = ask(h, id);
    ASSERT_FALSE(h.sendType("allow"));
    ASSERT_EQ(f.get(), std::nullopt);
    const auto p = h.readWire();
    EXPECT_EQ(p.T, "peer");
    EXPECT_EQ(p.Name, "Penonton");
    // Then the viewer's offer of encryption, passed on by the relay.
    const auto offer = h.readWire();
    EXPECT_EQ(offer.T, "input");
    EXPECT_EQ(offer.A, proto::e2e::kActOffer);
    const auto ev = events.next();
    ASSERT_TRUE(ev);
    EXPECT_NE(ev->find(viewingTrue(id, kHostName)), std::string::npos) << *ev;
  }

  // A viewer connection to the scripted relay that has sent its "conn".
  std::unique_ptr<RelayEnd> acceptConn(test::ScriptedRelay& r) {
    auto end = r.accept();
    EXPECT_TRUE(end);
    if (!end) return nullptr;
    const std::string first = end->readText();
    EXPECT_EQ(first.rfind(R"({"t":"conn",)", 0), 0u) << first;
    return end;
  }

  bool isViewing() { return app->snapshot().Viewing; }
  // Anything of a viewing kept: shown on the page or a connection held.
  bool stored() { return isViewing() || app->viewer().active(); }

  std::stop_source stop;
  std::optional<test::ScopedEnv> env;
  std::unique_ptr<relay::Relay> relay;
  std::shared_ptr<App> app;
};

TEST_F(ViewerTest, LocalChecksFailInOrderBeforeAnyTraffic) {
  test::ScriptedRelay scripted;
  dialTo(scripted.addr());
  test::EventLog events(*app);
  struct Case {
    const char* id;
    std::string pw;
    bool viewing;
    const std::string& want;
  };
  const Case cases[] = {
      {"12345678", "rahasia", false, kBadID},
      {"1234567890", "rahasia", false, kBadID},
      {"", "rahasia", false, kBadID},
      {"\xef\xbc\x91" "23456789", "rahasia", false, kBadID},  // a full-width digit is not one
      {"12345678", "abc", true, kBadID},                      // the ID is tested first
      {"123456789", "abc", false, kBadPw},
      {"123456789", " abc ", false, kBadPw},                  // trimmed before the test
      {"123456789", std::string(65, 'a'), false, kBadPw},
      {"123456789", "ab\tcd", false, kBadPw},
      {"123456789", "ab\x7f" "cd", false, kBadPw},
      {"999888777", "abc", false, kBadPw},                    // the password before the own ID
      {"999 888-777", "rahasia", false, kSelf},
      {"999888777", "rahasia", true, kSelf},                  // the own ID before viewing
      {"123456789", "rahasia", true, kStillViewing},
  };
  // The cases of an idle viewer first, then those while viewing.
  std::optional<test::PartnerLink> viewing;
  for (const bool whileViewing : {false, true}) {
    if (whileViewing) {
      viewing.emplace(*app);
      ASSERT_TRUE(events.next());  // the viewing's snapshot
    }
    for (const auto& c : cases) {
      if (c.viewing != whileViewing) continue;
      SCOPED_TRACE(std::string(c.id) + " / " + c.pw);
      EXPECT_EQ(test::startConnect(*app, c.id, c.pw).get(), c.want);
      EXPECT_FALSE(scripted.pending());
    }
    EXPECT_TRUE(events.quietFor(50ms));
  }
}

// What the relay refuses arrives as its own text; nothing is stored, pushed
// or left running.
TEST_F(ViewerTest, RelayRefusalsAndUnreachableRelay) {
  relay::RelayOptions options;
  options.approvalLimit = 300ms;
  useRelay(options);
  test::EventLog events(*app);
  const std::size_t fds = test::openDescriptors();
  enum class Do { nothing, noHost, deny, otherWaits, noAnswer, relayDown };
  struct Case {
    const char* what;
    const char* id;
    const char* pw;
    Do action;
    const char* want;
  };
  const Case cases[] = {
      {"wrong password", "111000001", "salah-sekali", Do::nothing, "Password salah"},
      {"nobody under the ID", "111000006", "rahasia", Do::noHost,
       "Komputer dengan ID itu tidak online"},
      {"the host's user denies", "111000002", "rahasia", Do::deny, "Ditolak oleh client"},
      {"another request waits", "111000003", "rahasia", Do::otherWaits,
       "Sudah ada permintaan yang menunggu jawaban"},
      {"the host's user does not answer", "111000004", "rahasia", Do::noAnswer,
       "Client tidak menjawab"},
      {"no relay listening", "111000005", "rahasia", Do::relayDown, kNoServer.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = host(c.id);
    std::unique_ptr<test::Peer> other;
    if (c.action == Do::otherWaits) {
      other = std::make_unique<test::Peer>(boost::asio::ip::tcp::endpoint{
          boost::asio::ip::make_address_v4("127.0.0.1"), relay->port()});
      proto::wire conn = proto::msgOf("conn");
      conn.ID = c.id;
      conn.Pw = kHostPw;
      ASSERT_FALSE(other->sendWire(conn));
      ASSERT_EQ(other->readWire().T, "wait");
      ASSERT_EQ(h->readWire().T, "ask");
    }
    if (c.action == Do::relayDown) {
      // A port that was free a moment ago.
      std::optional<test::ScriptedRelay> gone(std::in_place);
      const std::string addr = gone->addr();
      gone.reset();
      dialTo(addr);
    }
    auto f = test::startConnect(*app, c.action == Do::noHost ? "555666777" : c.id, c.pw);
    if (c.action == Do::deny) {
      ASSERT_EQ(h->readWire().T, "ask");
      ASSERT_FALSE(h->sendType("deny"));
    }
    EXPECT_EQ(f.get(), std::string(c.want));
    if (c.action == Do::relayDown) dialTo("127.0.0.1:" + std::to_string(relay->port()));
    EXPECT_FALSE(stored());
    other.reset();
    h.reset();
    EXPECT_TRUE(test::settles(*app, fds));
  }
  EXPECT_TRUE(events.quietFor(50ms));
}

// Approval publishes the viewing, frames reach the mailbox in order, and the
// user's disconnect says "bye" with no toast; the next viewing starts from an
// empty slot while the numbering goes on.
TEST_F(ViewerTest, ApprovalFramesInOrderAndTheUsersDisconnect) {
  useRelay();
  test::EventLog events(*app);
  auto h = host("111222333");
  const std::size_t fds = test::openDescriptors();
  view(*h, "111222333", events);
  {
    EXPECT_EQ(app->snapshot().ViewName, kHostName);
    EXPECT_FALSE(app->frames().newest().jpeg);
  }

  // The host sends frames while a reader keeps asking for anything newer.
  constexpr std::uint32_t kFrames = 40;
  auto collect = [&]() -> std::vector<std::pair<std::uint64_t, std::uint32_t>> {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> got;
    std::uint64_t after = 0;
    while (got.empty() || got.back().second != kFrames) {
      auto [ec, note] =
          boost::asio::co_spawn(app->executor(), app->frames().wait(after), boost::asio::use_future)
              .get();
      if (ec) break;
      got.emplace_back(note.seq, numberOf(*note.jpeg));
      after = note.seq;
    }
    return got;
  };
  auto reader = std::async(std::launch::async, collect);
  for (std::uint32_t n = 1; n <= kFrames; ++n) {
    const auto f = frameOf(n);
    ASSERT_FALSE(h->send(proto::kKindFrame, f));
    if (n % 8 == 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  const auto got = reader.get();
  ASSERT_FALSE(got.empty());
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_LT(got[i - 1].first, got[i].first);
    EXPECT_LT(got[i - 1].second, got[i].second);
  }
  EXPECT_EQ(got.back().second, kFrames);
  const std::uint64_t seqBefore = app->frames().newest().seq;

  test::endViewNow(*app);
  EXPECT_EQ(h->readWire().T, "bye");
  auto ev = events.nextSkippingProtection();
  ASSERT_TRUE(ev);
  EXPECT_NE(ev->find(kViewingFalse), std::string::npos) << *ev;
  EXPECT_TRUE(events.quietFor(100ms));  // no toast
  EXPECT_FALSE(stored());
  EXPECT_TRUE(test::settles(*app, fds));

  // A second viewing: the slot is empty, so a reader with nothing waits for
  // the new partner's first frame, numbered after the last one.
  view(*h, "111222333", events);
  auto first = boost::asio::co_spawn(app->executor(), app->frames().wait(0), boost::asio::use_future);
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
  ASSERT_FALSE(h->send(proto::kKindFrame, frameOf(77)));
  auto [ec, note] = first.get();
  EXPECT_FALSE(ec);
  EXPECT_EQ(note.seq, seqBefore + 1);
  EXPECT_EQ(numberOf(*note.jpeg), 77u);
}

// The relay ends the viewing with "bye" (the host kicked, or the host went
// away): the page gets the state and the toast.
TEST_F(ViewerTest, RelayByeEndsViewingWithAToast) {
  useRelay();
  test::EventLog events(*app);
  const std::size_t fds = test::openDescriptors();
  for (const bool kick : {true, false}) {
    SCOPED_TRACE(kick ? "kick" : "host gone");
    auto h = host(kick ? "222000001" : "222000002");
    view(*h, kick ? "222000001" : "222000002", events);
    if (kick) {
      ASSERT_FALSE(h->sendType("kick"));
      EXPECT_EQ(h->readWire().T, "clear");
    } else {
      h->close();
    }
    auto ev = events.next();
    ASSERT_TRUE(ev);
    EXPECT_NE(ev->find(kViewingFalse), std::string::npos) << *ev;
    EXPECT_EQ(events.next(), test::toastOf(kEnded));
    EXPECT_FALSE(stored());
    h.reset();
    EXPECT_TRUE(test::settles(*app, fds));
  }
  EXPECT_TRUE(events.quietFor(50ms));
}

TEST_F(ViewerTest, EndViewWhileIdleDoesNothingAtAll) {
  test::EventLog events(*app);
  test::endViewNow(*app, "tidak ditampilkan");
  EXPECT_TRUE(events.quietFor(100ms));
  EXPECT_FALSE(stored());
}

// Two connect requests at once, for two partners: the first approval is
// stored; the second says "bye" on its own connection and fails.
TEST_F(ViewerTest, OverlappingConnectsStoreOneConnection) {
  useRelay();
  test::EventLog events(*app);
  auto a = host("333000001", "Pertama");
  auto b = host("333000002", "Kedua");
  const std::size_t fds = test::openDescriptors();
  auto fa = ask(*a, "333000001");
  auto fb = ask(*b, "333000002");
  ASSERT_FALSE(a->sendType("allow"));
  EXPECT_EQ(fa.get(), std::nullopt);
  EXPECT_EQ(a->readWire().T, "peer");
  EXPECT_EQ(a->readWire().A, proto::e2e::kActOffer);
  ASSERT_FALSE(b->sendType("allow"));
  EXPECT_EQ(fb.get(), kStillViewing);
  // The relay made the second connection a viewer, then heard its "bye".
  EXPECT_EQ(b->readWire().T, "peer");
  EXPECT_EQ(b->readWire().T, "bye");

  auto ev = events.next();
  ASSERT_TRUE(ev);
  EXPECT_NE(ev->find(viewingTrue("333000001", "Pertama")), std::string::npos) << *ev;
  EXPECT_TRUE(events.quietFor(50ms));
  {
    EXPECT_EQ(app->snapshot().ViewID, "333000001");
  }
  // The stored viewing still works, and a third request is refused before
  // dialling.
  ASSERT_FALSE(a->send(proto::kKindFrame, frameOf(5)));
  auto [ec, note] =
      boost::asio::co_spawn(app->executor(), app->frames().wait(0), boost::asio::use_future).get();
  EXPECT_FALSE(ec);
  EXPECT_EQ(numberOf(*note.jpeg), 5u);
  EXPECT_EQ(test::startConnect(*app, "333000002", kHostPw).get(), kStillViewing);

  test::endViewNow(*app);
  EXPECT_EQ(a->readWire().T, "bye");
  EXPECT_TRUE(test::settles(*app, fds));
}

TEST_F(ViewerTest, ShutdownSaysByeBeforeItReturns) {
  test::ScriptedRelay scripted;
  dialTo(scripted.addr());
  test::EventLog events(*app);
  const std::size_t fds = test::openDescriptors();
  auto f = test::startConnect(*app, "444555666", kHostPw);
  auto end = acceptConn(scripted);
  ASSERT_TRUE(end);
  ASSERT_FALSE(end->sendJSON(kOK));
  ASSERT_EQ(f.get(), std::nullopt);
  app->shutdown();
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_EQ(afterOffer(*end), kBye);
  EXPECT_TRUE(end->closedWithin());
  EXPECT_FALSE(stored());
  end.reset();
  EXPECT_TRUE(test::settles(*app, fds));
  ASSERT_TRUE(events.next());  // viewing true
  auto ev = events.next();
  ASSERT_TRUE(ev);
  EXPECT_NE(ev->find(kViewingFalse), std::string::npos) << *ev;
  EXPECT_TRUE(events.quietFor(50ms));  // no toast
}

TEST_F(ViewerTest, ConnMessageCarriesTheNormalisedIDAndTrimmedPassword) {
  test::ScriptedRelay scripted;
  dialTo(scripted.addr());
  auto f = test::startConnect(*app, " 444-555 666 ", "  kata sandi\t");
  auto end = scripted.accept();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->readText(), R"({"t":"conn","id":"444555666","pw":"kata sandi","name":"Penonton"})");
  ASSERT_FALSE(end->sendJSON(R"({"t":"err","msg":"Password salah"})"));
  EXPECT_EQ(f.get(), "Password salah");
}

// Every answer the relay may give before approval, including what a real
// relay never sends. Failures close the connection and leave App as it was.
TEST_F(ViewerTest, AnswersBeforeApproval) {
  test::ScriptedRelay scripted;
  dialTo(scripted.addr());
  app->viewTimes.firstAnswer = 300ms;
  app->viewTimes.afterWait = 300ms;
  test::EventLog events(*app);
  const std::size_t fds = test::openDescriptors();
  const std::string frame(100, 'x');
  const auto header = proto::encodeHeader(proto::kKindFrame, 1000);
  const std::string half = std::string(header.begin(), header.end()) + std::string(400, 'y');
  const auto big = proto::encodeHeader(proto::kKindJSON, proto::kMaxPayload + 1);
  const std::string oversized(big.begin(), big.end());
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> sends;  // kind (0: raw bytes), payload
    bool closeAfter;
    std::optional<std::string> want;  // nothing: approved
  };
  const std::vector<Case> cases = {
      {"err with a text", {{1, R"({"t":"err","msg":"Komputer client offline"})"}}, false,
       "Komputer client offline"},
      {"err with no text", {{1, R"({"t":"err"})"}}, false, "Gagal menyambungkan"},
      {"err with an empty text", {{1, R"({"t":"err","msg":""})"}}, false, "Gagal menyambungkan"},
      {"the encoder's fallback", {{1, std::string(proto::kJSONFallback)}}, false, "json"},
      {"an unknown type", {{1, R"({"t":"pong"})"}}, false, kUnknown},
      {"no type", {{1, R"({"msg":"x"})"}}, false, kUnknown},
      {"skipped kinds before the refusal",
       {{2, frame}, {9, "?"}, {1, "{"}, {1, "[1,2]"}, {1, ""}, {1, R"({"t":5})"},
        {1, R"({"t":"err","msg":"Ditolak oleh client"})"}},
       false, "Ditolak oleh client"},
      {"skipped kinds before the approval", {{2, frame}, {1, "nope"}, {1, kOK}}, false, std::nullopt},
      {"wait, then the approval", {{1, R"({"t":"wait"})"}, {1, kOK}}, false, std::nullopt},
      {"garbage", {{0, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"}}, false, kNoAnswer},
      {"an oversized message", {{0, oversized}}, false, kNoAnswer},
      {"half a frame, then closed", {{0, half}}, true, kNoAnswer},
      {"closed at once", {}, true, kNoAnswer},
      {"nothing at all", {}, false, kNoAnswer},
      {"wait, then nothing", {{1, R"({"t":"wait"})"}}, false, kNoAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = test::startConnect(*app, "444555666", kHostPw);
    auto end = acceptConn(scripted);
    ASSERT_TRUE(end);
    for (const auto& [kind, payload] : c.sends) {
      if (kind == 0) {
        ASSERT_FALSE(end->sendRaw(payload));
      } else {
        ASSERT_FALSE(end->send(static_cast<std::uint8_t>(kind), proto::bytes(payload)));
      }
    }
    if (c.closeAfter) end->close();
    EXPECT_EQ(f.get(), c.want);
    if (c.want) {
      EXPECT_FALSE(stored());
      if (!c.closeAfter) {
        EXPECT_TRUE(end->closedWithin());
      }
      EXPECT_TRUE(events.quietFor(20ms));
    } else {
      EXPECT_TRUE(isViewing());
      ASSERT_TRUE(events.next());
      test::endViewNow(*app);
      EXPECT_EQ(afterOffer(*end), kBye);
      EXPECT_TRUE(end->closedWithin());
      ASSERT_TRUE(events.next());
    }
    end.reset();
    EXPECT_TRUE(test::settles(*app, fds));
  }
}

// Messages that are not an answer do not move the first answer's deadline;
// each "wait" renews it from its own arrival.
TEST_F(ViewerTest, OnlyWaitRenewsTheAnswerDeadline) {
  test::ScriptedRelay scripted;
  dialTo(scripted.addr());
  app->viewTimes.firstAnswer = 150ms;
  app->viewTimes.afterWait = 150ms;
  using clock = std::chrono::steady_clock;

  // Junk every 30 ms for far longer than the deadline: the request still
  // fails once the deadline from the "conn" has passed.
  {
    const auto start = clock::now();
    auto f = test::startConnect(*app, "444555666", kHostPw);
    auto end = acceptConn(scripted);
    ASSERT_TRUE(end);
    const std::string frame(64, 'z');
    int sent = 0;
    while (f.wait_for(30ms) == std::future_status::timeout && sent < 100) {
      end->send(proto::kKindFrame, proto::bytes(frame));
      end->sendJSON("{\"t\":");
      ++sent;
    }
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(f.get(), kNoAnswer);
    EXPECT_GE(clock::now() - start, 150ms);
    EXPECT_LT(sent, 100) << "the junk kept the request alive";
  }
  // A "wait" every 60 ms for 500 ms: the request lives through all of them
  // and fails once the last one's deadline has passed.
  {
    auto f = test::startConnect(*app, "444555666", kHostPw);
    auto end = acceptConn(scripted);
    ASSERT_TRUE(end);
    const auto start = clock::now();
    auto lastWait = start;
    while (clock::now() - start < 500ms) {
      lastWait = clock::now();
      ASSERT_FALSE(end->sendJSON(R"({"t":"wait"})"));
      EXPECT_EQ(f.wait_for(60ms), std::future_status::timeout);
    }
    EXPECT_EQ(f.get(), kNoAnswer);
    EXPECT_GE(clock::now() - lastWait, 150ms);
    EXPECT_TRUE(end->closedWithin());
  }
}

// Whatever the relay sends once viewing has started: wrong kinds are
// ignored, frames reach the mailbox, and the end of the connection (however
// it comes) ends the viewing with the toast; a relay "bye" is answered with
// the viewer's own.
TEST_F(ViewerTest, WhatTheRelaySendsWhileViewing) {
  test::ScriptedRelay scripted;
  dialTo(scripted.addr());
  test::EventLog events(*app);
  const std::size_t fds = test::openDescriptors();
  const auto header = proto::encodeHeader(proto::kKindFrame, 5000);
  const std::string half = std::string(header.begin(), header.end()) + std::string(1000, 'y');
  const auto big = proto::encodeHeader(proto::kKindFrame, proto::kMaxPayload + 1);
  const std::string oversized(big.begin(), big.end());
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> sends;  // kind (0: raw bytes), payload
    bool closeAfter;
    bool byeBack;  // the connection still works: the viewer says "bye" before closing
    std::uint64_t frames;  // frames that reach the mailbox
    std::uint64_t refused;  // frames dropped as no acceptable JPEG
  };
  std::string hugeJPEG = frameText(5);
  hugeJPEG[15] = 0x20;  // 8208 pixels high
  hugeJPEG[16] = 0x10;
  const std::vector<Case> cases = {
      {"wrong kinds and types, a frame, then bye",
       {{9, "?"}, {1, "{"}, {1, R"({"t":"pong"})"}, {1, kOK}, {1, R"({"t":"err","msg":"x"})"},
        {1, R"({"t":"wait"})"}, {2, frameText(1)}, {1, kBye}},
       false, true, 1, 0},
      // What the page's image decoder must never see: other formats the
      // browser would sniff, and JPEGs cut short or of absurd size.
      {"a PNG, a GIF, a WebP, a cut JPEG and a huge one, then bye",
       {{2, "\x89PNG\r\n\x1a\n" + std::string(40, 'p')}, {2, "GIF89a" + std::string(40, 'g')},
        {2, "RIFF\x10\x01\x02\x03WEBPVP8 " + std::string(40, 'w')},
        {2, frameText(2).substr(0, 40)}, {2, hugeJPEG}, {2, frameText(3)}, {1, kBye}},
       false, true, 1, 5},
      {"garbage", {{0, "\x01garbage that is no message at all"}}, false, true, 0, 0},
      {"an oversized message", {{0, oversized}}, false, true, 0, 0},
      {"a frame, then half a frame, then closed", {{2, frameText(4)}, {0, half}}, true, false, 1, 0},
      {"closed", {}, true, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = test::startConnect(*app, "444555666", kHostPw);
    auto end = acceptConn(scripted);
    ASSERT_TRUE(end);
    ASSERT_FALSE(end->sendJSON(kOK));
    ASSERT_EQ(f.get(), std::nullopt);
    ASSERT_TRUE(events.next());
    const std::uint64_t seqBefore = app->frames().newest().seq;
    const std::uint64_t refusedBefore = app->viewer().framesRefused();
    for (const auto& [kind, payload] : c.sends) {
      if (kind == 0) {
        ASSERT_FALSE(end->sendRaw(payload));
      } else {
        ASSERT_FALSE(end->send(static_cast<std::uint8_t>(kind), proto::bytes(payload)));
      }
    }
    if (c.closeAfter) end->close();
    auto ev = events.nextSkippingProtection();
    ASSERT_TRUE(ev);
    EXPECT_NE(ev->find(kViewingFalse), std::string::npos) << *ev;
    EXPECT_EQ(events.next(), test::toastOf(kEnded));
    EXPECT_FALSE(app->frames().newest().jpeg);  // emptied with the end of viewing
    if (c.byeBack) {
      EXPECT_EQ(afterOffer(*end), kBye);
    }
    EXPECT_EQ(app->frames().newest().seq - seqBefore, c.frames);
    EXPECT_EQ(app->viewer().framesRefused() - refusedBefore, c.refused);
    if (!c.closeAfter) {
      EXPECT_TRUE(end->closedWithin());
    }
    EXPECT_FALSE(stored());
    end.reset();
    EXPECT_TRUE(test::settles(*app, fds));
  }
  EXPECT_TRUE(events.quietFor(50ms));
}

// The partner's name as the relay passes it on is cleaned again before the
// page shows it; a name that shows nothing is no name (the page then names
// the partner by its ID).
TEST_F(ViewerTest, PartnerNameIsCleanedAndABlankOneIsNone) {
  test::ScriptedRelay scripted;
  dialTo(scripted.addr());
  const struct {
    std::string sent;  // the JSON text of "name"
    std::string shown;
  } cases[] = {
      {R"("Tuan Rumah")", "Tuan Rumah"},
      {R"("  Budi\u202Eexe.gnp ")", "Budiexe.gnp"},
      {R"("\u3164a")", "\u3164a"},
      {R"("")", ""},
      {R"("\u3164\u3164")", ""},
      {R"("\u2800 \u115F\u0301")", ""},
      {R"("\u0001\u200B")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    auto f = test::startConnect(*app, "444555666", kHostPw);
    auto end = acceptConn(scripted);
    ASSERT_TRUE(end);
    ASSERT_FALSE(end->sendJSON(R"({"t":"ok","role":"viewer","name":)" + c.sent + "}"));
    ASSERT_EQ(f.get(), std::nullopt);
    EXPECT_EQ(app->snapshot().ViewName, c.shown);
    test::endViewNow(*app);
  }
}

// After approval there is no read deadline: a partner that sends nothing
// keeps the viewing for as long as the pings go out.
TEST_F(ViewerTest, SilentPartnerStaysConnectedWhilePingsGoOut) {
  test::ScriptedRelay scripted;
  dialTo(scripted.addr());
  app->viewTimes.firstAnswer = 100ms;
  app->viewTimes.ping = 40ms;
  auto f = test::startConnect(*app, "444555666", kHostPw);
  auto end = acceptConn(scripted);
  ASSERT_TRUE(end);
  ASSERT_FALSE(end->sendJSON(kOK));
  ASSERT_EQ(f.get(), std::nullopt);
  EXPECT_NE(end->readText().find(proto::e2e::kActOffer), std::string::npos);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(end->readText(), R"({"t":"ping"})");
    ASSERT_FALSE(end->sendJSON(R"({"t":"pong"})"));
  }
  EXPECT_TRUE(isViewing());
  EXPECT_EQ(app->tasks(), 2u);  // the reader and the keep-alive
  test::endViewNow(*app);
  EXPECT_EQ(end->readSkippingPings(), kBye);
  EXPECT_TRUE(end->closedWithin());
}

}  // namespace
}  // namespace morvek::app
