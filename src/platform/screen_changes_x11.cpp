// Screen changes on X11: damage to the root window (XDamage), a new pointer
// shape (XFixes) and pointer moves (asked for every 15 ms), watched on a
// connection and a thread of their own.
#include "platform/screen_changes.hpp"

#include <atomic>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include "platform/x11_display.hpp"

namespace morvek::platform {

namespace {

constexpr int kPointerPollMs = 15;

class x11Watch final : public ScreenWatch {
 public:
  x11Watch(X11Display display, int damageEvent, int fixesEvent, std::function<void()> onChange)
      : display_(std::move(display)), damageEvent_(damageEvent), fixesEvent_(fixesEvent),
        onChange_(std::move(onChange)) {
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
      XFlush(d);
    }
    int lastX = -1, lastY = -1;
    while (!stop_.load() && !display_.lost()) {
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, wake_[0] >= 0 ? 2 : 1, kPointerPollMs);
      if (stop_.load()) break;
      bool changed = false;
      XErrorTrap trap(d);
      bool damaged = false;
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == damageEvent_ + XDamageNotify) damaged = true;
        if (ev.type == fixesEvent_ + XFixesCursorNotify) changed = true;
      }
      if (damaged) {
        // Reported again only once the damage so far is taken away.
        XDamageSubtract(d, damage, None, None);
        XFlush(d);
        changed = true;
      }
      Window rootRet = 0, child = 0;
      int x = 0, y = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (XQueryPointer(d, root, &rootRet, &child, &x, &y, &wx, &wy, &mask) && (x != lastX || y != lastY)) {
        if (lastX != -1) changed = true;
        lastX = x;
        lastY = y;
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
  return std::make_unique<x11Watch>(std::move(*display), damageEvent, fixesEvent, std::move(onChange));
}

}  // namespace morvek::platform
