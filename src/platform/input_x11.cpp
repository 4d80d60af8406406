// X11 input: XTest events on the connection's default screen, positions
// taken relative to the primary monitor, keys typed through this display's
// own keycodes for the US-layout keysyms.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <mutex>
#include <optional>
#include <utility>

#include "platform/input.hpp"
#include "platform/input_rules.hpp"
#include "platform/keymap.hpp"
#include "platform/x11_display.hpp"

namespace morvek::platform {

namespace {

// The input connection, separate from the capture's so that input never
// waits for a frame. Guarded by inputLock().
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

// Runs `act` with the input connection under the input lock and an error
// trap, waiting until the server has handled what it sent. A kept connection
// found dead gets one more try on a fresh one, so the first event after the
// display comes back is not lost. Without XTest nothing is sent.
template <class Act>
void withInput(Act&& act) {
  std::lock_guard lock(inputLock());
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
  });
}

}  // namespace morvek::platform
