#include "platform/x11_display.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace morvek::platform {

namespace {

thread_local XErrorTrap* tlTrap = nullptr;

// Xlib's error and I/O-error handlers are process-wide, and other clients of
// the X server in this process (a toolkit's window) install their own: GTK's
// ignores protocol errors on displays it did not open and ends the process on
// an I/O error on any display. So ours are claimed again at every use of one
// of our connections (`claimHandlers`), and each passes on to the handler it
// displaced what does not concern our connections.
std::mutex claimMu;
std::atomic<XErrorHandler> nextErrorHandler{nullptr};
std::atomic<XIOErrorHandler> nextIOErrorHandler{nullptr};

// Our open connections. Only looked up and changed here, never while
// calling into Xlib.
std::mutex ownedMu;
std::vector<Display*> owned;

void addOwned(Display* display) {
  std::lock_guard lock(ownedMu);
  owned.push_back(display);
}

void removeOwned(Display* display) {
  std::lock_guard lock(ownedMu);
  std::erase(owned, display);
}

bool isTrapped(Display* display);

// A connection of ours: open, or being used under a trap on this thread
// (which covers its closing, after it left the list).
bool isOwned(Display* display) {
  if (isTrapped(display)) return true;
  std::lock_guard lock(ownedMu);
  return std::find(owned.begin(), owned.end(), display) != owned.end();
}

// Set while this thread is inside a handler we passed an error on to. A
// handler that passes errors on in turn may have displaced ours and be
// displaced by ours again later; the flag stops the two calling each other
// for ever.
thread_local bool tlPassingOn = false;

template <typename Handler, typename... Args>
int passOn(Handler next, Args... args) {
  if (next == nullptr || tlPassingOn) return 0;
  tlPassingOn = true;
  const int result = next(args...);
  tlPassingOn = false;
  return result;
}

int onProtocolError(Display* display, XErrorEvent* event);

// Returning lets Xlib carry on to the connection's own exit callback: ours
// marks the connection lost. Another client's connection goes to the handler
// that was there before ours, which may end the process as it chooses.
int onIOError(Display* display) {
  if (isOwned(display)) return 0;
  return passOn(nextIOErrorHandler.load(), display);
}

// Puts our handlers in force, remembering the ones they displace. Cheap
// enough for every use: two swaps of a pointer under Xlib's global lock.
void claimHandlers() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
  std::lock_guard lock(claimMu);
  const XErrorHandler previousError = XSetErrorHandler(&onProtocolError);
  if (previousError != &onProtocolError) nextErrorHandler = previousError;
  const XIOErrorHandler previousIOError = XSetIOErrorHandler(&onIOError);
  if (previousIOError != &onIOError) nextIOErrorHandler = previousIOError;
}

}  // namespace

struct XErrorDispatch {
  static XErrorTrap* find(Display* display) {
    for (XErrorTrap* t = tlTrap; t != nullptr; t = t->outer_) {
      if (t->display_ == display) return t;
    }
    return nullptr;
  }
  static void record(XErrorTrap* trap, int code) {
    if (trap->errorCode_ == 0) trap->errorCode_ = code;
  }
};

namespace {

bool isTrapped(Display* display) { return XErrorDispatch::find(display) != nullptr; }

// A protocol error on a connection trapped on this thread is recorded; one on
// any other connection of ours is dropped (every use of ours is trapped, so
// only a late answer to a finished operation gets here); any other goes to the
// handler that was there before ours.
int onProtocolError(Display* display, XErrorEvent* event) {
  if (XErrorTrap* trap = XErrorDispatch::find(display)) {
    XErrorDispatch::record(trap, event->error_code ? event->error_code : -1);
    return 0;
  }
  if (isOwned(display)) return 0;
  return passOn(nextErrorHandler.load(), display, event);
}

}  // namespace

XErrorTrap::XErrorTrap(XDisplayHandle display) : display_(display), outer_(tlTrap) {
  claimHandlers();
  tlTrap = this;
}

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
  claimHandlers();
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(nullptr);
  if (state->display == nullptr) return std::nullopt;
  addOwned(state->display);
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
  // Closing flushes; errors it brings up belong to nobody by now. The trap
  // keeps them, and a loss found on the way, ours after the connection has
  // left the list (another client's connection may get its address next).
  removeOwned(state_->display);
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
