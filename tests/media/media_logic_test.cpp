// The arithmetic and tables of capture and input, without a display.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "platform/capture.hpp"
#include "platform/capture_frame.hpp"
#include "platform/input_rules.hpp"

#ifndef _WIN32
#include <X11/keysym.h>

#include "platform/keymap.hpp"
#endif

namespace morvek::platform {
namespace {

// A screen size and the frame size that fitSize must make of it.
struct FitCase {
  PixelSize screen, frame;
};

class FitSizeTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitSizeTest, ShrinksOnlyWideScreensToTheFrameWidth) {
  EXPECT_EQ(fitSize(GetParam().screen), GetParam().frame);
}

// Heights are truncated: 768 * 1024 / 1366 = 575.7 becomes 575. Only the width counts, so 800x1280
// stays as it is although it is tall. For 1025x1 the scaled height would truncate to 0, and it is
// held at 1 so that the frame is never empty.
INSTANTIATE_TEST_SUITE_P(
    Screens, FitSizeTest,
    ::testing::Values(FitCase{{1920, 1080}, {1024, 576}}, FitCase{{2560, 1600}, {1024, 640}},
                      FitCase{{1366, 768}, {1024, 575}}, FitCase{{1024, 768}, {1024, 768}},
                      FitCase{{800, 1280}, {800, 1280}}, FitCase{{1025, 1}, {1024, 1}},
                      FitCase{{7680, 4320}, {1024, 576}},
                      FitCase{{46341, 46341}, {1024, 1024}}));  // product beyond 32 bits

// A pointer position relative to the monitor, and the frame pixel it falls on, or nullopt when it
// lies outside the monitor.
struct SpotCase {
  PixelPoint pointer;
  PixelSize screen, frame;
  std::optional<PixelPoint> spot;
};

class CursorSpotTest : public ::testing::TestWithParam<SpotCase> {};

TEST_P(CursorSpotTest, ScalesThePointerOrDropsItOffTheMonitor) {
  const auto& c = GetParam();
  EXPECT_EQ(cursorSpot(c.pointer, c.screen, c.frame), c.spot);
}

// Scaling truncates, so the last pixel stays inside the frame: 1919 * 1024 / 1920 = 1023.5 becomes
// 1023. The bounds must be checked before scaling, because -1 * 1024 / 1920 would truncate to 0
// and put the cursor on the left edge. The screen size itself, 1920 or 1080, is already outside.
INSTANTIATE_TEST_SUITE_P(
    Pointers, CursorSpotTest,
    ::testing::Values(
        SpotCase{{1919, 1079}, {1920, 1080}, {1024, 576}, PixelPoint{1023, 575}},
        SpotCase{{960, 540}, {1920, 1080}, {1024, 576}, PixelPoint{512, 288}},
        SpotCase{{2559, 1599}, {2560, 1600}, {1024, 640}, PixelPoint{1023, 639}},
        SpotCase{{1365, 767}, {1366, 768}, {1024, 575}, PixelPoint{1023, 574}},
        SpotCase{{500, 300}, {1024, 768}, {1024, 768}, PixelPoint{500, 300}},
        SpotCase{{-1, 10}, {1920, 1080}, {1024, 576}, std::nullopt},
        SpotCase{{10, -1}, {1920, 1080}, {1024, 576}, std::nullopt},
        SpotCase{{1920, 10}, {1920, 1080}, {1024, 576}, std::nullopt},
        SpotCase{{10, 1080}, {1920, 1080}, {1024, 576}, std::nullopt}));

// The fraction is clamped to 0..1, multiplied by extent - 1 and truncated, so 1.0 gives the last
// pixel and not one past it. With an extent of 2, 0.999 is still pixel 0. NaN passes through
// ordinary comparisons and has no defined conversion to int, so it needs its own rule, which is 0;
// the infinities clamp to the two ends.
TEST(TargetPixelTest, ClampsFractionsAndTruncates) {
  struct Case {
    double fraction;
    int extent, pixel;
  } cases[] = {
      {0.5, 1920, 959},  {1.5, 1920, 1919}, {-0.2, 1080, 0},   {1.0, 1080, 1079},
      {0.0, 2, 0},       {1.0, 2, 1},       {0.999, 2, 0},     {0.25, 1080, 269},
      {std::numeric_limits<double>::quiet_NaN(), 1920, 0},
      {std::numeric_limits<double>::infinity(), 1920, 1919},
      {-std::numeric_limits<double>::infinity(), 1920, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(targetPixel(c.fraction, c.extent), c.pixel) << c.fraction << " of " << c.extent;
  }
}

// The clamped amount keeps its sign, while the number of clicks has none. Whole notches of 120 are
// counted, with at least one click for a nonzero amount: 1 and 239 both give 1, and 240 gives 2.
// Both ends of int64 are tried because negating the minimum would overflow.
TEST(WheelTest, ClampsToTenNotchesAndCountsClicks) {
  struct Case {
    std::int64_t d, clamped;
    int clicks;
  } cases[] = {
      {5000, 1200, 10}, {-5000, -1200, 10}, {0, 0, 0},     {1, 1, 1},
      {-119, -119, 1},  {120, 120, 1},      {239, 239, 1}, {240, 240, 2},
      {1200, 1200, 10}, {std::numeric_limits<std::int64_t>::min(), -1200, 10},
      {std::numeric_limits<std::int64_t>::max(), 1200, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clampWheel(c.d), c.clamped) << c.d;
    // Clicks are counted from the clamped amount, which is what limits them to ten.
    EXPECT_EQ(wheelClicks(clampWheel(c.d)), c.clicks) << c.d;
  }
}

TEST(KeyRulesTest, OnlyCodesOneTo254AreKeys) {
  for (std::int64_t vk : {std::int64_t{1}, std::int64_t{0x41}, std::int64_t{254}}) EXPECT_TRUE(validVk(vk));
  // 256 + 0x41 would pass as 0x41 if the code were cut to a byte before the check.
  for (std::int64_t vk : {std::int64_t{0}, std::int64_t{255}, std::int64_t{-1}, std::int64_t{256 + 0x41}})
    EXPECT_FALSE(validVk(vk));
}

// The arguments are down and extended. Extended sets bit 1 and a release sets bit 2, independently
// of each other, so an extended release is 3.
TEST(KeyRulesTest, FlagsMarkExtendedAndRelease) {
  EXPECT_EQ(keyFlags(true, false), 0u);
  EXPECT_EQ(keyFlags(true, true), 1u);
  EXPECT_EQ(keyFlags(false, false), 2u);
  EXPECT_EQ(keyFlags(false, true), 3u);
}

// A key held down by auto-repeat is one key to release; a release of
// something not held, or held under another code, another extended flag or
// as the other kind, lets go of nothing.
TEST(HeldInputsTest, ReleasesWhatIsStillHeldLastPressedFirst) {
  using K = HeldInput::Kind;
  // The inputs overlap on purpose: rightCtrl differs from ctrl only in its flag, and left has the
  // same code as a but is a button. An input is matched by kind, code and flags together.
  const HeldInput ctrl{K::key, 0xA2, 0}, rightCtrl{K::key, 0xA2, kKeyExtended},
      a{K::key, 0x41, 0}, left{K::button, 0x41, 0}, b{K::key, 0x42, 0};
  HeldInputs held;
  EXPECT_TRUE(held.takeAll().empty());
  // After the first five entries ctrl, a, left and b are held, the repeated a counting once. The
  // next three releases match nothing, b is let go of once, and its second release does nothing.
  // The last press of a is again a repeat and does not move it behind left, so the order stays
  // ctrl, a, left.
  for (const auto& [input, down] : std::vector<std::pair<HeldInput, bool>>{
           {ctrl, true}, {a, true}, {a, true}, {left, true}, {b, true}, {rightCtrl, false},
           {HeldInput{K::key, 0x11, 0}, false}, {HeldInput{K::button, 0xA2, 0}, false},
           {b, false}, {b, false}, {a, true}}) {
    held.note(input, down);
  }
  EXPECT_FALSE(held.empty());
  // takeAll hands over the held inputs in reverse order of pressing and leaves the record empty,
  // so they cannot be released twice.
  EXPECT_EQ(held.takeAll(), (std::vector<HeldInput>{left, a, ctrl}));
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(held.takeAll().empty());
}

// The comparison is exact, so another case or a trailing space already falls back to the left
// button. Press and release of one name must pick the same button, or a button would stay down;
// hence both flags are checked for each name.
TEST(ButtonRulesTest, OnlyExactRightAndMiddleNameThoseButtons) {
  struct Case {
    const char* name;
    std::uint32_t down, up;
  } cases[] = {
      {"right", 0x0008, 0x0010}, {"middle", 0x0020, 0x0040}, {"left", 0x0002, 0x0004},
      {"", 0x0002, 0x0004},      {"Right", 0x0002, 0x0004},  {"MIDDLE", 0x0002, 0x0004},
      {"right ", 0x0002, 0x0004},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buttonFlag(buttonOf(c.name), true), c.down) << '"' << c.name << '"';
    EXPECT_EQ(buttonFlag(buttonOf(c.name), false), c.up) << '"' << c.name << '"';
  }
}

// A pixel px, py of a primary monitor of w by h, the rectangle of the whole desktop, and the
// expected coordinates with their flags. The desktop's origin is negative when another monitor
// lies left of or above the primary.
struct MoveCase {
  int px, py, w, h;
  DeskRect desk;
  AbsoluteMove move;
};

class AbsoluteMoveTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(AbsoluteMoveTest, MapsThePixelOntoSendInputCoordinates) {
  const auto& c = GetParam();
  EXPECT_EQ(absoluteMove(c.px, c.py, c.w, c.h, c.desk), c.move);
}

// Coordinates are rounded up: 959 * 65536 / 1920 = 32733.9 becomes 32734. Rounded down, 32733 *
// 1920 / 65536 = 958.97 would land on pixel 958. With a second monitor the pixel is first shifted
// by the desktop's origin: (0 + 1280) * 65536 / 3200 = 26214.4 becomes 26215, and the flags gain
// 0x4000.
INSTANTIATE_TEST_SUITE_P(
    Desks, AbsoluteMoveTest,
    ::testing::Values(
        // One monitor: relative to it, plain move + absolute.
        MoveCase{959, 539, 1920, 1080, {0, 0, 1920, 1080}, {32734, 32708, 0x8001}},
        MoveCase{0, 0, 1920, 1080, {0, 0, 1920, 1080}, {0, 0, 0x8001}},
        MoveCase{1919, 1079, 1920, 1080, {0, 0, 1920, 1080}, {65502, 65476, 0x8001}},
        // Metrics that failed fall back to the primary monitor.
        MoveCase{1919, 0, 1920, 1080, {0, 0, 0, 1}, {65502, 0, 0x8001}},
        // A second monitor left of the primary: relative to the whole desktop.
        MoveCase{0, 0, 1920, 1080, {-1280, 0, 3200, 1080}, {26215, 0, 0xC001}},
        MoveCase{1919, 1079, 1920, 1080, {-1280, -200, 3200, 1280}, {65516, 65485, 0xC001}}));

// The system turns an absolute coordinate d back into the pixel
// floor(d * extent / 65536): every pixel of every extent must come back as
// itself, including the first columns where rounding down the textbook
// px * 65535 / (w - 1) lands one pixel short.
TEST(AbsoluteMove, EveryPixelMapsBackOntoItself) {
  for (int w : {2, 800, 1024, 1280, 1366, 1920, 2560, 3840, 7680}) {
    for (int px = 0; px < w; ++px) {
      // The desktop equals the monitor here, so this loop covers the case without an origin to
      // shift by.
      const AbsoluteMove m = absoluteMove(px, 0, w, 600, {0, 0, w, 600});
      ASSERT_GE(m.dx, 0);
      ASSERT_LE(m.dx, 65535);
      // The shift by 16 is the division by 65536, rounded down.
      ASSERT_EQ((std::int64_t{m.dx} * w) >> 16, px) << "width " << w;
    }
  }
  // Relative to a larger virtual desktop as well.
  const DeskRect desk{-1280, -200, 3200, 1280};
  for (int px = 0; px < 1920; ++px) {
    const AbsoluteMove m = absoluteMove(px, 0, 1920, 1080, desk);
    // The pixel comes back relative to the desktop's left edge, and adding desk.x returns it to
    // the primary monitor. For px 0, 26215 * 3200 >> 16 is 1280, and 1280 - 1280 is 0.
    ASSERT_EQ((std::int64_t{m.dx} * desk.width >> 16) + desk.x, px);
  }
}

#ifndef _WIN32
// Each code is tried with and without the extended flag, since the flag may pick another keysym
// but must not make a known key unknown.
TEST(KeymapTest, EveryKeyThePageSendsHasAKeysym) {
  std::vector<int> codes{0x08, 0x09, 0x0D, 0x1B, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
                         0x28, 0x2D, 0x2E, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x5B, 0x5C, 0xBA,
                         0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xDB, 0xDC, 0xDD, 0xDE, 0x6B, 0x6D,
                         0x6A, 0x6F, 0x6E};
  // Letters, digits, keypad digits and function keys are runs of consecutive codes, so they are
  // generated; the list above holds the codes outside these runs.
  for (int i = 0; i < 26; ++i) codes.push_back(0x41 + i);
  for (int i = 0; i < 10; ++i) codes.push_back(0x30 + i), codes.push_back(0x60 + i);
  for (int i = 0; i < 12; ++i) codes.push_back(0x70 + i);
  for (int vk : codes) {
    EXPECT_NE(vkToKeysym(vk, false), 0u) << std::hex << vk;
    EXPECT_NE(vkToKeysym(vk, true), 0u) << std::hex << vk;
  }
}

// Letters map to their lower-case keysyms, which name the unshifted key. The generic codes 0x11
// and 0x12 take their side from the extended flag, while 0xA3 is the right Control even without
// it. Codes that are no key give 0, which is NoSymbol, and -0x41 and 0x141 must not be reduced to
// 0x41.
TEST(KeymapTest, MapsToUSLayoutKeysyms) {
  struct Case {
    int vk;
    bool ext;
    std::uint32_t keysym;
  } cases[] = {
      {0x41, false, XK_a},          {0x5A, false, XK_z},           {0x30, false, XK_0},
      {0x39, false, XK_9},          {0x60, false, XK_KP_0},        {0x69, false, XK_KP_9},
      {0x70, false, XK_F1},         {0x7B, false, XK_F12},         {0x0D, false, XK_Return},
      {0x0D, true, XK_KP_Enter},    {0x11, false, XK_Control_L},   {0x11, true, XK_Control_R},
      {0x12, false, XK_Alt_L},      {0x12, true, XK_Alt_R},        {0xA3, false, XK_Control_R},
      {0xA5, true, XK_Alt_R},       {0x21, true, XK_Prior},        {0x22, true, XK_Next},
      {0x25, true, XK_Left},        {0x28, true, XK_Down},         {0xC0, false, XK_grave},
      {0xBB, false, XK_equal},      {0xBD, false, XK_minus},       {0xDC, false, XK_backslash},
      {0x6E, false, XK_KP_Decimal}, {0x6A, false, XK_KP_Multiply}, {0x20, false, XK_space},
      {0x07, false, 0},             {0, false, 0},                 {255, true, 0},
      {-0x41, false, 0},            {0x141, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vkToKeysym(c.vk, c.ext), c.keysym) << std::hex << c.vk << " ext " << c.ext;
  }
}
#endif

}  // namespace
}  // namespace morvek::platform
