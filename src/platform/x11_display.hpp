// The X connection shared by the X11 capture and input backends, with the
// error handling that keeps a lost or misbehaving server from ending the
// process. Xlib headers stay out of here: Display is forward-declared.
#pragma once

#include <memory>
#include <optional>

struct _XDisplay;

namespace morvek::platform {

using XDisplayHandle = ::_XDisplay*;

// One connection to the X server named by $DISPLAY, closed with the object.
// Move-only. A connection is used by one thread at a time; its owner
// serialises access (the capture lock, the input lock).
//
// When the server goes away Xlib does not end the process: the connection
// turns `lost()`, every later call on it fails harmlessly, and the owner
// drops it and opens a fresh one on its next use. This holds whatever else
// in the process talks to X: opening a connection and every XErrorTrap put
// our process-wide Xlib handlers back in force (a toolkit may have installed
// its own meanwhile), and those pass everything about other clients'
// connections on to the handlers they displaced.
class X11Display {
 public:
  // Nothing when no server answers.
  static std::optional<X11Display> open();

  X11Display(X11Display&&) noexcept;
  X11Display& operator=(X11Display&&) noexcept;
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;
  ~X11Display();

  XDisplayHandle get() const;
  bool lost() const;
  // Whether the server describes its monitors (RandR 1.5 or later).
  bool hasMonitors() const;

 private:
  struct State;
  explicit X11Display(std::unique_ptr<State> state);
  // Pinned on the heap: Xlib's lost-connection callback points at it.
  std::unique_ptr<State> state_;
};

// While in scope, X protocol errors that this thread receives on `display`
// are recorded here instead of reaching another client's handler (Xlib's
// default ends the process). Every use of one of our connections is done
// under a trap. Scopes nest; each covers only its display.
class XErrorTrap {
 public:
  explicit XErrorTrap(XDisplayHandle display);
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  ~XErrorTrap();

  // Waits until the server has handled every request sent so far, then tells
  // whether any of them failed since the trap was set or last cleared.
  bool syncFailed();
  // Whether an error has arrived so far, without a round trip.
  bool failed() const { return errorCode_ != 0; }
  void clear() { errorCode_ = 0; }

 private:
  friend struct XErrorDispatch;
  XDisplayHandle display_;
  XErrorTrap* outer_;
  int errorCode_ = 0;
};

// A rectangle of the root window.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The primary monitor: the RandR monitor marked primary (the first one when
// none is), cut to the root window; the whole root window when the server
// has no RandR monitors. An empty rectangle when the connection is lost.
// The caller holds the connection's lock and an XErrorTrap.
ScreenRect primaryMonitor(const X11Display& display);

}  // namespace morvek::platform
