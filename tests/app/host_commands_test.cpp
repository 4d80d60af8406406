// The host's settings commands: their checks and texts, what they store and
// save, what they tell the relay, and when they reconnect.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.hpp"
#include "app/text.hpp"
#include "proto/wire.hpp"

namespace morvek::test {
namespace {

constexpr const char* kBadPassword = "Password minimal 4 karakter, tanpa simbol aneh";
constexpr const char* kConnecting = "Menyambungkan ke server...";

app::config settingsOf(app::App& a) {
  return a.settings();
}

TEST(SetPassword, ChecksStoresAndSaves) {
  struct Case {
    std::string given;
    bool generate;
    std::string stored;  // "" for six fresh digits; "!" for a refusal
  };
  const std::vector<Case> cases{
      {"  kata  ", false, "kata"},
      {"abc", false, "!"},
      {" abc ", false, "!"},
      {std::string(65, 'x'), false, "!"},
      {std::string(64, 'x'), false, std::string(64, 'x')},
      {"\xC3\xA9\xC3\xA9", false, "\xC3\xA9\xC3\xA9"},  // two 2-byte characters
      {"ab\tcd", false, "!"},
      {"ab\x7f" "cd", false, "!"},
      {"kata sandi", false, "kata sandi"},
      {"diabaikan", true, ""},
      {"", false, ""},
      {" \t ", false, ""},
  };
  AppHome home;
  auto a = app::newApp(true);
  StateWatch watch(*a);
  // The host key stays through every change, "Password baru" included.
  const std::string key = settingsOf(*a).HostKey;
  ASSERT_TRUE(app::validHostKey(key));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const app::config before = settingsOf(*a);
    auto [stored, err] = a->setPassword(c.given, c.generate);
    if (c.stored == "!") {
      ASSERT_TRUE(err);
      EXPECT_EQ(*err, kBadPassword);
      EXPECT_EQ(settingsOf(*a), before);
      continue;
    }
    ASSERT_FALSE(err) << *err;
    if (c.stored.empty()) {
      EXPECT_TRUE(isDigits(stored, 6)) << stored;
    } else {
      EXPECT_EQ(stored, c.stored);
    }
    EXPECT_EQ(settingsOf(*a).Password, stored);
    EXPECT_EQ(settingsOf(*a).HostKey, key);
    auto file = readFile(home.file("config.json"));
    ASSERT_TRUE(file);
    EXPECT_EQ(app::decodeConfig(*file)->Password, stored);
    EXPECT_EQ(app::decodeConfig(*file)->HostKey, key);
    auto s = watch.next([&](const json::object& o) { return str(o, "password") == stored; });
    EXPECT_TRUE(s);
  }
}

TEST(SetPassword, ReachesTheRelayForTheNextViewer) {
  auto relay = localRelay(0, 3s);
  HostRig rig(relay->port());
  rig.start();
  ASSERT_TRUE(rig.watch->status("Online. Menunggu di-remote."));
  const std::string old = rig.password();
  ASSERT_FALSE(rig.app->setPassword("sandi-baru", false).second);
  ASSERT_TRUE(eventually([&] {
    Peer v(loopback(relay->port()));
    v.sendWire(conn(rig.id(), "sandi-baru"));
    const bool waiting = v.readWire().T == "wait";
    if (waiting) v.sendType("bye");
    return waiting;
  }));
  Peer v(loopback(relay->port()));
  ASSERT_FALSE(v.sendWire(conn(rig.id(), old)));
  auto w = v.readWire();
  EXPECT_EQ(w.T, "err");
  EXPECT_EQ(w.Msg, "Password salah");
}

TEST(KickViewer, WithoutARegisteredConnectionDoesNothing) {
  AppHome home;
  auto a = app::newApp(true);
  a->kickViewer();
  EXPECT_EQ(a->tasks(), 0u);
}

TEST(UpdateServer, ChecksInOrder) {
  struct Case {
    bool ephemeral;
    std::string host;
    std::int64_t port;
    bool runServer;
    const char* error;  // nullptr: accepted
  };
  const char* port = "Port harus antara 1 dan 65535";
  const char* second = "Jendela kedua tidak bisa menjadi server";
  const char* host = "Isi alamat server, misalnya 192.168.1.20";
  const std::vector<Case> cases{
      {false, "10.0.0.1", 0, false, port},
      {false, "", 65536, false, port},
      {true, "", 0, true, port},
      {false, "10.0.0.1", 65535, false, nullptr},
      {false, "10.0.0.1", 1, false, nullptr},
      {true, "10.0.0.1", 8756, true, second},
      {true, "10.0.0.1", 8756, false, nullptr},
      {false, "", 8756, false, host},
      {false, "   ", 8756, false, host},
      {false, "http://10.0.0.1", 8756, false, host},
      {false, "relay lan", 8756, false, host},
      {false, "a\\b", 8756, false, host},
      {false, "a\tb", 8756, false, host},
      {false, std::string(254, 'a'), 8756, false, host},
      {false, std::string(253, 'a'), 8756, false, nullptr},
      {false, " relay.example:9000 ", 8756, false, nullptr},
      {false, "", 8756, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.port) + (c.runServer ? " run" : "") +
                 (c.ephemeral ? " ephemeral" : ""));
    AppHome home;
    auto a = app::newApp(!c.ephemeral);
    const app::config before = settingsOf(*a);
    // The in-app relay, when it starts, gets a port of its own.
    const std::int64_t p = c.runServer && !c.error ? freePort() : c.port;
    const app::Error err = a->updateServer(c.host, p, c.runServer);
    if (c.error) {
      ASSERT_TRUE(err);
      EXPECT_EQ(*err, c.error);
      EXPECT_EQ(settingsOf(*a), before);
      continue;
    }
    ASSERT_FALSE(err) << *err;
    const app::config after = settingsOf(*a);
    const std::string trimmed(app::trimSpace(c.host));
    EXPECT_EQ(after.ServerHost, trimmed.empty() ? "127.0.0.1" : trimmed);
    EXPECT_EQ(after.ServerPort, p);
    EXPECT_EQ(after.RunServer, c.runServer);
    EXPECT_EQ(after.HostKey, before.HostKey);
    const auto s = a->snapshot();
    EXPECT_EQ(s.Status, kConnecting);
    EXPECT_FALSE(s.Online);
  }
}

// Saving the same settings again shows the status but neither restarts the
// in-app relay nor reconnects; a change does both.
TEST(UpdateServer, NothingChangedNeitherReconnectsNorTouchesTheRelay) {
  ScriptedRelay relay;
  HostRig rig(relay.port());
  const app::config cfg = settingsOf(*rig.app);
  rig.start();
  auto link = relay.acceptRegistered();
  ASSERT_TRUE(link);
  ASSERT_TRUE(rig.watch->status("Online. Menunggu di-remote."));

  ASSERT_FALSE(rig.app->updateServer(cfg.ServerHost, cfg.ServerPort, cfg.RunServer));
  auto s = rig.watch->status(kConnecting);
  ASSERT_TRUE(s);
  EXPECT_FALSE(flag(*s, "online"));
  EXPECT_FALSE(relay.accept(400ms));  // no new connection
  EXPECT_FALSE(rig.app->inAppRelay().port());  // a stored runServer started nothing
  ASSERT_FALSE(link->sendWire(proto::msgOf("clear")));
  ASSERT_TRUE(rig.watch->status("Online. Menunggu di-remote."));

  ASSERT_FALSE(rig.app->updateServer("relay.lain", cfg.ServerPort, false));
  EXPECT_TRUE(link->closedWithin(5s, RelayEnd::Between::anything));
  EXPECT_TRUE(relay.acceptRegistered());
  ASSERT_TRUE(rig.watch->status("Online. Menunggu di-remote."));
  auto saved = app::decodeConfig(readFile(rig.home.file("config.json")).value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ServerHost, "relay.lain");
  EXPECT_FALSE(saved->RunServer);
  EXPECT_EQ(saved->HostKey, cfg.HostKey);
}

// The relay chosen in the page: the host drops its connection, or the dial
// or answer it is waiting for, and dials the new relay at once; the setting
// is saved and shown; MORVEK_RELAY still wins for the run.
TEST(SetRelay, DialsTheNewRelayAtOnce) {
  ScriptedRelay first, silent, second;
  // Retry pauses and answer limits longer than any wait below: only the
  // change itself can make the host dial again in time.
  app::hostTimings slow = fastTimings();
  slow.retry = 60s;
  slow.answer = 60s;
  HostRig rig(first.port(), slow);
  const std::string key = settingsOf(*rig.app).HostKey;
  rig.start();
  auto link = first.acceptRegistered();
  ASSERT_TRUE(link);
  ASSERT_TRUE(rig.watch->status("Online. Menunggu di-remote."));

  // MORVEK_RELAY set: the setting is stored but the host reconnects to the
  // same relay.
  ASSERT_FALSE(rig.app->setRelay(second.addr()));
  EXPECT_TRUE(link->closedWithin(5s, RelayEnd::Between::anything));
  link = first.acceptRegistered();
  ASSERT_TRUE(link);
  EXPECT_EQ(settingsOf(*rig.app).Relay, second.addr());
  EXPECT_EQ(rig.app->dialAddr(), first.addr());

  {
    ScopedEnv unset("MORVEK_RELAY", std::nullopt);
    // Without it the setting is dialled: a relay that takes the connection
    // and never answers "reg"...
    ASSERT_FALSE(rig.app->setRelay(silent.addr()));
    auto hanging = silent.acceptReg();
    ASSERT_TRUE(hanging);
    // ... and, changed while the host waits for that answer, the next one.
    ASSERT_FALSE(rig.app->setRelay(" " + second.addr() + " "));
    auto s = rig.watch->next([&](const json::object& o) {
      return str(o, "relayAddr") == second.addr() && str(o, "status") == kConnecting;
    });
    ASSERT_TRUE(s);
    EXPECT_FALSE(flag(*s, "online"));
    EXPECT_EQ(str(*s, "relay"), second.addr());
    link = second.acceptRegistered();
    ASSERT_TRUE(link);
    EXPECT_TRUE(hanging->closedWithin(5s, RelayEnd::Between::anything));
    ASSERT_TRUE(rig.watch->next([&](const json::object& o) {
      return str(o, "relayAddr") == second.addr() && flag(o, "online");
    }));
    // The same relay again: no reconnection.
    ASSERT_FALSE(rig.app->setRelay(second.addr()));
    EXPECT_FALSE(second.accept(300ms));
  }
  auto saved = app::decodeConfig(readFile(rig.home.file("config.json")).value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Relay, second.addr());
  EXPECT_EQ(saved->HostKey, key);

  // Bad input changes nothing.
  const app::Error err = rig.app->setRelay("relay lan");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "Alamat relay tidak boleh berisi spasi.");
  EXPECT_EQ(settingsOf(*rig.app).Relay, second.addr());
}

}  // namespace
}  // namespace morvek::test
