// Windows input injection against the real system (under Wine, its X
// server): where the pointer lands, and which button, wheel and key messages
// reach a window that covers the primary monitor and has the focus.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "input_events.hpp"
#include "platform/input.hpp"
#include "win_test_support.hpp"

#include <windowsx.h>

namespace morvek::platform {
namespace {

using proto::wire;
using testing::TestWindow;

using testing::event;
using testing::key;
using testing::wheel;

// A received message reduced to what these tests check: for buttons the
// client position (the window's client area is the screen), for the wheel
// its delta, for keys the virtual key and the extended-key bit of lParam.
struct Seen {
  UINT message;
  int a = 0, b = 0;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{message 0x" << std::hex << s.message << std::dec << ", " << s.a << ", " << s.b << "}";
}

Seen reduce(const TestWindow::Received& r) {
  switch (r.message) {
    case WM_MOUSEWHEEL:
      return {r.message, GET_WHEEL_DELTA_WPARAM(r.wParam), 0};
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      return {r.message, int(r.wParam), int((r.lParam >> 24) & 1)};
    default:
      return {r.message, GET_X_LPARAM(r.lParam), GET_Y_LPARAM(r.lParam)};
  }
}

class InputWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(window_.prepare()) << "the test window is not in front with the focus";
    w_ = testing::screenWidth();
    h_ = testing::screenHeight();
    ASSERT_GE(w_, 2);
    ASSERT_GE(h_, 2);
  }

  std::vector<Seen> drain() {
    std::vector<Seen> seen;
    for (const auto& r : window_.drain()) seen.push_back(reduce(r));
    return seen;
  }

  static std::pair<int, int> pointer() {
    POINT p{-1, -1};
    GetCursorPos(&p);
    return {int(p.x), int(p.y)};
  }

  // Those of `keys` (virtual keys and mouse buttons) that the system holds
  // down now.
  static std::vector<int> down(std::initializer_list<int> keys) {
    std::vector<int> held;
    for (const int k : keys) {
      if (GetAsyncKeyState(k) & 0x8000) held.push_back(k);
    }
    return held;
  }

  // One key event typed straight through the system, as the local user's.
  static void typeOwnKey(WORD vk, bool down) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    SendInput(1, &in, sizeof in);
  }

  TestWindow& window_ = TestWindow::shared();
  int w_ = 0, h_ = 0;
};

// An expected pixel as a fraction num/den of the last column or row, in
// integer arithmetic: what truncating fraction * (extent - 1) gives.
struct Target {
  int num, den;
  int of(int extent) const { return (extent - 1) * num / den; }
};

struct MoveCase {
  double x, y;
  Target px, py;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << "move to " << c.x << "," << c.y; }

class MoveTest : public InputWinTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MoveTest, PointerLandsOnTheTargetPixelOfThePrimaryMonitor) {
  const auto c = GetParam();
  // A start that is none of the targets, so a move that did nothing shows.
  ASSERT_TRUE(SetCursorPos(w_ / 3, h_ / 3));
  applyInput(event("move", c.x, c.y));
  EXPECT_EQ(pointer(), std::make_pair(c.px.of(w_), c.py.of(h_)));
  EXPECT_TRUE(drain().empty());
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Positions, MoveTest,
    ::testing::Values(MoveCase{1.5, -0.2, {1, 1}, {0, 1}},  // clamped: right-most column, top row
                      MoveCase{0.5, 0.5, {1, 2}, {1, 2}},   // half of the last column, truncated
                      MoveCase{0, 0, {0, 1}, {0, 1}},
                      MoveCase{1, 1, {1, 1}, {1, 1}},
                      MoveCase{0.75, 0.25, {3, 4}, {1, 4}},
                      MoveCase{kNaN, 0.25, {0, 1}, {1, 4}},
                      MoveCase{kInf, -kInf, {1, 1}, {0, 1}},
                      MoveCase{-1e300, 1e300, {0, 1}, {1, 1}}));

// Every column near the edges, where rounding in the conversion to the
// system's absolute coordinates is most likely to land a pixel short.
TEST_F(InputWinTest, EveryColumnNearTheEdgesIsReachedExactly) {
  // Pairs of (column, row): the first 21 of each, then the last four.
  std::vector<std::pair<int, int>> targets;
  for (int i = 0; i <= 20; ++i) targets.emplace_back(i, i);
  for (int i = 4; i >= 1; --i) targets.emplace_back(w_ - i, h_ - i);
  for (const auto& [px, py] : targets) {
    ASSERT_TRUE(SetCursorPos(w_ / 3, h_ / 3));
    moveMouse((px + 0.25) / (w_ - 1), (py + 0.25) / (h_ - 1));
    EXPECT_EQ(pointer(), std::make_pair(px, py));
  }
  EXPECT_TRUE(drain().empty());
}

struct ButtonCase {
  std::string b;
  UINT down, up;
};

void PrintTo(const ButtonCase& c, std::ostream* os) { *os << "button \"" << c.b << "\""; }

class ButtonTest : public InputWinTest, public ::testing::WithParamInterface<ButtonCase> {};

// "down" moves first, then presses where the pointer now is; "up" moves and
// releases. Each reaches the window once, at the moved position.
TEST_P(ButtonTest, PressAndReleaseReachTheWindowAtTheMovedPosition) {
  const auto& c = GetParam();
  applyInput(event("down", 0.25, 0.75, c.b));
  applyInput(event("up", 0.5, 0.5, c.b));
  const int x0 = (w_ - 1) / 4, y0 = 3 * (h_ - 1) / 4;
  const int x1 = (w_ - 1) / 2, y1 = (h_ - 1) / 2;
  EXPECT_EQ(drain(), (std::vector<Seen>{{c.down, x0, y0}, {c.up, x1, y1}}));
  EXPECT_EQ(pointer(), std::make_pair(x1, y1));
}

INSTANTIATE_TEST_SUITE_P(
    Names, ButtonTest,
    ::testing::Values(ButtonCase{"left", WM_LBUTTONDOWN, WM_LBUTTONUP},
                      ButtonCase{"", WM_LBUTTONDOWN, WM_LBUTTONUP},
                      ButtonCase{"LEFT", WM_LBUTTONDOWN, WM_LBUTTONUP},
                      ButtonCase{"Right", WM_LBUTTONDOWN, WM_LBUTTONUP},
                      ButtonCase{"MIDDLE", WM_LBUTTONDOWN, WM_LBUTTONUP},
                      ButtonCase{"x", WM_LBUTTONDOWN, WM_LBUTTONUP},
                      ButtonCase{"right", WM_RBUTTONDOWN, WM_RBUTTONUP},
                      ButtonCase{"middle", WM_MBUTTONDOWN, WM_MBUTTONUP}));

struct WheelCase {
  std::int64_t d;
  int delta;  // 0: nothing may reach the window
};

void PrintTo(const WheelCase& c, std::ostream* os) { *os << "wheel " << c.d; }

class WheelTest : public InputWinTest, public ::testing::WithParamInterface<WheelCase> {};

TEST_P(WheelTest, WheelAmountIsClampedBeforeItIsSent) {
  const auto c = GetParam();
  applyInput(wheel(c.d));
  std::vector<Seen> expected;
  if (c.delta != 0) expected.push_back({WM_MOUSEWHEEL, c.delta, 0});
  EXPECT_EQ(drain(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Amounts, WheelTest,
    ::testing::Values(WheelCase{5000, 1200}, WheelCase{-5000, -1200}, WheelCase{0, 0},
                      WheelCase{120, 120}, WheelCase{-360, -360}, WheelCase{-1, -1},
                      WheelCase{1200, 1200}, WheelCase{-1201, -1200},
                      WheelCase{std::numeric_limits<std::int64_t>::min(), -1200},
                      WheelCase{std::numeric_limits<std::int64_t>::max(), 1200},
                      WheelCase{0x100000078, 1200}));  // 120 if cut to 32 bits unclamped

struct KeyCase {
  std::int64_t vk;
  bool ext;
  UINT down, up;  // 0: nothing may reach the window
  int key;        // the virtual key the window sees
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << "vk 0x" << std::hex << c.vk << std::dec << (c.ext ? " extended" : "");
}

class KeyTest : public InputWinTest, public ::testing::WithParamInterface<KeyCase> {};

// A press is one key-down message and a release one key-up message, with the
// extended-key bit as asked. The system reports left and right Ctrl and Alt
// under their common key, and Alt and F10 as system keys.
TEST_P(KeyTest, PressAndReleaseReachTheFocusedWindow) {
  const auto c = GetParam();
  applyInput(key(c.vk, true, c.ext));
  const auto pressed = drain();
  applyInput(key(c.vk, false, c.ext));
  const auto released = drain();
  if (c.down == 0) {
    EXPECT_TRUE(pressed.empty());
    EXPECT_TRUE(released.empty());
    return;
  }
  EXPECT_EQ(pressed, (std::vector<Seen>{{c.down, c.key, c.ext}}));
  EXPECT_EQ(released, (std::vector<Seen>{{c.up, c.key, c.ext}}));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTest,
    ::testing::Values(KeyCase{0x41, false, WM_KEYDOWN, WM_KEYUP, 0x41},
                      KeyCase{0x35, false, WM_KEYDOWN, WM_KEYUP, 0x35},
                      KeyCase{0x25, true, WM_KEYDOWN, WM_KEYUP, 0x25},
                      KeyCase{0x25, false, WM_KEYDOWN, WM_KEYUP, 0x25},
                      KeyCase{0x0D, true, WM_KEYDOWN, WM_KEYUP, 0x0D},
                      KeyCase{0x0D, false, WM_KEYDOWN, WM_KEYUP, 0x0D},
                      KeyCase{0x2E, true, WM_KEYDOWN, WM_KEYUP, 0x2E},
                      KeyCase{0xA2, false, WM_KEYDOWN, WM_KEYUP, VK_CONTROL},
                      KeyCase{0xA3, true, WM_KEYDOWN, WM_KEYUP, VK_CONTROL},
                      KeyCase{0x12, true, WM_SYSKEYDOWN, WM_SYSKEYUP, VK_MENU},
                      KeyCase{0xA4, false, WM_SYSKEYDOWN, WM_SYSKEYUP, VK_MENU},
                      KeyCase{0x79, false, WM_SYSKEYDOWN, WM_SYSKEYUP, 0x79},
                      KeyCase{0x7B, false, WM_KEYDOWN, WM_KEYUP, 0x7B},
                      KeyCase{0x5B, true, WM_KEYDOWN, WM_KEYUP, 0x5B},
                      KeyCase{0xBA, false, WM_KEYDOWN, WM_KEYUP, 0xBA},
                      KeyCase{0xFE, false, WM_KEYDOWN, WM_KEYUP, 0xFE},
                      KeyCase{0, false, 0, 0, 0}, KeyCase{255, false, 0, 0, 0},
                      KeyCase{-65, false, 0, 0, 0},
                      KeyCase{0x10041, false, 0, 0, 0}));  // 'A' if cut to 16 bits unchecked

// What a viewer held when control ended is let go of, last pressed first,
// from a thread other than the one that pressed it; keys and buttons it
// pressed and released itself are not released again.
TEST_F(InputWinTest, ReleaseAllLetsGoOfWhatTheViewerHeld) {
  // Buttons first, and their messages handled before any key is pressed:
  // under Wine, a pointer move makes the X server report its own keyboard
  // state, which Wine then takes over, forgetting the keys injected so far.
  applyInput(event("down", 0.5, 0.5, "left"));
  applyInput(event("down", 0.5, 0.5, "middle"));
  applyInput(event("up", 0.5, 0.5, "middle"));
  drain();
  applyInput(key(0xA2, true, false));  // left Ctrl
  applyInput(key(0x41, true, false));  // A
  applyInput(key(0x42, true, false));  // B, released by the viewer itself
  applyInput(key(0x42, false, false));
  const auto watched = {VK_LCONTROL, int('A'), int('B'), VK_LBUTTON, VK_MBUTTON};
  ASSERT_EQ(down(watched), (std::vector<int>{VK_LCONTROL, 'A', VK_LBUTTON}));
  drain();
  const auto [x, y] = pointer();

  std::thread([] { releaseAllInput(); }).join();

  EXPECT_TRUE(down(watched).empty());
  EXPECT_EQ(drain(), (std::vector<Seen>{{WM_KEYUP, 'A', 0},
                                        {WM_KEYUP, VK_CONTROL, 0},
                                        {WM_LBUTTONUP, x, y}}));
  releaseAllInput();
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(pointer(), std::make_pair(x, y));
}

// With nothing of its own held, a release sends nothing, and a key that
// someone else holds stays down.
TEST_F(InputWinTest, ReleaseAllLeavesOtherInputAlone) {
  typeOwnKey(VK_LSHIFT, true);
  drain();

  releaseAllInput();

  EXPECT_EQ(down({VK_LSHIFT, VK_LCONTROL, VK_LBUTTON}), std::vector<int>{VK_LSHIFT});
  EXPECT_TRUE(drain().empty());
  typeOwnKey(VK_LSHIFT, false);
  drain();
}

// Actions outside the table neither move the pointer nor reach the window,
// whatever else the record carries.
TEST_F(InputWinTest, UnknownActionsDoNothing) {
  ASSERT_TRUE(SetCursorPos(7, 9));
  for (const char* a : {"", "Move", "click", "keydown", "DOWN"}) {
    wire w = key(0x41, true, false);
    w.A = a;
    w.X = w.Y = 0.5;
    w.B = "left";
    w.D = 120;
    applyInput(w);
  }
  EXPECT_EQ(pointer(), std::make_pair(7, 9));
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace morvek::platform
