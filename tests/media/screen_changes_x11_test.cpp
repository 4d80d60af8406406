// Screen change reports against a private Xvfb: drawing and pointer moves are
// reported, a still screen is not.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include "platform/screen_changes.hpp"
#include "support/eventually.hpp"
#include "x_test_support.hpp"

namespace morvek::platform {
namespace {

using namespace std::chrono_literals;
using testing::Rgb;
using testing::sharedXvfb;
using testing::showRect;
using testing::warpPointer;

// The tests draw and move the pointer through display_ while the watch's callback counts reports
// in changes_, which is atomic so that the callback may run on another thread.
class ScreenChangesX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(sharedXvfb().running()); }
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    showRect(display_, {0, 0, 200, 200}, Rgb{40, 40, 40});
    warpPointer(display_, 10, 10);
    // The server has processed the rectangle and the pointer move once this returns, so neither
    // request is still queued when a watch starts.
    XSync(display_, False);
  }
  void TearDown() override {
    // The callback holds this and writes changes_, so the watch ends before the rest of the
    // fixture goes.
    watch_.reset();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  void startWatching() {
    watch_ = watchScreen([this] { changes_.fetch_add(1); });
    ASSERT_TRUE(watch_);
    // Whatever the set-up above still reports has passed: quiet for 300 ms.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(300ms);
      // The exchange reads and clears in one step, so each round judges its own 300 ms; 20 rounds
      // make about 6 s at most.
      if (changes_.exchange(0) == 0) break;
    }
  }

  Display* display_ = nullptr;
  std::atomic<int> changes_{0};
  std::unique_ptr<ScreenWatch> watch_;
};

TEST_F(ScreenChangesX11Test, DrawingAndPointerMovesAreReportedAndAStillScreenIsNot) {
  startWatching();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(changes_.load(), 0);

  showRect(display_, {20, 20, 60, 60}, Rgb{220, 30, 30});
  XSync(display_, False);
  EXPECT_TRUE(test::eventually([&] { return changes_.load() > 0; }, 2s));

  // Late reports of the rectangle get 100 ms to arrive before the count is cleared; otherwise they
  // could pass for the pointer move.
  std::this_thread::sleep_for(100ms);
  changes_.store(0);
  warpPointer(display_, 120, 90);
  XSync(display_, False);
  EXPECT_TRUE(test::eventually([&] { return changes_.load() > 0; }, 2s));

  std::this_thread::sleep_for(100ms);
  changes_.store(0);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(changes_.load(), 0);
}

// The watch ends promptly with its object, and no report follows.
TEST_F(ScreenChangesX11Test, EndsWithItsObject) {
  startWatching();
  const auto t0 = std::chrono::steady_clock::now();
  watch_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  // Drops what was counted before the watch ended, so a nonzero count below means a report came
  // afterwards.
  changes_.store(0);
  showRect(display_, {30, 30, 40, 40}, Rgb{30, 200, 60});
  XSync(display_, False);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(changes_.load(), 0);
}

}  // namespace
}  // namespace morvek::platform
