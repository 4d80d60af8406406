/*
 * Prepares the X screen the tests work on: one server for the whole process, a primary monitor of
 * a chosen place and size, plain coloured windows and pointer moves. Each helper that changes the
 * screen ends with XSync, so the server has handled its requests by the time it returns.
 */
#include "x_test_support.hpp"

#include <X11/extensions/Xrandr.h>

#include <cstdlib>

namespace morvek::testing {

XvfbServer& sharedXvfb() {
  static XvfbServer server;
  // Checked on each call, so a start that failed is tried again at the next one. The caller gets
  // the object even then, with running() false.
  if (!server.running()) server.start(kScreenOptions);
  return server;
}

void setPrimaryMonitor(Display* display, platform::ScreenRect monitor) {
  int major = 0, minor = 0;
  XRRQueryVersion(display, &major, &minor);
  const Window root = DefaultRootWindow(display);
  const Atom name = XInternAtom(display, "MORVEK-TEST", False);
  // The server refuses to redefine a monitor in place, and deleting one that
  // is not there is an error too.
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, False, &count);
  for (int i = 0; i < count; ++i) {
    if (monitors[i].name == name) XRRDeleteMonitor(display, root, name);
  }
  XRRFreeMonitors(monitors);

  XRRMonitorInfo* info = XRRAllocateMonitor(display, 0);
  info->name = name;
  info->primary = True;
  info->automatic = False;
  info->x = monitor.x;
  info->y = monitor.y;
  info->width = monitor.width;
  info->height = monitor.height;
  // Physical size in millimetres, at 4 pixels to the millimetre: 1920 pixels give 480 mm, roughly
  // 100 dpi.
  info->mwidth = monitor.width / 4;
  info->mheight = monitor.height / 4;
  XRRSetMonitor(display, root, info);
  XFree(info);
  XSync(display, False);
}

Window showRect(Display* display, platform::ScreenRect rect, Rgb colour, long events) {
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  // Red goes in the high byte: (255, 128, 0) becomes 0xff8000, which suits the 24-bit screen of
  // kScreenOptions.
  attrs.background_pixel = (unsigned long)(colour.r << 16 | colour.g << 8 | colour.b);
  attrs.event_mask = events;
  const Window w = XCreateWindow(display, DefaultRootWindow(display), rect.x, rect.y,
                                 static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height),
                                 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XMapRaised(display, w);
  XSync(display, False);
  return w;
}

void warpPointer(Display* display, int x, int y) {
  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
  XSync(display, False);
}

}  // namespace morvek::testing
