// X11 input: XTest events on the connection's default screen, positions
// taken relative to the primary monitor, keys typed through this display's
// own keycodes for the US-layout keysyms.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/input.hpp"
#include "platform/input_rules.hpp"
#include "platform/keymap.hpp"
#include "platform/x11_display.hpp"

namespace morvek::platform {

namespace {

// The input connection, separate from the capture's so that input never
// waits for a frame. Guarded by inputLock(), as is heldInputs().
struct InputSession {
  explicit InputSession(X11Display d) : display(std::move(d)) {}
  X11Display display;
  bool xtest = false;
};

std::mutex& inputLock() {
  static std::mutex lock;
  return lock;
}

std::optional<InputSession>& inputSession() {
  static std::optional<InputSession> session;
  return session;
}

// The keycodes and buttons pressed through XTest and not released since.
// Kept across a lost connection: the fresh one may reach the same server,
// where they are still down.
HeldInputs& heldInputs() {
  static HeldInputs held;
  return held;
}

// Runs `act` with the input connection under an error trap, waiting until
// the server has handled what it sent. The caller holds the input lock. A
// kept connection found dead gets one more try on a fresh one, so the first
// event after the display comes back is not lost; `act` must therefore be
// safe to repeat. Without XTest nothing is sent.
template <class Act>
void withInputLocked(Act&& act) {
  auto& session = inputSession();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool fresh = !session || session->display.lost();
    if (fresh) {
      session.reset();
      auto display = X11Display::open();
      if (!display) return;
      Display* d = display->get();
      session.emplace(std::move(*display));
      XErrorTrap trap(d);
      int event = 0, error = 0, major = 0, minor = 0;
      session->xtest = XTestQueryExtension(d, &event, &error, &major, &minor) == True;
    }
    if (!session->xtest) return;
    {
      XErrorTrap trap(session->display.get());
      act(session->display);
      trap.syncFailed();
    }
    if (!session->display.lost()) return;
    session.reset();
    if (fresh) return;
  }
}

template <class Act>
void withInput(Act&& act) {
  std::lock_guard lock(inputLock());
  withInputLocked(std::forward<Act>(act));
}

void moveOn(const X11Display& connection, double x, double y) {
  Display* d = connection.get();
  const ScreenRect monitor = primaryMonitor(connection);
  if (monitor.width < 2 || monitor.height < 2) return;
  XTestFakeMotionEvent(d, DefaultScreen(d), monitor.x + targetPixel(x, monitor.width),
                       monitor.y + targetPixel(y, monitor.height), CurrentTime);
}

unsigned int xButton(MouseButton button) {
  switch (button) {
    case MouseButton::middle: return Button2;
    case MouseButton::right: return Button3;
    case MouseButton::left: break;
  }
  return Button1;
}

}  // namespace

void moveMouse(double x, double y) {
  withInput([&](const X11Display& c) { moveOn(c, x, y); });
}

void mouseButton(std::string_view button, bool down, double x, double y) {
  const unsigned int b = xButton(buttonOf(button));
  withInput([&](const X11Display& c) {
    moveOn(c, x, y);
    XTestFakeButtonEvent(c.get(), b, down ? True : False, CurrentTime);
    heldInputs().note({HeldInput::Kind::button, b, 0}, down);
  });
}

void mouseWheel(std::int64_t d) {
  const std::int64_t amount = clampWheel(d);
  const int clicks = wheelClicks(amount);
  if (clicks == 0) return;
  // Away from the user scrolls up: button 4; toward the user: button 5.
  const unsigned int b = amount > 0 ? Button4 : Button5;
  withInput([&](const X11Display& c) {
    Display* display = c.get();
    for (int i = 0; i < clicks; ++i) {
      XTestFakeButtonEvent(display, b, True, CurrentTime);
      XTestFakeButtonEvent(display, b, False, CurrentTime);
    }
  });
}

void keyTap(std::int64_t vk, bool down, bool ext) {
  if (!validVk(vk)) return;
  const KeySym keysym = vkToKeysym(vk, ext);
  if (keysym == 0) return;
  withInput([&](const X11Display& c) {
    Display* d = c.get();
    const KeyCode code = XKeysymToKeycode(d, keysym);
    if (code == 0) return;  // this keyboard has no such key
    XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
    heldInputs().note({HeldInput::Kind::key, code, 0}, down);
  });
}

// When no server answers, what was held is forgotten: a server that went
// away holds nothing any more.
void releaseAllInput() {
  std::lock_guard lock(inputLock());
  if (heldInputs().empty()) return;
  const std::vector<HeldInput> held = heldInputs().takeAll();
  withInputLocked([&](const X11Display& c) {
    Display* d = c.get();
    for (const HeldInput& input : held) {
      if (input.kind == HeldInput::Kind::key) {
        XTestFakeKeyEvent(d, input.code, False, CurrentTime);
      } else {
        XTestFakeButtonEvent(d, input.code, False, CurrentTime);
      }
    }
  });
}

}  // namespace morvek::platform
