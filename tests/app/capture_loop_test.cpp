// The capture loop on its own: a connection to a raw peer on 127.0.0.1 and a
// screen that follows a script.
#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/dial.hpp"
#include "host_support.hpp"
#include "platform/log.hpp"

namespace morvek::test {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Answers captures as its script says (true: a frame, false: a failure),
// each after `delay`. The first capture beyond the script cancels the loop
// and fails; being cancelled by then, the loop neither sends nor logs it.
class ScriptedScreen final : public app::screenIO {
 public:
  ScriptedScreen(std::vector<bool> script, std::stop_source stop, std::chrono::milliseconds delay = 0ms)
      : script_(std::move(script)), stop_(std::move(stop)), delay_(delay) {}

  platform::Outcome<std::vector<std::uint8_t>> grabJPEG() override {
    std::size_t i;
    {
      std::lock_guard g(m_);
      i = starts_.size();
      starts_.push_back(Clock::now());
    }
    if (i >= script_.size()) stop_.request_stop();
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    if (i < script_.size() && script_[i]) return {{0xFF, 0xD8, 0xFF, 0xD9}, std::nullopt};
    return {{}, platform::errString(std::string(platform::kCaptureFailed))};
  }
  void applyInput(const proto::wire&) override {}
  void releaseInput() override {}

  std::vector<Clock::time_point> starts() {
    std::lock_guard g(m_);
    return starts_;
  }

 private:
  std::vector<bool> script_;
  std::stop_source stop_;
  std::chrono::milliseconds delay_;
  std::mutex m_;
  std::vector<Clock::time_point> starts_;
};

std::vector<bool> repeat(std::initializer_list<std::pair<bool, int>> runs) {
  std::vector<bool> out;
  for (auto [ok, n] : runs) out.insert(out.end(), static_cast<std::size_t>(n), ok);
  return out;
}

// An instance with a connection to a raw peer, and the log in its own file.
class LoopRig {
 public:
  explicit LoopRig(std::chrono::milliseconds period) {
    platform::setupLog();
    app->hostTimes.framePeriod = period;
    auto link = std::async(std::launch::async, [&] { return remote.accept(); });
    auto dialed = asio::co_spawn(app->executor(),
                                 app::dialConn(app->executor(), "127.0.0.1:" + std::to_string(remote.port()), 5s),
                                 asio::use_future);
    auto [ec, c] = dialed.get();
    EXPECT_FALSE(ec) << ec.message();
    conn = c;
    peer = link.get();
    EXPECT_TRUE(peer);
  }
  ~LoopRig() {
    stop.request_stop();
    EXPECT_TRUE(eventually([&] { return app->tasks() == 0; })) << app->tasks();
  }

  void start() {
    app->spawn(conn->executor(), app->host().captureLoop(stop.get_token(), conn));
  }

  int logLines(const std::string& label) {
    auto text = readFile(home.file("app.log")).value_or("");
    int n = 0;
    for (std::size_t at = 0; (at = text.find(" " + label + " ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  AppHome home;
  std::shared_ptr<app::App> app = std::make_shared<app::App>();
  ScriptedRelay remote;
  std::shared_ptr<proto::Conn> conn;
  std::unique_ptr<RelayEnd> peer;
  std::stop_source stop;
};

// A 250 ms capture on a screen that changes all the time (one that cannot
// report its changes counts as changed every period): captures never
// overlap, and the changes made during one give exactly one next capture,
// started as soon as it ends rather than on a later tick.
TEST(CaptureLoop, ChangesDuringASlowCaptureGiveOneNextCapture) {
  LoopRig rig(100ms);
  std::stop_source unused;
  auto screen = std::make_shared<ScriptedScreen>(repeat({{true, 1000}}), unused, 250ms);
  rig.app->screen = screen;
  rig.start();
  ASSERT_TRUE(eventually([&] { return screen->starts().size() >= 7; }));
  rig.stop.request_stop();
  const auto starts = screen->starts();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  for (std::size_t i = 1; i < starts.size(); ++i) {
    const auto gap = duration_cast<milliseconds>(starts[i] - starts[i - 1]);
    EXPECT_GE(gap, 250ms) << "capture " << i;
    EXPECT_LE(gap, 1000ms) << "capture " << i;
  }
  // Each starts when the one before has ended (250 ms on plus the hand-off
  // to the blocking threads), not on the next 100 ms mark (300 ms on).
  const auto mean = duration_cast<milliseconds>(starts.back() - starts.front()) /
                    static_cast<int>(starts.size() - 1);
  EXPECT_LT(mean, 290ms);
  // Every finished capture reached the peer as a frame.
  int frames = 0;
  while (auto m = rig.peer->read(400ms)) {
    EXPECT_EQ(m->kind, proto::kKindFrame);
    ++frames;
  }
  EXPECT_GE(frames, static_cast<int>(starts.size()) - 1);
  EXPECT_LE(frames, static_cast<int>(starts.size()));
}

// A screen that reports its changes when the test says so, and hands out a
// frame for every capture.
class WatchedScreen final : public app::screenIO {
 public:
  platform::Outcome<std::vector<std::uint8_t>> grabJPEG() override {
    std::lock_guard g(m_);
    starts_.push_back(Clock::now());
    return {{0xFF, 0xD8, 0xFF, 0xD9}, std::nullopt};
  }
  void applyInput(const proto::wire&) override {}
  void releaseInput() override {}
  // Like a real watch, it lets go of the loop's callback when it ends.
  std::unique_ptr<platform::ScreenWatch> watchChanges(std::function<void()> onChange) override {
    struct Watch final : platform::ScreenWatch {
      explicit Watch(WatchedScreen& s) : screen(s) {}
      ~Watch() override {
        std::lock_guard g(screen.m_);
        screen.onChange_ = nullptr;
      }
      WatchedScreen& screen;
    };
    std::lock_guard g(m_);
    onChange_ = std::move(onChange);
    return std::make_unique<Watch>(*this);
  }
  // Reports one change, as drawing or a pointer move would.
  void change() {
    std::function<void()> f;
    {
      std::lock_guard g(m_);
      f = onChange_;
    }
    if (f) f();
  }
  std::vector<Clock::time_point> starts() {
    std::lock_guard g(m_);
    return starts_;
  }

 private:
  std::mutex m_;
  std::function<void()> onChange_;
  std::vector<Clock::time_point> starts_;
};

// No change, no frame: the first frame goes at once, then nothing until the
// screen reports a change, which is captured at once after a quiet spell;
// changes 30 ms apart give captures a period apart.
TEST(CaptureLoop, FramesFollowTheScreensChanges) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  LoopRig rig(300ms);
  auto screen = std::make_shared<WatchedScreen>();
  rig.app->screen = screen;
  const auto t0 = Clock::now();
  rig.start();
  ASSERT_TRUE(rig.peer->read(2s));
  ASSERT_EQ(screen->starts().size(), 1u);
  EXPECT_LT(screen->starts()[0] - t0, 250ms);
  // A still screen: no further capture and no frame.
  EXPECT_FALSE(rig.peer->read(700ms));
  EXPECT_EQ(screen->starts().size(), 1u);

  // A change after the quiet spell is taken at once, not at a period mark.
  const auto changedAt = Clock::now();
  screen->change();
  ASSERT_TRUE(rig.peer->read(2s));
  ASSERT_EQ(screen->starts().size(), 2u);
  EXPECT_LT(screen->starts()[1] - changedAt, 150ms);

  // A change every 30 ms for 1.2 s: one capture a period, no more.
  const auto burst = Clock::now();
  while (Clock::now() - burst < 1200ms) {
    screen->change();
    std::this_thread::sleep_for(30ms);
  }
  rig.stop.request_stop();
  ASSERT_TRUE(eventually([&] { return rig.app->tasks() == 0; }));
  const auto starts = screen->starts();
  ASSERT_GE(starts.size(), 5u);
  EXPECT_LE(starts.size(), 7u);
  for (std::size_t i = 2; i < starts.size(); ++i) {
    EXPECT_GE(duration_cast<milliseconds>(starts[i] - starts[i - 1]), 295ms) << "capture " << i;
  }
}

// Capture and send failures share one counter; captures are logged at the
// 1st, 50th, 100th ... failure, sends at the 1st, 2nd, 3rd, 20th, 40th ...;
// a frame sent resets the count.
TEST(CaptureLoop, FailuresAreLoggedSparingly) {
  struct Case {
    const char* what;
    std::vector<bool> script;
    bool connClosed;
    int captureLines, sendLines;
  };
  const std::vector<Case> cases{
      {"captures fail", repeat({{false, 120}}), false, 3, 0},
      {"a frame resets the count", repeat({{false, 2}, {true, 1}, {false, 1}}), false, 2, 0},
      {"sends fail", repeat({{true, 45}}), true, 0, 5},
      {"one count for both", repeat({{false, 2}, {true, 43}}), true, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopRig rig(1ms);
    rig.app->screen = std::make_shared<ScriptedScreen>(c.script, rig.stop);
    if (c.connClosed) rig.conn->close();
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.stop.stop_requested() && rig.app->tasks() == 0; }));
    EXPECT_EQ(rig.logLines("capture:"), c.captureLines);
    EXPECT_EQ(rig.logLines("kirim frame:"), c.sendLines);
    const auto log = readFile(rig.home.file("app.log")).value_or("");
    if (c.captureLines > 0) {
      EXPECT_NE(log.find(" capture: gagal mengambil gambar layar\n"), std::string::npos) << log.substr(0, 400);
    }
  }
}

// The loop returns as soon as it is cancelled; the capture still running
// finishes, then sends nothing and logs nothing.
TEST(CaptureLoop, CancelledDuringACaptureSendsNothing) {
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok);
    LoopRig rig(50ms);
    std::stop_source unused;
    auto screen = std::make_shared<ScriptedScreen>(repeat({{ok, 10}}), unused, 1500ms);
    rig.app->screen = screen;
    rig.start();
    ASSERT_TRUE(eventually([&] { return screen->starts().size() == 1; }));
    rig.stop.request_stop();
    // Only the capture task is left, well before its capture ends.
    EXPECT_TRUE(eventually([&] { return rig.app->tasks() == 1; }, 1000ms)) << rig.app->tasks();
    ASSERT_TRUE(eventually([&] { return rig.app->tasks() == 0; }));
    EXPECT_EQ(screen->starts().size(), 1u);
    EXPECT_FALSE(rig.peer->read(300ms));
    EXPECT_EQ(rig.logLines("capture:"), 0);
    EXPECT_EQ(rig.logLines("kirim frame:"), 0);
  }
}

}  // namespace
}  // namespace morvek::test
