// Input injection against a private Xvfb: where the pointer lands, and which
// button, wheel and key events reach a window that records them.

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "input_events.hpp"
#include "platform/input.hpp"
#include "platform/x11_display.hpp"
#include "x_test_support.hpp"

namespace morvek::platform {
namespace {

using proto::wire;
using testing::sharedXvfb;

// The primary monitor sits right of a 1366-pixel one, 100 pixels down.
constexpr ScreenRect kMonitor{1366, 100, 1920, 1080};

using testing::event;
using testing::key;
using testing::wheel;

// One recorded event, cut down to what the tests compare. The defaulted equality lets a whole
// sequence of events be checked with a single EXPECT_EQ on vectors, so order, count and content
// are tested together.
struct Seen {
  int type;         // ButtonPress, ButtonRelease, KeyPress, KeyRelease
  unsigned detail;  // button or keycode
  int x, y;         // root position, for buttons
  bool operator==(const Seen&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Seen;
// without it a failed comparison prints raw bytes.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{type " << s.type << ", detail " << s.detail << ", at " << s.x << "," << s.y << "}";
}

// Each test gets its own connection and a window over the whole screen that holds the keyboard
// focus, so button events at any position and key events both arrive there. Tests inject with
// applyInput, which takes no display, and then watch the result through this connection: drain()
// for events, pointer(), keysDown() and buttonsDown() for server state. The server is shared by
// the tests, so whatever one leaves pressed is still down in the next.
class InputX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(sharedXvfb().running()); }

  void SetUp() override {
    // A null name makes Xlib take the display from the DISPLAY environment variable.
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    testing::setPrimaryMonitor(display_, kMonitor);
    // This is the size of the whole X screen, not of the primary monitor, so the window also
    // catches clicks that land on the wrong monitor.
    const int w = DisplayWidth(display_, 0), h = DisplayHeight(display_, 0);
    window_ = testing::showRect(display_, {0, 0, w, h}, {0, 0, 0},
                                ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
    // The server sends key events to the focus window. Focus can only be set on a viewable window,
    // so the window must be shown first.
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    // Throws away events that arrived during setup, so that a test's first drain() holds only what
    // the test caused.
    drain();
  }
  void TearDown() override { XCloseDisplay(display_); }

  // Everything the window has received since the last call.
  std::vector<Seen> drain() {
    // The round trip brings in the events that the server sent before its reply. False keeps them
    // in the queue; True would discard them.
    XSync(display_, False);
    std::vector<Seen> seen;
    // XNextEvent blocks on an empty queue, hence the check before each call. Events of other
    // types, such as MappingNotify, which clients get without asking, are taken off the queue and
    // dropped.
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == ButtonPress || e.type == ButtonRelease) {
        // Root coordinates, so that they compare directly with kMonitor offsets and with
        // pointer().
        seen.push_back({e.type, e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root});
      } else if (e.type == KeyPress || e.type == KeyRelease) {
        // The position is set to zero for keys, so expected key events need not know where the
        // pointer is.
        seen.push_back({e.type, e.xkey.keycode, 0, 0});
      }
    }
    return seen;
  }

  // The pointer's position in root coordinates, asked from the server rather than gathered from
  // motion events, which the window does not select.
  std::pair<int, int> pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  // Gives 0 when no key of the server's current keyboard map carries the keysym.
  unsigned keycode(KeySym keysym) { return XKeysymToKeycode(display_, keysym); }

  // The keycodes the server holds down now.
  std::vector<unsigned> keysDown() {
    // The server answers with 256 bits, one for each keycode: code 38 is bit 6 of byte 4. The scan
    // goes upwards, so the result is sorted by keycode and not by the order of pressing.
    char map[32] = {};
    XQueryKeymap(display_, map);
    std::vector<unsigned> down;
    for (unsigned code = 0; code < 256; ++code) {
      if (map[code / 8] & (1 << (code % 8))) down.push_back(code);
    }
    return down;
  }

  // The pointer buttons the server holds down now, as a state mask.
  unsigned buttonsDown() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    // The state mask also carries modifiers such as Shift and Control, which would otherwise make
    // a held key look like a button.
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }

  Display* display_ = nullptr;
  Window window_ = 0;
};

// The position as fractions of the primary monitor, and the pixel expected relative to that
// monitor's corner; the test adds the corner itself.
struct MoveCase {
  double x, y;
  int px, py;  // expected pixel of the primary monitor
};

class MoveTest : public InputX11Test, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MoveTest, PointerLandsOnTheTargetPixelOfThePrimaryMonitor) {
  const auto c = GetParam();
  // Starts at a point outside the primary monitor, so a move that did nothing cannot pass for one
  // that landed.
  testing::warpPointer(display_, 5, 5);
  applyInput(event("move", c.x, c.y));
  EXPECT_EQ(pointer(), std::make_pair(kMonitor.x + c.px, kMonitor.y + c.py));
  // A move alone must not press or release anything.
  EXPECT_TRUE(drain().empty());
}

// In the last case the NaN counts as 0 for x only, while y is still used: 0.25 * 1079 = 269.75,
// truncated to 269.
INSTANTIATE_TEST_SUITE_P(
    Positions, MoveTest,
    ::testing::Values(MoveCase{1.5, -0.2, 1919, 0},  // clamped: right-most column, top row
                      MoveCase{0.5, 0.5, 959, 539},  // half of 1919, truncated
                      MoveCase{0, 0, 0, 0},
                      MoveCase{1, 1, 1919, 1079},
                      MoveCase{std::numeric_limits<double>::quiet_NaN(), 0.25, 0, 269}));

// The button name as it is sent, and the X button that must result.
struct ButtonCase {
  std::string b;
  unsigned button;
};

class ButtonTest : public InputX11Test, public ::testing::WithParamInterface<ButtonCase> {};

// "down" moves first, then presses where the pointer now is; "up" releases.
TEST_P(ButtonTest, PressAndReleaseReachTheWindowAtTheMovedPosition) {
  const auto& c = GetParam();
  applyInput(event("down", 0.25, 0.75, c.b));
  applyInput(event("up", 0.5, 0.5, c.b));
  const int x0 = kMonitor.x + 479, y0 = kMonitor.y + 809;  // 0.25 * 1919, 0.75 * 1079
  // The release is expected at the position that "up" carries, not at the place of the press, so
  // "up" has to move the pointer before it releases.
  const int x1 = kMonitor.x + 959, y1 = kMonitor.y + 539;
  EXPECT_EQ(drain(), (std::vector<Seen>{{ButtonPress, c.button, x0, y0},
                                        {ButtonRelease, c.button, x1, y1}}));
}

// Names match exactly and with case: only "right" and "middle" select those buttons, and the other
// names here, even "Right" and the empty one, mean left.
INSTANTIATE_TEST_SUITE_P(Names, ButtonTest,
                         ::testing::Values(ButtonCase{"left", Button1}, ButtonCase{"", Button1},
                                           ButtonCase{"LEFT", Button1}, ButtonCase{"Right", Button1},
                                           ButtonCase{"MIDDLE", Button1}, ButtonCase{"x", Button1},
                                           ButtonCase{"right", Button3},
                                           ButtonCase{"middle", Button2}));

// In X11 the wheel is a pair of buttons, 4 for up and 5 for down, and each click is a press
// followed by a release. With zero clicks the button is not looked at.
struct WheelCase {
  std::int64_t d;
  unsigned button;
  int clicks;
};

class WheelTest : public InputX11Test, public ::testing::WithParamInterface<WheelCase> {};

TEST_P(WheelTest, WheelClicksAreClampedAndRoundedTowardZero) {
  const auto c = GetParam();
  applyInput(wheel(c.d));
  std::vector<Seen> expected;
  // Where the pointer stands depends on what ran before on the shared server, so it is asked for
  // rather than assumed.
  const auto [x, y] = pointer();
  for (int i = 0; i < c.clicks; ++i) {
    expected.push_back({ButtonPress, c.button, x, y});
    expected.push_back({ButtonRelease, c.button, x, y});
  }
  EXPECT_EQ(drain(), expected);
}

// A notch is 120, and part of a further notch is dropped: 359 gives 2 clicks and -1199 gives 9. A
// nonzero amount below one notch still gives one click, as -1 shows. The int64 minimum has no
// positive counterpart, so it must be clamped before its sign is removed.
INSTANTIATE_TEST_SUITE_P(Amounts, WheelTest,
                         ::testing::Values(WheelCase{5000, Button4, 10}, WheelCase{-5000, Button5, 10},
                                           WheelCase{0, 0, 0}, WheelCase{120, Button4, 1},
                                           WheelCase{-1, Button5, 1}, WheelCase{359, Button4, 2},
                                           WheelCase{-1199, Button5, 9},
                                           WheelCase{std::numeric_limits<std::int64_t>::min(),
                                                     Button5, 10}));

struct KeyCase {
  std::int64_t vk;
  bool ext;
  KeySym keysym;  // NoSymbol: nothing may reach the window
};

class KeyTest : public InputX11Test, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTest, PressAndReleaseTypeTheUSLayoutKey) {
  const auto c = GetParam();
  applyInput(key(c.vk, true, c.ext));
  applyInput(key(c.vk, false, c.ext));
  const auto seen = drain();
  // For a code that is no key, the release must be swallowed as well as the press.
  if (c.keysym == NoSymbol) {
    EXPECT_TRUE(seen.empty());
    return;
  }
  const unsigned code = keycode(c.keysym);
  // Stops here if the keyboard map has no such key, since a comparison with keycode 0 would blame
  // the injection instead.
  ASSERT_NE(code, 0u) << "the test keyboard lacks the key";
  // Exactly one press and one release: an extra modifier event around the key would fail too.
  EXPECT_EQ(seen, (std::vector<Seen>{{KeyPress, code, 0, 0}, {KeyRelease, code, 0, 0}}));
}

// The extended flag picks the right-hand or keypad twin of 0x0D, 0x11 and 0x12, while 0xA2 and
// 0xA3 name their side themselves. -65 and 0x10041 would turn into 0x41, the letter a, if the sign
// or the upper bits were lost, so they must be refused before any narrowing.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTest,
    ::testing::Values(KeyCase{0x41, false, XK_a}, KeyCase{0x5A, false, XK_z},
                      KeyCase{0x35, false, XK_5}, KeyCase{0x0D, false, XK_Return},
                      KeyCase{0x0D, true, XK_KP_Enter}, KeyCase{0xA2, false, XK_Control_L},
                      KeyCase{0xA3, true, XK_Control_R}, KeyCase{0x11, true, XK_Control_R},
                      KeyCase{0x11, false, XK_Control_L}, KeyCase{0x12, true, XK_Alt_R},
                      KeyCase{0xA4, false, XK_Alt_L}, KeyCase{0x25, true, XK_Left},
                      KeyCase{0x2E, true, XK_Delete}, KeyCase{0x7B, false, XK_F12},
                      KeyCase{0x6F, true, XK_KP_Divide}, KeyCase{0xBA, false, XK_semicolon},
                      KeyCase{0xDE, false, XK_apostrophe}, KeyCase{0x5B, false, XK_Super_L},
                      KeyCase{0, false, NoSymbol}, KeyCase{255, false, NoSymbol},
                      KeyCase{-65, false, NoSymbol}, KeyCase{0x10041, false, NoSymbol},
                      KeyCase{0x07, false, NoSymbol}));

// What a viewer held when control ended is let go of, last pressed first,
// from a thread other than the one that pressed it; keys and buttons it
// pressed and released itself are not released again.
TEST_F(InputX11Test, ReleaseAllLetsGoOfWhatTheViewerHeld) {
  applyInput(event("down", 0.5, 0.5, "left"));
  applyInput(event("down", 0.5, 0.5, "middle"));
  applyInput(event("up", 0.5, 0.5, "middle"));
  applyInput(key(0xA2, true, false));  // Control_L
  applyInput(key(0x41, true, false));  // a
  applyInput(key(0x42, true, false));  // b, released by the viewer itself
  applyInput(key(0x42, false, false));
  const unsigned ctrl = keycode(XK_Control_L), a = keycode(XK_a);
  // keysDown() sorts by keycode, and min and max put the two expected codes in that order without
  // assuming which is lower.
  ASSERT_EQ(keysDown(), (std::vector<unsigned>{std::min(ctrl, a), std::max(ctrl, a)}));
  ASSERT_EQ(buttonsDown(), unsigned{Button1Mask});
  // Removes the presses, so the next drain() shows only what releaseAllInput sends.
  drain();
  const auto [x, y] = pointer();

  // The join makes sure the release call has returned before the server's state is checked.
  std::thread([] { releaseAllInput(); }).join();

  EXPECT_TRUE(keysDown().empty());
  EXPECT_EQ(buttonsDown(), 0u);
  // The presses still open were left button, Control, a, so they come back as a, Control, left
  // button. The middle button and b are missing because they were already up.
  EXPECT_EQ(drain(), (std::vector<Seen>{{KeyRelease, a, 0, 0},
                                        {KeyRelease, ctrl, 0, 0},
                                        {ButtonRelease, Button1, x, y}}));
  // The first call must have emptied the record of held inputs, so a second one sends nothing, and
  // neither moves the pointer.
  releaseAllInput();
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(pointer(), std::make_pair(x, y));
}

// With nothing of its own held, a release sends nothing, and keys and
// buttons that someone else holds stay down.
TEST_F(InputX11Test, ReleaseAllLeavesOtherInputAlone) {
  const unsigned shift = keycode(XK_Shift_L);
  // Pressed through the test's own connection and not through applyInput, so these stand for input
  // that the viewer never made.
  XTestFakeKeyEvent(display_, shift, True, CurrentTime);
  XTestFakeButtonEvent(display_, Button3, True, CurrentTime);
  testing::warpPointer(display_, 11, 13);
  drain();

  releaseAllInput();

  EXPECT_EQ(keysDown(), std::vector<unsigned>{shift});
  EXPECT_EQ(buttonsDown(), unsigned{Button3Mask});
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(pointer(), std::make_pair(11, 13));
  // The server outlives this test, so the key and button are let go of here; left down, they would
  // show up in later checks of the held state. The XSync makes the server process this before the
  // connection is closed.
  XTestFakeButtonEvent(display_, Button3, False, CurrentTime);
  XTestFakeKeyEvent(display_, shift, False, CurrentTime);
  XSync(display_, False);
}

TEST_F(InputX11Test, UnknownActionsDoNothing) {
  testing::warpPointer(display_, 7, 9);
  for (const char* a : {"", "Move", "click", "keydown"}) {
    // Every field holds a usable value, so an action taken by mistake would show: a move to the
    // centre, a left press, one wheel click or the letter a.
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
