#include "platform/x11_display.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace morvek::platform {

namespace {

thread_local XErrorTrap* tlTrap = nullptr;
XErrorHandler previousErrorHandler = nullptr;

// Process-wide: a protocol error on a display that this thread has trapped is
// recorded; any other goes to whoever handled errors before us.
int onProtocolError(Display* display, XErrorEvent* event);

// Process-wide: returning lets Xlib carry on to the connection's own exit
// callback. Ours marks the connection lost; every other connection keeps
// Xlib's default callback, which ends the process as before.
int onIOError(Display*) { return 0; }

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    previousErrorHandler = XSetErrorHandler(&onProtocolError);
    XSetIOErrorHandler(&onIOError);
  });
}

}  // namespace

struct XErrorDispatch {
  static bool record(Display* display, int code) {
    for (XErrorTrap* t = tlTrap; t != nullptr; t = t->outer_) {
      if (t->display_ == display) {
        if (t->errorCode_ == 0) t->errorCode_ = code;
        return true;
      }
    }
    return false;
  }
};

namespace {

int onProtocolError(Display* display, XErrorEvent* event) {
  if (XErrorDispatch::record(display, event->error_code ? event->error_code : -1)) return 0;
  return previousErrorHandler ? previousErrorHandler(display, event) : 0;
}

}  // namespace

XErrorTrap::XErrorTrap(XDisplayHandle display) : display_(display), outer_(tlTrap) { tlTrap = this; }

XErrorTrap::~XErrorTrap() { tlTrap = outer_; }

bool XErrorTrap::syncFailed() {
  XSync(display_, False);
  return failed();
}

struct X11Display::State {
  Display* display = nullptr;
  std::atomic<bool> lost{false};
  bool monitors = false;
};

namespace {

// Asked once per connection, through the core protocol first: libXrandr
// keeps a record per connection that it never frees when the server lacks
// the extension.
bool serverHasMonitors(Display* display) {
  int opcode = 0, event = 0, error = 0, major = 0, minor = 0;
  if (!XQueryExtension(display, "RANDR", &opcode, &event, &error)) return false;
  if (!XRRQueryVersion(display, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 5);
}

}  // namespace

std::optional<X11Display> X11Display::open() {
  installHandlers();
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(nullptr);
  if (state->display == nullptr) return std::nullopt;
  XSetIOErrorExitHandler(
      state->display, [](Display*, void* s) { static_cast<State*>(s)->lost = true; }, state.get());
  {
    XErrorTrap trap(state->display);
    state->monitors = serverHasMonitors(state->display);
  }
  return X11Display(std::move(state));
}

X11Display::X11Display(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Display::X11Display(X11Display&&) noexcept = default;
X11Display& X11Display::operator=(X11Display&&) noexcept = default;

X11Display::~X11Display() {
  if (!state_) return;
  // Closing flushes; errors it brings up belong to nobody by now.
  XErrorTrap trap(state_->display);
  XCloseDisplay(state_->display);
}

XDisplayHandle X11Display::get() const { return state_->display; }

bool X11Display::lost() const { return state_->lost; }

bool X11Display::hasMonitors() const { return state_->monitors; }

namespace {

using MonitorList = std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)>;

}  // namespace

ScreenRect primaryMonitor(const X11Display& connection) {
  Display* display = connection.get();
  const Window root = DefaultRootWindow(display);
  // XGetGeometry is one round trip; XGetWindowAttributes would be two.
  Window rootOfRoot = 0;
  int rootX = 0, rootY = 0;
  unsigned rootWidth = 0, rootHeight = 0, border = 0, depth = 0;
  if (!XGetGeometry(display, root, &rootOfRoot, &rootX, &rootY, &rootWidth, &rootHeight, &border,
                    &depth)) {
    return {};
  }
  const ScreenRect whole{0, 0, static_cast<int>(rootWidth), static_cast<int>(rootHeight)};
  if (!connection.hasMonitors()) return whole;

  int count = 0;
  MonitorList monitors(XRRGetMonitors(display, root, True, &count), &XRRFreeMonitors);
  if (!monitors || count <= 0) return whole;
  const XRRMonitorInfo* chosen = monitors.get();
  for (int i = 0; i < count; ++i) {
    if (monitors.get()[i].primary) {
      chosen = &monitors.get()[i];
      break;
    }
  }
  // A monitor may be declared partly outside the root window; only the part
  // inside can be read.
  const int left = std::max(chosen->x, 0);
  const int top = std::max(chosen->y, 0);
  const int right = std::min(chosen->x + chosen->width, whole.width);
  const int bottom = std::min(chosen->y + chosen->height, whole.height);
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

}  // namespace morvek::platform
