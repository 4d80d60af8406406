// Sessions sealed end to end between a host and a viewer of this program,
// through the real relay with the test on the viewer's path to it: what the
// path sees, what it can and cannot do, and plain sessions with partners
// that do not encrypt.
#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "host_support.hpp"
#include "proto/e2e.hpp"
#include "proto/messages.hpp"
#include "proto/wire.hpp"
#include "support/eventually.hpp"
#include "support/frame_proxy.hpp"
#include "viewer_support.hpp"

namespace morvek::test {
namespace {

namespace e2e = proto::e2e;
using Dir = FrameProxy::Dir;

// A small JPEG the viewer lets through: SOI, an application segment that
// tells frames apart, a baseline frame header, filler and EOI.
std::vector<std::uint8_t> jpegOf(std::uint8_t n, std::size_t size = 4096) {
  std::vector<std::uint8_t> p = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x06, 'M', 'V', 'K', n,
                                 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00};
  p.resize(size - 2, n);
  p.push_back(0xFF);
  p.push_back(0xD9);
  return p;
}

bool contains(const std::vector<std::uint8_t>& hay, const std::vector<std::uint8_t>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

std::string textOf(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The viewer's own instance, dialling whatever MORVEK_RELAY says when it
// connects.
std::shared_ptr<app::App> viewerApp(std::stop_source& stop) {
  auto a = std::make_shared<app::App>();
  a->page().change([](app::pageFields& f) {
    f.cfg = {"999888777", "punyaku", "127.0.0.1", 8756, false, ""};
    f.name = "Penonton";
  });
  a->rootCtx = stop.get_token();
  a->rootCancel = [&stop] { stop.request_stop(); };
  warmUp(*a);
  return a;
}

class SealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay = localRelay();
    ASSERT_TRUE(relay);
    host = std::make_unique<HostRig>(relay->port());
    host->screen->setJPEG(jpegOf(1));
    host->start();
    ASSERT_TRUE(host->watch->next([](const json::object& s) { return flag(s, "online"); }));
    viewer = viewerApp(stop);
  }

  void TearDown() override {
    if (viewer) endViewNow(*viewer);
    viewer.reset();
    host.reset();
  }

  // Puts `proxy` on the viewer's way to the relay (the host is registered
  // already and keeps its own connection).
  void viewThrough(FrameProxy& proxy) { viewerRelay.emplace("MORVEK_RELAY", proxy.addr()); }

  // The viewer asks, the host's user allows.
  void connectAndAllow() {
    auto f = startConnect(*viewer, host->id(), host->password());
    ASSERT_TRUE(host->watch->next([](const json::object& s) { return flag(s, "asking"); }));
    ASSERT_TRUE(host->app->host().answer(true));
    ASSERT_EQ(f.get(), std::nullopt);
  }

  // Sends one input event as the page would.
  void sendInput(const proto::wire& event) {
    const std::string text = proto::mustJSON(proto::records::input(event));
    boost::asio::co_spawn(viewer->executor(), viewer->viewer().sendToPartner(text), boost::asio::use_future).get();
  }

  std::string frameShown() {
    const auto f = viewer->frames().newest();
    return f.jpeg ? std::string(f.jpeg->begin(), f.jpeg->end()) : std::string();
  }

  std::unique_ptr<relay::Relay> relay;
  std::unique_ptr<HostRig> host;
  std::stop_source stop;
  std::shared_ptr<app::App> viewer;
  std::optional<ScopedEnv> viewerRelay;
};

// What the relay and the path to it carry of a session between two
// instances: the exchange and sealed records, no picture and no input.
TEST_F(SealTest, NothingOfTheScreenOrTheInputCrossesInClear) {
  FrameProxy proxy(loopback(relay->port()));
  viewThrough(proxy);
  connectAndAllow();

  // The picture arrives, and both pages say the session is sealed, with the
  // same code.
  const auto jpeg = jpegOf(1);
  ASSERT_TRUE(eventually([&] { return frameShown() == textOf(jpeg); }, 5s));
  const auto v = viewer->snapshot();
  const auto h = host->app->snapshot();
  EXPECT_EQ(v.ViewEnc, "e2e");
  EXPECT_EQ(h.ControlEnc, "e2e");
  EXPECT_TRUE(std::regex_match(v.ViewCode, std::regex("[0-9]{3} [0-9]{3}"))) << v.ViewCode;
  EXPECT_EQ(v.ViewCode, h.ControlCode);

  // Input reaches the host's screen.
  sendInput(inputMove(0.25, 0.75));
  ASSERT_TRUE(host->screen->waitInputs(1, 5s));
  EXPECT_EQ(host->screen->inputs().back().A, "move");
  EXPECT_DOUBLE_EQ(host->screen->inputs().back().X, 0.25);

  // On the path: frames only as hello and sealed records, the viewer's
  // records only as the exchange and sealed ones; neither the picture nor
  // the input's text anywhere.
  const std::vector<std::uint8_t> head(jpeg.begin(), jpeg.begin() + 12);
  std::size_t sealedUp = 0, sealedDown = 0;
  for (const auto& m : proxy.seen()) {
    EXPECT_FALSE(contains(m.payload, head));
    EXPECT_EQ(textOf(m.payload).find(R"("a":"move")"), std::string::npos);
    if (m.dir == Dir::down && m.kind == proto::kKindFrame) {
      const auto kind = e2e::payloadOf(m.payload);
      EXPECT_TRUE(kind == e2e::Payload::hello || kind == e2e::Payload::sealed);
      sealedDown += kind == e2e::Payload::sealed;
    }
    if (m.dir == Dir::up && m.kind == proto::kKindJSON) {
      const auto r = proto::decodeMessage(m.payload);
      ASSERT_TRUE(r);
      if (r->type != proto::MsgType::input) continue;
      EXPECT_TRUE(r->w.A == e2e::kActOffer || r->w.A == e2e::kActKey || r->w.A == e2e::kActSealed) << r->w.A;
      sealedUp += r->w.A == e2e::kActSealed;
    }
  }
  EXPECT_GE(sealedDown, 1u);
  EXPECT_EQ(sealedUp, 1u);
}

// Whoever is on the path can add messages of its own. In a plain session the
// host carries out an input record the relay made up and the viewer shows a
// picture it made up; in a sealed one both are refused and counted.
TEST_F(SealTest, ThePathCannotAddInputOrPicturesToASealedSession) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    // A plain session: the offer never reaches the host.
    FrameProxy proxy(loopback(relay->port()), [&](const FrameProxy::Seen& m) -> std::optional<FrameProxy::Seen> {
      if (!sealed && m.dir == Dir::up && textOf(m.payload).find(e2e::kActOffer) != std::string::npos) {
        return std::nullopt;
      }
      return m;
    });
    viewThrough(proxy);
    const std::size_t inputsBefore = host->screen->inputs().size();
    connectAndAllow();
    if (!sealed) {
      ASSERT_TRUE(goOnInClear(*host));
    }
    ASSERT_TRUE(eventually([&] { return frameShown() == textOf(jpegOf(1)); }, 5s));
    EXPECT_EQ(viewer->snapshot().ViewEnc, sealed ? "e2e" : "plain");
    EXPECT_EQ(host->app->snapshot().ControlEnc, sealed ? "e2e" : "plain");

    // No more pictures of the host's own from here on.
    host->screen->fail = true;
    const std::uint64_t refusedBefore = viewer->viewer().framesRefused();
    const auto forged = jpegOf(66);
    proxy.inject(Dir::down, proto::kKindFrame, forged);
    const std::string click = proto::mustJSON(proto::records::input(inputMove(0.5, 0.5)));
    proxy.inject(Dir::up, proto::kKindJSON, std::vector<std::uint8_t>(click.begin(), click.end()));
    // The viewer's own input, behind the forged one on the same path.
    sendInput(inputMove(0.9, 0.9));
    ASSERT_TRUE(host->screen->waitInputs(inputsBefore + 1, 5s));
    if (sealed) {
      ASSERT_TRUE(eventually([&] { return viewer->viewer().framesRefused() > refusedBefore; }, 5s));
      EXPECT_EQ(frameShown(), textOf(jpegOf(1)));
      const auto inputs = host->screen->inputs();
      ASSERT_EQ(inputs.size(), inputsBefore + 1);
      EXPECT_DOUBLE_EQ(inputs.back().X, 0.9);
    } else {
      EXPECT_TRUE(eventually([&] { return frameShown() == textOf(forged); }, 5s));
      ASSERT_TRUE(host->screen->waitInputs(inputsBefore + 2, 5s));
      EXPECT_DOUBLE_EQ(host->screen->inputs()[inputsBefore].X, 0.5);
    }
    host->screen->fail = false;
    endViewNow(*viewer);
    ASSERT_TRUE(host->watch->next([](const json::object& s) { return !flag(s, "controlled"); }));
  }
}

// A relay that puts its own keys in both directions can make both sides
// believe they are sealed, but then the two codes differ, and the host's
// frames do not open for the viewer. Changing only the viewer's key, which
// no longer matches the offer, ends the control before anything is shown.
TEST_F(SealTest, ARelaysOwnKeysShowAsDifferentCodes) {
  const auto towardsHost = e2e::newKeyPair();
  const auto towardsViewer = e2e::newKeyPair();
  for (const bool swapOffer : {true, false}) {
    SCOPED_TRACE(swapOffer ? "offer and key swapped" : "only the key swapped");
    FrameProxy proxy(loopback(relay->port()), [&](const FrameProxy::Seen& m) -> std::optional<FrameProxy::Seen> {
      FrameProxy::Seen out = m;
      const std::string text = textOf(m.payload);
      if (m.dir == Dir::up && swapOffer && text.find(e2e::kActOffer) != std::string::npos) {
        const auto r = e2e::offerRecord(e2e::commitment(towardsHost.pk));
        out.payload.assign(r.begin(), r.end());
      } else if (m.dir == Dir::up && text.find(e2e::kActKey) != std::string::npos) {
        const auto r = e2e::keyRecord(towardsHost.pk);
        out.payload.assign(r.begin(), r.end());
      } else if (m.dir == Dir::down && e2e::readHello(m.payload)) {
        out.payload = e2e::hello(towardsViewer.pk);
      }
      return out;
    });
    viewThrough(proxy);
    const std::uint64_t refusedBefore = viewer->viewer().framesRefused();
    connectAndAllow();
    if (swapOffer) {
      ASSERT_TRUE(host->watch->next([](const json::object& s) { return str(s, "controlEnc") == "e2e"; }));
      ASSERT_TRUE(eventually([&] { return viewer->snapshot().ViewEnc == "e2e"; }, 5s));
      EXPECT_NE(viewer->snapshot().ViewCode, host->app->snapshot().ControlCode);
      // The host's frames are sealed for a key the viewer does not have.
      ASSERT_TRUE(eventually([&] { return viewer->viewer().framesRefused() > refusedBefore; }, 5s));
      EXPECT_EQ(frameShown(), "");
      endViewNow(*viewer);
    } else {
      // The host kicks; the relay ends the viewing.
      ASSERT_TRUE(eventually([&] { return !viewer->snapshot().Viewing; }, 5s));
      EXPECT_EQ(frameShown(), "");
      EXPECT_NE(host->app->snapshot().ControlEnc, "e2e");
      EXPECT_EQ(viewer->viewer().framesRefused(), refusedBefore);
    }
    ASSERT_TRUE(host->watch->next([](const json::object& s) { return !flag(s, "controlled"); }));
  }
}

// A host instance on the real relay and a viewer played by the test, let in
// by the host's user: the viewer has its "ok".
struct ScriptedViewer {
  void letIn(std::chrono::milliseconds offerWait, const std::vector<std::uint8_t>& jpeg) {
    relay = localRelay();
    ASSERT_TRUE(relay);
    auto times = fastTimings();
    times.offerWait = offerWait;
    host = std::make_unique<HostRig>(relay->port(), times);
    host->screen->setJPEG(jpeg);
    host->start();
    ASSERT_TRUE(host->watch->next([](const json::object& s) { return flag(s, "online"); }));
    v = std::make_unique<Peer>(loopback(relay->port()));
    ASSERT_FALSE(v->sendWire(conn(host->id(), host->password())));
    EXPECT_EQ(v->readWire().T, "wait");
    ASSERT_TRUE(host->watch->next([](const json::object& s) { return flag(s, "asking"); }));
    allowedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(host->app->host().answer(true));
    EXPECT_EQ(v->readWire().T, "ok");
  }

  std::unique_ptr<relay::Relay> relay;
  std::unique_ptr<HostRig> host;
  std::unique_ptr<Peer> v;
  std::chrono::steady_clock::time_point allowedAt;
};

// A viewer that knows nothing of encryption (scripted): after the offer's
// wait the host's user is asked, and once they go on in clear come plain
// frames, and its plain input is carried out, from the first event it sent
// right after "ok"; the host's page says the control is not encrypted.
TEST(SealPartners, AViewerThatDoesNotEncryptGetsAPlainSession) {
  ScriptedViewer s;
  ASSERT_NO_FATAL_FAILURE(s.letIn(300ms, jpegOf(2)));
  auto& host = *s.host;
  auto& v = *s.v;
  ASSERT_FALSE(v.sendWire(proto::records::input(inputMove(0.05, 0.06))));
  ASSERT_TRUE(host.watch->next([](const json::object& st) { return flag(st, "plainChoice"); }));
  EXPECT_FALSE(v.read(300ms));
  EXPECT_TRUE(host.screen->inputs().empty());
  ASSERT_TRUE(host.app->host().choosePlain());
  const auto frame = v.read();
  ASSERT_TRUE(frame);
  EXPECT_GE(std::chrono::steady_clock::now() - s.allowedAt, 250ms);
  EXPECT_EQ(frame->kind, proto::kKindFrame);
  EXPECT_EQ(std::vector<std::uint8_t>(frame->payload.begin(), frame->payload.end()), jpegOf(2));
  EXPECT_EQ(host.app->snapshot().ControlEnc, "plain");
  EXPECT_EQ(host.app->snapshot().ControlCode, "");

  ASSERT_FALSE(v.sendWire(proto::records::input(inputMove(0.1, 0.2))));
  ASSERT_TRUE(host.screen->waitInputs(2, 5s));
  EXPECT_DOUBLE_EQ(host.screen->inputs()[0].Y, 0.06);
  EXPECT_DOUBLE_EQ(host.screen->inputs()[1].Y, 0.2);
}

// A host that knows nothing of encryption (scripted): it ignores the offer
// and sends a plain JPEG; the viewer shows it, its page says the session is
// not encrypted, and its input goes plain.
TEST(SealPartners, AHostThatDoesNotEncryptGetsAPlainSessionAndThePageSaysSo) {
  auto relay = localRelay();
  ASSERT_TRUE(relay);
  std::stop_source stop;
  ScopedEnv env("MORVEK_RELAY", "127.0.0.1:" + std::to_string(relay->port()));
  auto viewer = viewerApp(stop);
  Peer h(loopback(relay->port()));
  ASSERT_TRUE(registerHost(h, "123123123", "rahasia", "Lama"));

  auto f = startConnect(*viewer, "123123123", "rahasia");
  EXPECT_EQ(h.readWire().T, "ask");
  ASSERT_FALSE(h.sendType("allow"));
  ASSERT_EQ(f.get(), std::nullopt);
  EXPECT_EQ(h.readWire().T, "peer");
  // The offer reaches the host as an input record of an unknown action.
  const auto offer = h.readWire();
  EXPECT_EQ(offer.T, "input");
  EXPECT_EQ(offer.A, e2e::kActOffer);
  EXPECT_EQ(viewer->snapshot().ViewEnc, "");

  ASSERT_FALSE(h.send(proto::kKindFrame, jpegOf(3)));
  ASSERT_TRUE(eventually([&] {
    const auto n = viewer->frames().newest();
    return n.jpeg && std::vector<std::uint8_t>(n.jpeg->begin(), n.jpeg->end()) == jpegOf(3);
  }, 5s));
  EXPECT_EQ(viewer->snapshot().ViewEnc, "plain");

  const std::string move = proto::mustJSON(proto::records::input(inputMove(0.3, 0.4)));
  boost::asio::co_spawn(viewer->executor(), viewer->viewer().sendToPartner(move), boost::asio::use_future).get();
  const auto in = h.readWire();
  EXPECT_EQ(in.T, "input");
  EXPECT_EQ(in.A, "move");
  EXPECT_DOUBLE_EQ(in.X, 0.3);
  endViewNow(*viewer);
}

// The exchange as a viewer of another make would run it, with an input
// record slipped in ahead of the offer (as a relay could): that input is
// never carried out, the frames come sealed, and sealed input is.
TEST(SealPartners, InputAheadOfTheOfferIsNeverCarriedOut) {
  ScriptedViewer s;
  ASSERT_NO_FATAL_FAILURE(s.letIn(2s, jpegOf(4)));
  auto& host = *s.host;
  auto& v = *s.v;

  ASSERT_FALSE(v.sendWire(proto::records::input(inputMove(0.1, 0.1))));
  const auto mine = e2e::newKeyPair();
  ASSERT_FALSE(v.sendJSON(e2e::offerRecord(e2e::commitment(mine.pk))));
  const auto hello = v.read();
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->kind, proto::kKindFrame);
  const auto hostPk = e2e::readHello(hello->payload);
  ASSERT_TRUE(hostPk);
  const auto keys = e2e::viewerKeys(mine, *hostPk, host.id());
  ASSERT_TRUE(keys);
  ASSERT_FALSE(v.sendJSON(e2e::keyRecord(mine.pk)));

  const auto sealed = v.read();
  ASSERT_TRUE(sealed);
  e2e::Opener opener(keys->receive);
  const auto frame = opener.open(sealed->payload);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, e2e::kInnerFrame);
  EXPECT_EQ(frame->body, jpegOf(4));
  EXPECT_TRUE(eventually([&] { return host.app->snapshot().ControlCode == keys->code; }, 5s));

  e2e::Sealer sealer(keys->send);
  const std::string move = proto::mustJSON(proto::records::input(inputMove(0.7, 0.7)));
  ASSERT_FALSE(v.sendJSON(e2e::sealedRecord(sealer.seal(e2e::kInnerRecord, proto::bytes(move)))));
  ASSERT_TRUE(host.screen->waitInputs(1, 5s));
  std::this_thread::sleep_for(100ms);
  const auto inputs = host.screen->inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_DOUBLE_EQ(inputs[0].X, 0.7);
}

}  // namespace
}  // namespace morvek::test
