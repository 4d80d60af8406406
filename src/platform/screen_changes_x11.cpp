// Screen changes on X11: damage to the root window (XDamage), a new pointer
// shape (XFixes) and pointer moves (XInput2 raw motion), watched on a
// connection and a thread of their own that sleeps while nothing happens.
// Pointer warps, which no device reports, are caught by a pointer check
// every 250 ms; without XInput2 it runs every 15 ms.
#include "platform/screen_changes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include "platform/x11_display.hpp"

namespace morvek::platform {

namespace {

constexpr int kPointerCheckMs = 250;      // with raw motion events
constexpr int kPointerPollMs = 15;        // without them

class x11Watch final : public ScreenWatch {
 public:
  x11Watch(X11Display display, int damageEvent, int fixesEvent, int xiOpcode, std::function<void()> onChange)
      : display_(std::move(display)), damageEvent_(damageEvent), fixesEvent_(fixesEvent),
        xiOpcode_(xiOpcode), onChange_(std::move(onChange)) {
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~x11Watch() override {
    stop_.store(true);
    if (wake_[1] >= 0) {
      const char b = 0;
      [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
    }
    thread_.join();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  void run() {
    Display* d = display_.get();
    const Window root = DefaultRootWindow(d);
    Damage damage = 0;
    {
      XErrorTrap trap(d);
      damage = XDamageCreate(d, root, XDamageReportNonEmpty);
      XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
      if (xiOpcode_ >= 0) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(d, root, &mask, 1);
      }
      XFlush(d);
    }
    const int checkMs = xiOpcode_ >= 0 ? kPointerCheckMs : kPointerPollMs;
    auto nextCheck = std::chrono::steady_clock::now();
    int lastX = -1, lastY = -1;
    while (!stop_.load() && !display_.lost()) {
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const auto untilCheck = std::chrono::duration_cast<std::chrono::milliseconds>(
          nextCheck - std::chrono::steady_clock::now());
      // Events that Xlib has read already (with a reply, say) wake no poll.
      if (XEventsQueued(d, QueuedAfterFlush) == 0) {
        ::poll(fds, wake_[0] >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(0, untilCheck.count())));
      }
      if (stop_.load()) break;
      bool changed = false;
      XErrorTrap trap(d);
      bool damaged = false;
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == damageEvent_ + XDamageNotify) damaged = true;
        if (ev.type == fixesEvent_ + XFixesCursorNotify) changed = true;
        if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode_ && ev.xcookie.evtype == XI_RawMotion) {
          changed = true;
        }
      }
      if (damaged) {
        // Reported again only once the damage so far is taken away.
        XDamageSubtract(d, damage, None, None);
        XFlush(d);
        changed = true;
      }
      if (const auto now = std::chrono::steady_clock::now(); now >= nextCheck) {
        nextCheck = now + std::chrono::milliseconds(checkMs);
        Window rootRet = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (XQueryPointer(d, root, &rootRet, &child, &x, &y, &wx, &wy, &mask) && (x != lastX || y != lastY)) {
          if (lastX != -1) changed = true;
          lastX = x;
          lastY = y;
        }
      }
      if (changed) onChange_();
    }
    if (damage && !display_.lost()) {
      XErrorTrap trap(d);
      XDamageDestroy(d, damage);
      XSync(d, False);
    }
  }

  X11Display display_;
  int damageEvent_;
  int fixesEvent_;
  int xiOpcode_;  // -1 without XInput2
  std::function<void()> onChange_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ScreenWatch> watchScreen(std::function<void()> onChange) {
  auto display = X11Display::open();
  if (!display) return nullptr;
  Display* d = display->get();
  int damageEvent = 0, damageError = 0, fixesEvent = 0, fixesError = 0;
  {
    XErrorTrap trap(d);
    if (!XDamageQueryExtension(d, &damageEvent, &damageError) ||
        !XFixesQueryExtension(d, &fixesEvent, &fixesError)) {
      return nullptr;
    }
  }
  // Raw motion needs XInput 2.0; without it the pointer is polled.
  int xiOpcode = -1, xiEvent = 0, xiError = 0;
  {
    XErrorTrap trap(d);
    int major = 2, minor = 0;
    if (!XQueryExtension(d, "XInputExtension", &xiOpcode, &xiEvent, &xiError) ||
        XIQueryVersion(d, &major, &minor) != Success) {
      xiOpcode = -1;
    }
  }
  return std::make_unique<x11Watch>(std::move(*display), damageEvent, fixesEvent, xiOpcode, std::move(onChange));
}

}  // namespace morvek::platform
