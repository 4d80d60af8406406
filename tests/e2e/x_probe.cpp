// The end-to-end tests' hands and eyes on the host's X display ($DISPLAY):
// a window filling the screen in a known colour, which reports the clicks
// and keys that reach it, and a few questions about the display. Driven by
// one command a line on standard input; answers and events are lines on
// standard output:
//
//   show RRGGBB     maps the window in that colour, takes the focus  -> shown
//   fill RRGGBB     repaints it, waits for the server  -> painted <unix ms>
//                   <unix ms before the repaint was asked for>
//   pattern         repaints it with a busy picture of blocks and text (a
//                   desktop's worth of detail for the JPEG encoder) -> painted <unix ms>
//   blink HZ        from now on repaints a block of the window (200x120 near
//                   its lower right corner) HZ times a second, each time in
//                   another colour (so that no two pictures of the screen
//                   taken at any rate are the same), on a fixed schedule
//                   -> blinking HZ; "blink 0" stops it
//                   -> blinked <repaints since the last start>
//   hide            unmaps the window, showing what lies under it  -> hidden
//   pixel X Y       the screen's colour there  -> pixel RRGGBB
//   pointer         -> pointer <x> <y>
//   window TITLE    -> window 1 when a mapped top-level window has that
//                      title (_NET_WM_NAME), else window 0
//   close TITLE     asks that window to close, as a window manager's close
//                   button does (WM_DELETE_WINDOW)  -> closing 1, or closing 0
//                   when there is no such window
//   quit            ends the program (so does the end of input)
//
// Events, whenever they happen: "button <n> <x> <y>" and "key <keysym name>"
// for presses in the window. <unix ms> is the wall-clock time with a
// fraction, the same clock a browser page reads as
// performance.timeOrigin + performance.now().

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

namespace {

Display* display = nullptr;
Window window = 0;
GC gc = nullptr;

// The block that "blink" repaints: its period (0: still), when it is next
// due on the monotonic clock, and the repaints so far.
double blinkPeriodMs = 0;
double blinkDueMs = 0;
long blinkCount = 0;

double unixMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

unsigned long pixelOf(const std::string& hex) {
  return std::strtoul(hex.c_str(), nullptr, 16) & 0xFFFFFFul;
}

void paint(unsigned long pixel) {
  const int w = DisplayWidth(display, DefaultScreen(display));
  const int h = DisplayHeight(display, DefaultScreen(display));
  XSetWindowBackground(display, window, pixel);
  XSetForeground(display, gc, pixel);
  XFillRectangle(display, window, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XSync(display, False);
}

void show(unsigned long pixel) {
  const int screen = DefaultScreen(display);
  if (window != 0) {
    XMapRaised(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
  } else {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = pixel;
    attrs.event_mask = ButtonPressMask | KeyPressMask | ExposureMask;
    window = XCreateWindow(display, RootWindow(display, screen), 0, 0,
                           static_cast<unsigned>(DisplayWidth(display, screen)),
                           static_cast<unsigned>(DisplayHeight(display, screen)), 0,
                           CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    gc = XCreateGC(display, window, 0, nullptr);
    XMapRaised(display, window);
    XSync(display, False);
    // Mapped by now (no window manager); the keyboard comes here.
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
  }
  paint(pixel);
}

std::string titleOf(Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, w, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(display, "UTF8_STRING", False), &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return title;
}

// The mapped top-level window with that title, or 0.
Window findWindow(const std::string& title) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    return 0;
  }
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(display, children[i], &attrs) && attrs.map_state == IsViewable &&
        titleOf(children[i]) == title) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

bool closeWindow(const std::string& title) {
  const Window w = findWindow(title);
  if (w == 0) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, w, False, NoEventMask, &e);
  XSync(display, False);
  return true;
}

// Windows of other programs may go between our questions about them: their
// errors are expected and ignored.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void drainEvents() {
  while (XPending(display) > 0) {
    XEvent e{};
    XNextEvent(display, &e);
    if (e.type == ButtonPress) {
      say("button " + std::to_string(e.xbutton.button) + " " + std::to_string(e.xbutton.x_root) +
          " " + std::to_string(e.xbutton.y_root));
    } else if (e.type == KeyPress) {
      const KeySym sym = XLookupKeysym(&e.xkey, 0);
      const char* name = XKeysymToString(sym);
      say(std::string("key ") + (name ? name : "?"));
    }
  }
}

// Blocks of many colours with lines of text over them, the same each time.
void pattern() {
  const int w = DisplayWidth(display, DefaultScreen(display));
  const int h = DisplayHeight(display, DefaultScreen(display));
  unsigned seed = 12345;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 600; ++i) {
    XSetForeground(display, gc, next() & 0xFFFFFFu);
    XFillRectangle(display, window, gc, static_cast<int>(next() % static_cast<unsigned>(w)),
                   static_cast<int>(next() % static_cast<unsigned>(h)), 20 + next() % 300,
                   10 + next() % 200);
  }
  XSetForeground(display, gc, 0x101010);
  const std::string text = "Morvek Remote 0123456789 the quick brown fox jumps over the lazy dog";
  for (int y = 14; y < h; y += 16) {
    XDrawString(display, window, gc, (y * 7) % 97, y, text.c_str(), static_cast<int>(text.size()));
  }
  XSync(display, False);
}

// Repaints the blinking block once, in a colour of its own: the repaint's
// number scattered over the 24 bits.
void blinkOnce() {
  const int w = DisplayWidth(display, DefaultScreen(display));
  const int h = DisplayHeight(display, DefaultScreen(display));
  const auto n = static_cast<std::uint32_t>(blinkCount + 1);
  XSetForeground(display, gc, (n * 2654435761u >> 8) & 0xFFFFFFu);
  XFillRectangle(display, window, gc, w - 320, h - 240, 200, 120);
  XFlush(display);
  ++blinkCount;
}

// Repaints the block if it is due; the next time comes from the schedule,
// not from this call, so the rate holds when a call comes late (a repaint
// missed by more than a period is dropped, not caught up).
void blinkIfDue() {
  if (blinkPeriodMs <= 0) return;
  const double now = monotonicMs();
  if (now < blinkDueMs) return;
  blinkOnce();
  blinkDueMs += blinkPeriodMs;
  if (blinkDueMs <= now) blinkDueMs = now + blinkPeriodMs;
}

// One command; false to end.
bool command(const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
  if (verb == "show") {
    show(pixelOf(arg));
    say("shown");
  } else if (verb == "fill") {
    if (window == 0) show(pixelOf(arg));
    const double asked = unixMs();
    paint(pixelOf(arg));
    char when[96];
    std::snprintf(when, sizeof when, "painted %.3f %.3f", unixMs(), asked);
    say(when);
  } else if (verb == "pattern") {
    if (window == 0) show(0xFFFFFF);
    pattern();
    char when[64];
    std::snprintf(when, sizeof when, "painted %.3f", unixMs());
    say(when);
  } else if (verb == "blink") {
    const double hz = std::atof(arg.c_str());
    if (hz > 0) {
      if (window == 0) show(0xFFFFFF);
      blinkPeriodMs = 1000.0 / hz;
      blinkCount = 0;
      blinkDueMs = monotonicMs();
      blinkIfDue();
      say("blinking " + arg);
    } else {
      blinkPeriodMs = 0;
      XSync(display, False);
      say("blinked " + std::to_string(blinkCount));
    }
  } else if (verb == "hide") {
    if (window != 0) {
      XUnmapWindow(display, window);
      XSync(display, False);
    }
    say("hidden");
  } else if (verb == "pixel") {
    int x = 0, y = 0;
    std::sscanf(arg.c_str(), "%d %d", &x, &y);
    unsigned long p = 0;
    if (XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap)) {
      p = XGetPixel(image, 0, 0) & 0xFFFFFFul;
      XDestroyImage(image);
    }
    char hex[32];
    std::snprintf(hex, sizeof hex, "pixel %06lx", p);
    say(hex);
  } else if (verb == "pointer") {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
    say("pointer " + std::to_string(x) + " " + std::to_string(y));
  } else if (verb == "under") {
    // What a click would reach now: the top-level window under the pointer
    // (ours or another program's), the buttons held, and whether some
    // program holds the pointer grabbed.
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
    const int grab = XGrabPointer(display, DefaultRootWindow(display), False, ButtonPressMask,
                                  GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    if (grab == GrabSuccess) XUngrabPointer(display, CurrentTime);
    XSync(display, False);
    char text[256];
    std::snprintf(text, sizeof text, "under %s window 0x%lx \"%s\" at %d,%d, buttons 0x%x, pointer %s",
                  child == window && window != 0 ? "probe" : "other", child,
                  child ? titleOf(child).c_str() : "", x, y, mask & 0x1f00,
                  grab == GrabSuccess ? "free" : grab == AlreadyGrabbed ? "grabbed" : "not grabbable");
    say(text);
  } else if (verb == "window") {
    say(std::string("window ") + (findWindow(arg) != 0 ? "1" : "0"));
  } else if (verb == "close") {
    say(std::string("closing ") + (closeWindow(arg) ? "1" : "0"));
  } else if (verb == "quit") {
    return false;
  } else {
    say("error unknown command " + verb);
  }
  return true;
}

}  // namespace

int main() {
  display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("x_probe: cannot open the display\n", stderr);
    return 1;
  }
  XSetErrorHandler(ignoreErrors);
  say("ready");
  std::string pending;
  bool running = true;
  while (running) {
    drainEvents();
    blinkIfDue();
    int timeout = -1;
    if (blinkPeriodMs > 0) {
      timeout = std::max(0, static_cast<int>(std::ceil(blinkDueMs - monotonicMs())));
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
    if (poll(fds, 2, timeout) <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); running && nl != std::string::npos;
           nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        running = command(line);
      }
    }
  }
  XCloseDisplay(display);
  return 0;
}
