// The host connection loop against the project's relay on 127.0.0.1, and
// against a scripted relay for the answers and failures the real one never
// produces. The page's view is the event stream.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.hpp"
#include "proto/wire.hpp"

namespace morvek::test {
namespace {

constexpr const char* kOnline = "Online. Menunggu di-remote.";
constexpr const char* kRetry = "Tidak terhubung ke server. Menyambung ulang...";
constexpr const char* kIDTaken = "ID bentrok, membuat ID baru...";

bool frameIs(const std::optional<proto::Message>& m, const std::vector<std::uint8_t>& jpeg) {
  return m && m->kind == proto::kKindFrame &&
         std::vector<std::uint8_t>(m->payload.begin(), m->payload.end()) == jpeg;
}

// Reads until a frame arrives; pings and other records are skipped.
std::optional<proto::Message> nextFrame(RelayEnd& l, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto m = l.read(std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now() + 1ms));
    if (!m) return std::nullopt;
    if (m->kind == proto::kKindFrame) return m;
  }
  return std::nullopt;
}

std::optional<proto::Message> nextFrame(Peer& p, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto m = p.read(std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now() + 1ms));
    if (!m) return std::nullopt;
    if (m->kind == proto::kKindFrame) return m;
  }
  return std::nullopt;
}

// A host registered with a scripted relay, its page showing it online.
struct ScriptedHost {
  ScriptedRelay relay;
  HostRig rig{relay.port()};
  std::unique_ptr<RelayEnd> link;

  ScriptedHost() {
    rig.start();
    link = relay.acceptRegistered();
  }
  bool online() { return link && rig.watch->status(kOnline); }

  // A request (from `name`, or nameless), shown and answered by the user.
  void ask(const std::string& name = {}) {
    auto w = proto::msgOf("ask");
    w.Name = name;
    ASSERT_FALSE(link->sendWire(w));
    ASSERT_TRUE(rig.watch->status((name.empty() ? "Seseorang" : name) + " meminta izin remote"));
  }
  void answer(bool allow) {
    ASSERT_TRUE(rig.app->host().answer(allow));
    const char* t = allow ? "allow" : "deny";
    ASSERT_EQ(link->readType(t).T, t);
  }
  // Asked, allowed, and the relay's "peer": controlled.
  void control() {
    ask();
    answer(true);
    ASSERT_FALSE(link->sendWire(proto::msgOf("peer")));
    ASSERT_TRUE(rig.watch->status("Sedang dikontrol oleh seseorang"));
  }
};

TEST(HostLoop, RegistersWithTheRelayAndShowsOnline) {
  auto relay = localRelay();
  HostRig rig(relay->port());
  rig.start();
  auto s = rig.watch->status(kOnline);
  ASSERT_TRUE(s);
  EXPECT_TRUE(flag(*s, "online"));
  EXPECT_FALSE(flag(*s, "controlled"));
  EXPECT_EQ(str(*s, "id"), rig.id());

  // The relay knows the host under its ID and password.
  Peer viewer(loopback(relay->port()));
  ASSERT_FALSE(viewer.sendWire(conn(rig.id(), rig.password(), "Budi")));
  EXPECT_EQ(viewer.readWire().T, "wait");
}

// The whole life of a control through the real relay: a request, allowed;
// frames and input; the viewer leaving; a request denied; a control ended by
// the host. The host connection stays up throughout.
TEST(HostLoop, RequestsControlAndItsEndThroughTheRelay) {
  // Short approval timers, so that the relay's tasks can be counted back to
  // none at the end.
  auto relay = localRelay(0, 3s);
  HostRig rig(relay->port());
  rig.screen->setJPEG({0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9});
  rig.start();
  ASSERT_TRUE(rig.watch->status(kOnline));

  {
    Peer viewer(loopback(relay->port()));
    ASSERT_FALSE(viewer.sendWire(conn(rig.id(), rig.password(), "Budi")));
    ASSERT_EQ(viewer.readWire().T, "wait");
    auto asked = rig.watch->status("Budi meminta izin remote");
    ASSERT_TRUE(asked);
    EXPECT_TRUE(flag(*asked, "asking"));
    EXPECT_EQ(str(*asked, "asker"), "Budi");

    ASSERT_TRUE(rig.app->host().answer(true));
    auto ok = viewer.readWire();
    EXPECT_EQ(ok.T, "ok");
    auto ctl = rig.watch->status("Sedang dikontrol oleh Budi");
    ASSERT_TRUE(ctl);
    EXPECT_TRUE(flag(*ctl, "controlled"));
    EXPECT_FALSE(flag(*ctl, "asking"));
    EXPECT_EQ(str(*ctl, "controller"), "Budi");
    EXPECT_EQ(str(*ctl, "asker"), "");

    // This viewer offers no encryption: nothing is shared until the user
    // goes on in clear.
    ASSERT_TRUE(goOnInClear(rig));
    EXPECT_TRUE(frameIs(nextFrame(viewer), {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9}));
    ASSERT_FALSE(viewer.sendWire(inputMove(0.25, 0.75)));
    ASSERT_TRUE(rig.screen->waitInputs(1, 5s));
    EXPECT_EQ(rig.screen->inputs()[0], inputMove(0.25, 0.75));

    ASSERT_FALSE(viewer.sendType("bye"));
    auto idle = rig.watch->status(kOnline);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(flag(*idle, "controlled"));
    EXPECT_EQ(str(*idle, "controller"), "");
  }
  // The capture loop has stopped.
  ASSERT_TRUE(eventually([&] { return rig.app->tasks() == 2; }))  // loop and keep-alive
      << rig.app->tasks();
  const int captures = rig.screen->captures.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.screen->captures.load(), captures);

  {
    Peer viewer(loopback(relay->port()));
    ASSERT_FALSE(viewer.sendWire(conn(rig.id(), rig.password(), "Sari")));
    ASSERT_EQ(viewer.readWire().T, "wait");
    ASSERT_TRUE(rig.watch->status("Sari meminta izin remote"));
    ASSERT_TRUE(rig.app->host().answer(false));
    auto refused = viewer.readWire();
    EXPECT_EQ(refused.T, "err");
    EXPECT_EQ(refused.Msg, "Ditolak oleh client");
    auto idle = rig.watch->status(kOnline);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(flag(*idle, "asking"));
  }
  {
    Peer viewer(loopback(relay->port()));
    ASSERT_FALSE(viewer.sendWire(conn(rig.id(), rig.password(), "Sari")));
    ASSERT_EQ(viewer.readWire().T, "wait");
    ASSERT_TRUE(rig.watch->status("Sari meminta izin remote"));
    ASSERT_TRUE(rig.app->host().answer(true));
    ASSERT_TRUE(rig.watch->status("Sedang dikontrol oleh Sari"));
    rig.app->kickViewer();
    bool sawBye = false;
    for (int i = 0; i < 50 && !sawBye; ++i) {
      auto w = viewer.readWire();
      if (w.T == "<none>") break;
      sawBye = w.T == "bye";
    }
    EXPECT_TRUE(sawBye);
    ASSERT_TRUE(rig.watch->status(kOnline));
  }
  for (const auto& s : rig.watch->statuses()) EXPECT_NE(s, kRetry);
  EXPECT_TRUE(rig.stop());
  EXPECT_TRUE(eventually([&] { return relay->activeTasks() == 0; })) << relay->activeTasks();
}

TEST(HostLoop, TakenIDIsReplacedSavedAndRegistered) {
  auto relay = localRelay();
  HostRig rig(relay->port());
  const std::string oldID = rig.id();
  const std::string key = rig.app->settings().HostKey;
  Peer other(loopback(relay->port()));
  ASSERT_TRUE(registerHost(other, oldID, "lain-lain"));

  rig.start();
  ASSERT_TRUE(rig.watch->status(kIDTaken));
  auto online = rig.watch->status(kOnline);
  ASSERT_TRUE(online);
  const std::string newID = rig.id();
  EXPECT_NE(newID, oldID);
  EXPECT_TRUE(isDigits(newID, 9));
  EXPECT_EQ(str(*online, "id"), newID);
  auto saved = readFile(rig.home.file("config.json"));
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"" + newID + "\""), std::string::npos) << *saved;
  // The new ID is bound with the same host key.
  EXPECT_EQ(app::decodeConfig(*saved)->HostKey, key);
  EXPECT_EQ(rig.app->settings().HostKey, key);

  Peer viewer(loopback(relay->port()));
  ASSERT_FALSE(viewer.sendWire(conn(newID, rig.password())));
  EXPECT_EQ(viewer.readWire().T, "wait");
}

TEST(HostLoop, RetriesUntilTheRelayComesUp) {
  const unsigned short port = freePort();
  HostRig rig(port);
  rig.start();
  auto down = rig.watch->status(kRetry);
  ASSERT_TRUE(down);
  EXPECT_FALSE(flag(*down, "online"));
  ASSERT_TRUE(rig.watch->status(kRetry));  // and again, 2 s (here less) later

  auto relay = localRelay(port);
  auto up = rig.watch->status(kOnline);
  ASSERT_TRUE(up);
  EXPECT_TRUE(flag(*up, "online"));
}

// Every answer to "reg" other than "ok" ends the attempt with the retry
// status; only "id-taken" changes the ID. Each "reg" carries the same host
// key, the one after the new ID too.
TEST(HostLoop, RegistrationAnswersOtherThanOkRetry) {
  struct Case {
    const char* what;
    std::function<void(RelayEnd&)> answer;
    bool newID;
  };
  auto idTaken = proto::errOf("id-taken");
  const std::vector<Case> cases{
      {"refusal", [](RelayEnd& l) { l.sendWire(proto::errOf("ID atau password tidak valid")); }, false},
      {"wait", [](RelayEnd& l) { l.sendWire(proto::msgOf("wait")); }, false},
      {"kind 2", [](RelayEnd& l) { l.send(proto::kKindFrame, proto::bytes("\xFF\xD8")); }, false},
      {"kind 1 garbage", [](RelayEnd& l) { l.send(proto::kKindJSON, proto::bytes("{nope")); }, false},
      {"ok without t", [](RelayEnd& l) { l.send(proto::kKindJSON, proto::bytes(R"({"role":"host"})")); }, false},
      {"oversized",
       [](RelayEnd& l) {
         const std::uint8_t h[] = {1, 0x00, 0x80, 0x00, 0x01};
         l.sendRaw(h);
       },
       false},
      {"close", [](RelayEnd& l) { l.close(); }, false},
      {"half a message",
       [](RelayEnd& l) {
         const std::uint8_t h[] = {1, 0, 0, 0, 20, '{'};
         l.sendRaw(h);
       },
       false},
      {"id-taken", [idTaken](RelayEnd& l) { l.sendWire(idTaken); }, true},
  };
  ScriptedRelay relay;
  HostRig rig(relay.port());
  const std::string key = rig.app->settings().HostKey;
  ASSERT_TRUE(app::validHostKey(key));
  rig.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = rig.id();
    proto::wire reg;
    auto link = relay.acceptReg(&reg);
    ASSERT_TRUE(link);
    EXPECT_EQ(reg.ID, before);
    EXPECT_EQ(reg.Key, key);
    c.answer(*link);
    ASSERT_TRUE(rig.watch->status(c.newID ? kIDTaken : kRetry));
    EXPECT_EQ(rig.id() != before, c.newID);
    EXPECT_TRUE(link->closedWithin(3s, RelayEnd::Between::anything));
  }
  proto::wire reg;
  auto last = relay.acceptReg(&reg);
  ASSERT_TRUE(last);
  EXPECT_EQ(reg.ID, rig.id());
  EXPECT_EQ(reg.Key, key);
  auto ok = proto::msgOf("ok");
  ok.Role = "host";
  ASSERT_FALSE(last->sendWire(ok));
  EXPECT_TRUE(rig.watch->status(kOnline));
}

TEST(HostLoop, RelayThatNeverAnswersIsLeftAfterTheDeadline) {
  ScriptedRelay relay;
  auto times = fastTimings();
  times.answer = 700ms;
  HostRig rig(relay.port(), times);
  rig.start();
  auto link = relay.acceptReg();
  ASSERT_TRUE(link);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(link->closedWithin(10s, RelayEnd::Between::anything));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
  EXPECT_TRUE(rig.watch->status(kRetry));
  EXPECT_TRUE(relay.acceptReg());
}

TEST(HostLoop, ScriptedSessionNamesInputAndLostConnection) {
  ScriptedRelay relay;
  HostRig rig(relay.port());
  rig.start();
  auto link = relay.acceptRegistered();
  ASSERT_TRUE(link);
  ASSERT_TRUE(rig.watch->status(kOnline));

  // Input before any control is dropped; the first one applied is the one
  // sent after "peer".
  ASSERT_FALSE(link->sendWire(inputMove(0.1, 0.1)));
  auto ask = proto::msgOf("ask");
  ASSERT_FALSE(link->sendWire(ask));
  auto asked = rig.watch->status("Seseorang meminta izin remote");
  ASSERT_TRUE(asked);
  EXPECT_EQ(str(*asked, "asker"), "Seseorang");
  ASSERT_FALSE(link->sendWire(inputMove(0.2, 0.2)));
  ASSERT_TRUE(rig.app->host().answer(true));
  EXPECT_EQ(link->readType("allow").T, "allow");
  ASSERT_FALSE(link->sendWire(proto::msgOf("peer")));
  auto ctl = rig.watch->status("Sedang dikontrol oleh seseorang");
  ASSERT_TRUE(ctl);
  EXPECT_EQ(str(*ctl, "controller"), "seseorang");
  // This viewer offers no encryption: the first frame comes once the
  // offer's wait is over and the user chose to go on in clear, and from then
  // on its input is carried out.
  ASSERT_TRUE(goOnInClear(rig));
  EXPECT_TRUE(nextFrame(*link));
  ASSERT_FALSE(link->sendWire(inputMove(0.3, 0.3)));
  ASSERT_TRUE(rig.screen->waitInputs(1, 5s));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(rig.screen->inputs().size(), 1u);
  EXPECT_EQ(rig.screen->inputs()[0], inputMove(0.3, 0.3));

  // "bye" ends the control, not the connection; input is dropped again.
  ASSERT_FALSE(link->sendWire(proto::msgOf("bye")));
  ASSERT_TRUE(rig.watch->status(kOnline));
  ASSERT_FALSE(link->sendWire(inputMove(0.4, 0.4)));

  // A request waiting when the connection is lost stays on the page.
  auto ask2 = proto::msgOf("ask");
  ask2.Name = "Dewi";
  ASSERT_FALSE(link->sendWire(ask2));
  ASSERT_TRUE(rig.watch->status("Dewi meminta izin remote"));
  link->close();
  auto lost = rig.watch->status(kRetry);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(flag(*lost, "asking"));
  EXPECT_EQ(str(*lost, "asker"), "Dewi");
  EXPECT_FALSE(flag(*lost, "online"));
  EXPECT_EQ(rig.screen->inputs().size(), 1u);

  // The next connection's "clear" resets it.
  auto next = relay.acceptRegistered();
  ASSERT_TRUE(next);
  ASSERT_TRUE(rig.watch->status(kOnline));
  ASSERT_FALSE(next->sendWire(proto::msgOf("clear")));
  auto cleared = rig.watch->next([](const json::object& s) { return !flag(s, "asking"); });
  ASSERT_TRUE(cleared);
  EXPECT_EQ(str(*cleared, "asker"), "");
}

// Control starts only through a request its user allowed: a "peer" from a
// relay (or anyone on the path to it) that no such request led to gets a
// "kick", no frame, and no input applied.
TEST(HostLoop, PeerWithoutAnAllowedRequestIsKicked) {
  enum class step { ask, allow, deny, clear, peer, bye };
  struct scenario {
    const char* what;
    std::vector<step> before;  // the steps before the refused "peer"
  };
  const scenario scenarios[] = {
      {"no request at all", {}},
      {"a request nobody answered", {step::ask}},
      {"a request denied", {step::ask, step::deny}},
      {"allowed, then a new request", {step::ask, step::allow, step::ask}},
      {"allowed, then cleared", {step::ask, step::allow, step::clear}},
      {"an allow spent by its own peer", {step::ask, step::allow, step::peer, step::bye}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.what);
    ScriptedHost h;
    ASSERT_TRUE(h.online());
    for (const step st : sc.before) {
      switch (st) {
        case step::ask: h.ask(); break;
        case step::allow: h.answer(true); break;
        case step::deny: h.answer(false); break;
        case step::clear:
        case step::bye:
          ASSERT_FALSE(h.link->sendWire(proto::msgOf(st == step::clear ? "clear" : "bye")));
          ASSERT_TRUE(h.rig.watch->status(kOnline));
          break;
        case step::peer:
          ASSERT_FALSE(h.link->sendWire(proto::msgOf("peer")));
          ASSERT_TRUE(h.rig.watch->status("Sedang dikontrol oleh seseorang"));
          ASSERT_TRUE(goOnInClear(h.rig));
          ASSERT_TRUE(nextFrame(*h.link));
          break;
      }
    }
    const int captures = h.rig.screen->captures.load();
    ASSERT_FALSE(h.link->sendWire(proto::msgOf("peer")));
    ASSERT_FALSE(h.link->sendWire(inputMove(0.5, 0.5)));
    EXPECT_EQ(h.link->readType("kick").T, "kick");
    EXPECT_FALSE(nextFrame(*h.link, 400ms));
    EXPECT_EQ(h.rig.screen->captures.load(), captures);
    EXPECT_TRUE(h.rig.screen->inputs().empty());
    EXPECT_FALSE(h.rig.app->snapshot().Controlled);
  }
}

// Izinkan and Tolak act only on a request that is shown.
TEST(HostLoop, AnswersNeedARequestShown) {
  ScriptedHost h;
  ASSERT_TRUE(h.online());
  EXPECT_FALSE(h.rig.app->host().answer(true));
  EXPECT_FALSE(h.rig.app->host().answer(false));
  h.ask("Budi");
  ASSERT_FALSE(h.link->sendWire(proto::msgOf("clear")));
  ASSERT_TRUE(h.rig.watch->status(kOnline));
  EXPECT_FALSE(h.rig.app->host().answer(true));
  // Nothing but pings went to the relay.
  EXPECT_EQ(h.link->readType("allow", 300ms).T, "<none>");
}

// A name is shown as its sender typed it, never as layout: direction
// overrides and invisible characters are dropped, whatever the relay let
// through.
TEST(HostLoop, NamesLoseLayoutCharacters) {
  ScriptedHost h;
  ASSERT_TRUE(h.online());
  const struct {
    const char* type;
    std::string sent, field, shown, status;
  } records[] = {
      {"ask", "Bu\u202Edi\u200B", "asker", "Budi", "Budi meminta izin remote"},
      {"peer", "\u2067Sari\u2069", "controller", "Sari", "Sedang dikontrol oleh Sari"},
      // Names of which nothing shows are no names.
      {"ask", "\u3164 \u2800", "asker", "Seseorang", "Seseorang meminta izin remote"},
      {"peer", "\u115F\u0301\u0301", "controller", "seseorang", "Sedang dikontrol oleh seseorang"},
  };
  for (const auto& r : records) {
    SCOPED_TRACE(r.type);
    if (r.field == "controller") h.answer(true);
    auto w = proto::msgOf(r.type);
    w.Name = r.sent;
    ASSERT_FALSE(h.link->sendWire(w));
    auto state = h.rig.watch->status(r.status);
    ASSERT_TRUE(state);
    EXPECT_EQ(str(*state, r.field.c_str()), r.shown);
  }
}

// Keys and buttons the viewer held are let go whenever control ends, and
// before a new control starts.
TEST(HostLoop, HeldInputIsReleasedWhenControlEnds) {
  ScriptedHost h;
  ASSERT_TRUE(h.online());
  auto& releases = h.rig.screen->releases;
  h.control();  // released once before it starts
  EXPECT_TRUE(eventually([&] { return releases.load() == 1; }));
  for (const char* end : {"bye", "clear"}) {
    SCOPED_TRACE(end);
    const int before = releases.load();
    ASSERT_FALSE(h.link->sendWire(proto::msgOf(end)));
    ASSERT_TRUE(h.rig.watch->status(kOnline));
    EXPECT_TRUE(eventually([&] { return releases.load() == before + 1; }));
    h.control();
  }
  // The connection lost while controlled.
  const int before = releases.load();
  h.link->close();
  ASSERT_TRUE(h.rig.watch->status(kRetry));
  EXPECT_TRUE(eventually([&] { return releases.load() == before + 1; }));
}

TEST(HostLoop, SecondPeerReplacesTheCaptureLoop) {
  ScriptedHost h;
  ASSERT_TRUE(h.online());
  auto& rig = h.rig;
  auto& link = h.link;
  h.control();
  h.control();
  ASSERT_TRUE(goOnInClear(rig));
  ASSERT_TRUE(nextFrame(*link));
  // Loop, keep-alive, one capture loop with the ticker that stands in for
  // the stand-in screen's change reports, and at most its capture task.
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(rig.app->tasks(), 5u);
  // One loop's pace: at most one frame per period (two loops would give
  // twice as many).
  int frames = 0;
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < end) {
    auto m = link->read(100ms);
    if (m && m->kind == proto::kKindFrame) ++frames;
  }
  EXPECT_LE(frames, 13);
  EXPECT_GE(frames, 3);
  ASSERT_FALSE(link->sendWire(proto::msgOf("clear")));
  ASSERT_TRUE(rig.watch->status(kOnline));
  EXPECT_TRUE(eventually([&] { return rig.app->tasks() == 2; })) << rig.app->tasks();
}

TEST(HostLoop, PasswordChangedDuringRegistrationFollowsTheOk) {
  ScriptedRelay relay;
  HostRig rig(relay.port());
  const std::string before = rig.password();
  const std::string key = rig.app->settings().HostKey;
  rig.start();
  proto::wire reg;
  auto link = relay.acceptReg(&reg);
  ASSERT_TRUE(link);
  EXPECT_EQ(reg.Pw, before);
  EXPECT_EQ(reg.Key, key);
  // No registered connection yet: the change is stored and nothing is sent.
  auto [stored, err] = rig.app->setPassword("baru-rahasia", false);
  ASSERT_FALSE(err);
  auto ok = proto::msgOf("ok");
  ok.Role = "host";
  ASSERT_FALSE(link->sendWire(ok));
  auto pw = link->readWire();
  EXPECT_EQ(pw.T, "pw");
  EXPECT_EQ(pw.Pw, "baru-rahasia");
  ASSERT_TRUE(rig.watch->status(kOnline));

  // Registered: a change goes out at once.
  ASSERT_FALSE(rig.app->setPassword("lagi-baru", false).second);
  auto pw2 = link->readType("pw");
  EXPECT_EQ(pw2.Pw, "lagi-baru");

  // "Password baru", then a new connection: its "reg" has the new password
  // and still the same host key.
  const auto [fresh, freshErr] = rig.app->setPassword("", true);
  ASSERT_FALSE(freshErr);
  EXPECT_EQ(link->readType("pw").Pw, fresh);
  link->close();
  proto::wire again;
  auto next = relay.acceptReg(&again);
  ASSERT_TRUE(next);
  EXPECT_EQ(again.Pw, fresh);
  EXPECT_EQ(again.Key, key);
}

TEST(HostLoop, KeepAlivePingsOnceRegistered) {
  ScriptedRelay relay;
  auto times = fastTimings();
  times.keepAlive = 100ms;
  HostRig rig(relay.port(), times);
  rig.start();
  auto link = relay.acceptRegistered();
  ASSERT_TRUE(link);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(link->readWire(2s).T, "ping");
}

TEST(HostLoop, CloseHostReconnects) {
  auto relay = localRelay();
  HostRig rig(relay->port());
  rig.start();
  ASSERT_TRUE(rig.watch->status(kOnline));
  rig.app->host().close();
  ASSERT_TRUE(rig.watch->status(kRetry));
  ASSERT_TRUE(rig.watch->status(kOnline));
  // sendHost between connections, or before the "ok", sends nothing and
  // reports nothing.
  rig.app->host().close();
  rig.app->host().send(proto::mustJSON(proto::msgOf("kick")));
  ASSERT_TRUE(rig.watch->status(kOnline));
}

// Shutdown ends the host at once wherever it waits: for the relay's answer,
// reading a registered connection, controlled with a capture running, or in
// the pause between connections. The status is left as it was.
TEST(HostLoop, ShutdownEndsTheLoopWhereverItWaits) {
  enum class Where { answer, registered, controlled, pause };
  for (Where where : {Where::answer, Where::registered, Where::controlled, Where::pause}) {
    SCOPED_TRACE(static_cast<int>(where));
    ScriptedRelay relay;
    auto times = fastTimings();
    times.answer = 60s;
    times.retry = 60s;
    HostRig rig(relay.port(), times);
    rig.screen->delayMs = 200;
    rig.start();
    auto link = relay.acceptReg();
    ASSERT_TRUE(link);
    std::string statusBefore = "Menyambungkan ke server...";
    if (where != Where::answer) {
      if (where == Where::pause) {
        link->close();
        ASSERT_TRUE(rig.watch->status(kRetry));
        statusBefore = kRetry;
      } else {
        auto ok = proto::msgOf("ok");
        ok.Role = "host";
        ASSERT_FALSE(link->sendWire(ok));
        ASSERT_TRUE(rig.watch->status(kOnline));
        statusBefore = kOnline;
        if (where == Where::controlled) {
          ASSERT_FALSE(link->sendWire(proto::msgOf("ask")));
          ASSERT_TRUE(rig.watch->status("Seseorang meminta izin remote"));
          ASSERT_TRUE(rig.app->host().answer(true));
          ASSERT_EQ(link->readType("allow").T, "allow");
          ASSERT_FALSE(link->sendWire(proto::msgOf("peer")));
          ASSERT_TRUE(rig.watch->status("Sedang dikontrol oleh seseorang"));
          statusBefore = "Sedang dikontrol oleh seseorang";
          ASSERT_TRUE(goOnInClear(rig));
          ASSERT_TRUE(eventually([&] { return rig.screen->captures.load() > 0; }));
        }
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    if (where != Where::pause) {
      EXPECT_TRUE(link->closedWithin(5s, RelayEnd::Between::anything));
    }
    EXPECT_EQ(rig.app->snapshot().Status, statusBefore);
    EXPECT_FALSE(rig.app->host().registered());
  }
}

// Whatever the relay sends after registration, the host ignores what it does
// not expect, drops the connection on what breaks the stream, registers
// again, and ends with no task, connection or capture loop left over.
TEST(HostLoop, SurvivesBadInputFromTheRelay) {
  ScriptedRelay relay;
  HostRig rig(relay.port());
  rig.start();
  auto link = relay.acceptRegistered();
  ASSERT_TRUE(link);
  ASSERT_TRUE(rig.watch->status(kOnline));

  // Ignored: the connection stays.
  ASSERT_FALSE(link->send(proto::kKindJSON, proto::bytes("")));
  ASSERT_FALSE(link->send(proto::kKindJSON, proto::bytes("[1,2]")));
  ASSERT_FALSE(link->send(proto::kKindJSON, proto::bytes("\xff\xfe garbage")));
  ASSERT_FALSE(link->send(proto::kKindJSON, proto::bytes(R"({"t":"input","x":"kiri"})")));
  ASSERT_FALSE(link->send(proto::kKindJSON, proto::bytes(R"({"t":"peer","name":5})")));
  ASSERT_FALSE(link->send(proto::kKindFrame, proto::bytes("\xFF\xD8\xFF\xD9")));
  ASSERT_FALSE(link->send(7, proto::bytes("tujuh")));
  for (const char* t : {"ok", "err", "wait", "reg", "pong", "allow", "", "ASK"}) {
    ASSERT_FALSE(link->sendWire(proto::msgOf(t)));
  }
  ASSERT_FALSE(link->send(proto::kKindJSON, std::vector<std::uint8_t>(1 << 20, 'x')));
  // Still the same connection, still serving: a request reaches the page.
  auto ask = proto::msgOf("ask");
  ask.Name = "Masih";
  ASSERT_FALSE(link->sendWire(ask));
  ASSERT_TRUE(rig.watch->status("Masih meminta izin remote"));

  // Ends the connection: an oversized length, while controlled.
  ASSERT_TRUE(rig.app->host().answer(true));
  ASSERT_EQ(link->readType("allow").T, "allow");
  ASSERT_FALSE(link->sendWire(proto::msgOf("peer")));
  ASSERT_TRUE(goOnInClear(rig));
  ASSERT_TRUE(nextFrame(*link));
  const std::uint8_t tooBig[] = {2, 0x00, 0x80, 0x00, 0x01};
  ASSERT_FALSE(link->sendRaw(tooBig));
  ASSERT_TRUE(rig.watch->status(kRetry));
  EXPECT_TRUE(link->closedWithin(5s, RelayEnd::Between::anything));

  // A close in the middle of a message.
  link = relay.acceptRegistered();
  ASSERT_TRUE(link);
  const std::uint8_t half[] = {1, 0, 0, 0, 30, '{', '"'};
  ASSERT_FALSE(link->sendRaw(half));
  link->close();
  ASSERT_TRUE(rig.watch->status(kRetry));

  // A stalled relay: half a message and then nothing. The host keeps the
  // connection (there is no read deadline once registered).
  link = relay.acceptRegistered();
  ASSERT_TRUE(link);
  ASSERT_TRUE(rig.watch->status(kOnline));
  ASSERT_FALSE(link->sendRaw(half));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(rig.app->snapshot().Online);
  EXPECT_TRUE(eventually([&] { return rig.app->tasks() == 2; })) << rig.app->tasks();
  ASSERT_TRUE(rig.stop());
  EXPECT_TRUE(link->closedWithin(5s, RelayEnd::Between::anything));
  EXPECT_EQ(rig.app->tasks(), 0u);
}

}  // namespace
}  // namespace morvek::test
