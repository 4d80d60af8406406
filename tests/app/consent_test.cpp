// The host's user decides, whatever the relay does: Putuskan and a key that
// does not match its offer end the control here at once, an offer whose key
// never comes ends it after its deadline, and a control without an offer of
// encryption shares nothing until its user chooses to go on in clear. The
// relay is played by the test and passes on only what the test sends, so a
// relay that swallows the "kick" or the viewer's offer is the default here.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "host_support.hpp"
#include "proto/e2e.hpp"
#include "proto/messages.hpp"
#include "proto/wire.hpp"
#include "support/eventually.hpp"
#include "support/scripted_relay.hpp"

namespace morvek::test {
namespace {

namespace e2e = proto::e2e;
using clock = std::chrono::steady_clock;

constexpr const char* kOnline = "Online. Menunggu di-remote.";

proto::wire inputKey(std::int64_t vk, bool down) {
  proto::wire w = proto::msgOf("input");
  w.A = "key";
  w.Vk = vk;
  w.Down = down;
  return w;
}

// The viewer's side of the exchange, played over the relay's end of the
// host connection.
struct SealedViewer {
  e2e::KeyPair mine = e2e::newKeyPair();
  std::optional<e2e::SessionKeys> keys;
  std::optional<e2e::Sealer> sealer;

  bool offer(RelayEnd& link) { return !link.sendJSON(e2e::offerRecord(e2e::commitment(mine.pk))); }
  // Reads the host's hello; true when it came and gave keys.
  bool readHello(RelayEnd& link, const std::string& hostID) {
    auto hello = link.read();
    while (hello && hello->kind != proto::kKindFrame) hello = link.read();
    if (!hello) return false;
    const auto hostPk = e2e::readHello(hello->payload);
    if (!hostPk) return false;
    keys = e2e::viewerKeys(mine, *hostPk, hostID);
    if (!keys) return false;
    sealer.emplace(keys->send);
    return true;
  }
  bool sendKey(RelayEnd& link) { return !link.sendJSON(e2e::keyRecord(mine.pk)); }
  bool sendInput(RelayEnd& link, const proto::wire& event) {
    const std::string text = proto::mustJSON(proto::records::input(event));
    return !link.sendJSON(e2e::sealedRecord(sealer->seal(e2e::kInnerRecord, proto::bytes(text))));
  }
};

class Consent : public ::testing::Test {
 protected:
  void start(app::hostTimings times = fastTimings()) {
    rig = std::make_unique<HostRig>(relay.port(), times);
    rig->start();
    link = relay.acceptRegistered();
    ASSERT_TRUE(link);
    ASSERT_TRUE(rig->watch->status(kOnline));
  }

  // Asked, allowed, and the relay's "peer": controlled.
  void control() {
    ASSERT_FALSE(link->sendWire(proto::msgOf("ask")));
    ASSERT_TRUE(rig->watch->status("Seseorang meminta izin remote"));
    ASSERT_TRUE(rig->app->host().answer(true));
    ASSERT_EQ(link->readType("allow").T, "allow");
    ASSERT_FALSE(link->sendWire(proto::msgOf("peer")));
    ASSERT_TRUE(rig->watch->status("Sedang dikontrol oleh seseorang"));
  }

  // Sealed end to end with `v`: the first sealed frame has come.
  void seal(SealedViewer& v) {
    ASSERT_TRUE(v.offer(*link));
    ASSERT_TRUE(v.readHello(*link, rig->id()));
    ASSERT_TRUE(v.sendKey(*link));
    ASSERT_TRUE(nextFrame());
    ASSERT_TRUE(eventually([&] { return rig->app->snapshot().ControlEnc == "e2e"; }, 5s));
  }

  // The next frame on the relay's end; none within `limit`.
  std::optional<proto::Message> nextFrame(std::chrono::milliseconds limit = 5s) {
    const auto end = clock::now() + limit;
    while (clock::now() < end) {
      auto m = link->read(std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now() + 1ms));
      if (!m) return std::nullopt;
      if (m->kind == proto::kKindFrame) return m;
    }
    return std::nullopt;
  }

  // Reads up to the "kick": true when it came, with no frame after it for
  // `quiet`.
  bool kickedAndQuiet(std::chrono::milliseconds quiet = 500ms) {
    for (;;) {
      auto m = link->read(5s);
      if (!m) return false;
      if (m->kind == proto::kKindJSON && proto::asText(m->payload).find("\"kick\"") != std::string_view::npos) break;
    }
    return !nextFrame(quiet);
  }

  bool waitPlainChoice() {
    return rig->watch->next([](const json::object& s) { return flag(s, "plainChoice"); }).has_value();
  }

  ScriptedRelay relay;
  std::unique_ptr<HostRig> rig;
  std::unique_ptr<RelayEnd> link;
};

// Putuskan on the host, with a relay that never passes the "kick" on: the
// page leaves the control at once, no frame follows the "kick", input the
// relay still brings is not carried out, and held keys are released.
TEST_F(Consent, PutuskanEndsTheControlHereWhateverTheRelayDoes) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(control());
    SealedViewer v;
    if (sealed) {
      ASSERT_NO_FATAL_FAILURE(seal(v));
      ASSERT_TRUE(v.sendInput(*link, inputKey(65, true)));
    } else {
      ASSERT_TRUE(waitPlainChoice());
      ASSERT_TRUE(rig->app->host().choosePlain());
      ASSERT_TRUE(nextFrame());
      ASSERT_FALSE(link->sendWire(proto::records::input(inputKey(65, true))));
    }
    ASSERT_TRUE(rig->screen->waitInputs(1, 5s));
    const int releases = rig->screen->releases.load();

    rig->app->kickViewer();
    const auto now = rig->app->snapshot();
    EXPECT_FALSE(now.Controlled);
    EXPECT_EQ(now.Status, kOnline);
    EXPECT_EQ(now.ControlEnc, "");
    EXPECT_TRUE(kickedAndQuiet());

    if (sealed) {
      ASSERT_TRUE(v.sendInput(*link, inputMove(0.9, 0.9)));
    } else {
      ASSERT_FALSE(link->sendWire(proto::records::input(inputMove(0.9, 0.9))));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rig->screen->inputs().size(), 1u);
    EXPECT_GT(rig->screen->releases.load(), releases);
    EXPECT_FALSE(rig->app->snapshot().Controlled);
    link.reset();
    rig.reset();
  }
}

// A key that is not the one the viewer committed to ends the control here:
// the relay is asked to drop the viewer, the page leaves the control and
// says why, and nothing is shown or carried out.
TEST_F(Consent, AKeyThatDoesNotMatchItsOfferEndsTheControlWithAMessage) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(control());
  SealedViewer v;
  ASSERT_TRUE(v.offer(*link));
  ASSERT_TRUE(v.readHello(*link, rig->id()));
  const auto other = e2e::newKeyPair();
  ASSERT_FALSE(link->sendJSON(e2e::keyRecord(other.pk)));
  EXPECT_TRUE(kickedAndQuiet());
  EXPECT_TRUE(rig->watch->toast(std::string(app::kControlKeyMismatch)));
  EXPECT_FALSE(rig->app->snapshot().Controlled);
  EXPECT_EQ(rig->app->snapshot().Status, kOnline);
  EXPECT_EQ(rig->screen->captures.load(), 0);
}

// An offer whose key never comes: the control ends once the key's deadline
// has passed, with a message; the host is not left "controlled" for ever.
TEST_F(Consent, AnOfferWithoutItsKeyEndsTheControlAtTheDeadline) {
  auto times = fastTimings();
  times.keyWait = 400ms;
  ASSERT_NO_FATAL_FAILURE(start(times));
  ASSERT_NO_FATAL_FAILURE(control());
  SealedViewer v;
  ASSERT_TRUE(v.offer(*link));
  ASSERT_TRUE(v.readHello(*link, rig->id()));
  const auto offered = clock::now();
  EXPECT_TRUE(kickedAndQuiet());
  EXPECT_GE(clock::now() - offered, 350ms);
  EXPECT_TRUE(rig->watch->toast(std::string(app::kControlKeyLate)));
  EXPECT_FALSE(rig->app->snapshot().Controlled);
  EXPECT_EQ(rig->screen->captures.load(), 0);
  // A key that comes after the end changes nothing.
  ASSERT_TRUE(v.sendKey(*link));
  EXPECT_FALSE(nextFrame(400ms));
}

// No offer within the wait (a viewer that does not know encryption, or a
// relay that withholds the offer): no frame and no input until this
// computer's user chooses. The input that came meanwhile, from the very
// first event after "ok", is carried out in its order once the user goes on
// in clear.
TEST_F(Consent, WithoutAnOfferNothingIsSharedUntilTheUserChoosesPlain) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(control());
  const std::vector<proto::wire> early = {inputMove(0.1, 0.1), inputMove(0.2, 0.2), inputKey(65, true),
                                          inputKey(65, false)};
  for (const auto& ev : early) ASSERT_FALSE(link->sendWire(proto::records::input(ev)));
  ASSERT_TRUE(waitPlainChoice());
  ASSERT_FALSE(link->sendWire(proto::records::input(inputMove(0.3, 0.3))));
  EXPECT_FALSE(nextFrame(600ms));
  EXPECT_TRUE(rig->screen->inputs().empty());
  EXPECT_EQ(rig->screen->captures.load(), 0);
  EXPECT_TRUE(rig->app->snapshot().Controlled);
  EXPECT_EQ(rig->app->snapshot().ControlEnc, "");

  ASSERT_TRUE(rig->app->host().choosePlain());
  ASSERT_FALSE(link->sendWire(proto::records::input(inputMove(0.4, 0.4))));
  EXPECT_TRUE(nextFrame());
  ASSERT_TRUE(rig->screen->waitInputs(5, 5s));
  // Two moves in a row while held count as the later one.
  const std::vector<proto::wire> want = {inputMove(0.2, 0.2), inputKey(65, true), inputKey(65, false),
                                         inputMove(0.3, 0.3), inputMove(0.4, 0.4)};
  EXPECT_EQ(rig->screen->inputs(), want);
  const auto s = rig->watch->next([](const json::object& o) { return str(o, "controlEnc") == "plain"; });
  ASSERT_TRUE(s);
  EXPECT_FALSE(flag(*s, "plainChoice"));
  // Chosen once.
  EXPECT_FALSE(rig->app->host().choosePlain());
}

// The ways a control waiting for the choice may end otherwise: an offer that
// comes late seals it (and the input held for a plain control is dropped),
// and Putuskan ends it with nothing shared.
TEST_F(Consent, WhileTheUserChoosesALateOfferSealsAndPutuskanEnds) {
  for (const bool lateOffer : {true, false}) {
    SCOPED_TRACE(lateOffer ? "late offer" : "Putuskan");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(control());
    ASSERT_FALSE(link->sendWire(proto::records::input(inputKey(66, true))));
    ASSERT_TRUE(waitPlainChoice());
    if (lateOffer) {
      SealedViewer v;
      ASSERT_NO_FATAL_FAILURE(seal(v));
      EXPECT_FALSE(rig->app->snapshot().PlainChoice);
      EXPECT_FALSE(rig->app->host().choosePlain());
      ASSERT_TRUE(v.sendInput(*link, inputMove(0.5, 0.5)));
      ASSERT_TRUE(rig->screen->waitInputs(1, 5s));
      std::this_thread::sleep_for(100ms);
      ASSERT_EQ(rig->screen->inputs().size(), 1u);
      EXPECT_EQ(rig->screen->inputs()[0].A, "move");
    } else {
      rig->app->kickViewer();
      EXPECT_FALSE(rig->app->snapshot().PlainChoice);
      EXPECT_FALSE(rig->app->snapshot().Controlled);
      EXPECT_TRUE(kickedAndQuiet());
      EXPECT_FALSE(rig->app->host().choosePlain());
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(rig->screen->inputs().empty());
      EXPECT_EQ(rig->screen->captures.load(), 0);
    }
    link.reset();
    rig.reset();
  }
}

// Tolak takes the request off the page at once, whether or not the relay
// answers with "clear".
TEST_F(Consent, TolakTakesTheRequestOffThePageAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto ask = proto::msgOf("ask");
  ask.Name = "Budi";
  ASSERT_FALSE(link->sendWire(ask));
  ASSERT_TRUE(rig->watch->status("Budi meminta izin remote"));
  ASSERT_TRUE(rig->app->host().answer(false));
  const auto now = rig->app->snapshot();
  EXPECT_FALSE(now.Asking);
  EXPECT_EQ(now.Asker, "");
  EXPECT_EQ(now.Status, kOnline);
  EXPECT_EQ(link->readType("deny").T, "deny");
  // Answered once: a second Tolak or Izinkan finds nothing shown.
  EXPECT_FALSE(rig->app->host().answer(true));
}

}  // namespace
}  // namespace morvek::test
