/*
 * Turns clock and /proc readings into milliseconds that callers subtract from one another, and
 * draws a fixed scene through Xlib. The painter works from back to front: the wallpaper becomes
 * the root window's background, three overlapping windows go above it, and the task bar and icons
 * are drawn on the root itself. One graphics context serves every drawing call, so its colour is
 * set before each fill or text.
 */
#include "bench_desktop.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace morvek::bench {

double nowMs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double processCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // Fields after the ")" that ends the command name; utime and stime are
  // fields 14 and 15 of the whole line.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The first word after the name is field 3, so counting starts there.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Clock ticks to milliseconds: at 100 ticks a second, 250 ticks give 2500 ms, and differences
  // under 10 ms are lost.
  return double(utime + stime) * 1e3 / double(sysconf(_SC_CLK_TCK));
}

void paintDesktop(Display* d, int width, int height) {
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const Pixmap wallpaper = XCreatePixmap(d, root, width, height, DefaultDepth(d, screen));
  std::vector<char> pixels(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      auto* p = reinterpret_cast<unsigned char*>(&pixels[(std::size_t(y) * width + x) * 4]);
      // Blue runs from 120 at the top to just under 220 at the bottom; no channel passes 255, so
      // the casts never wrap.
      p[0] = static_cast<unsigned char>(120 + 100 * y / height);   // blue
      p[1] = static_cast<unsigned char>(60 + 80 * x / width);      // green
      p[2] = static_cast<unsigned char>(30 + 40 * (x + y) / (width + height));  // red
      p[3] = 0;
    }
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0,
                               pixels.data(), width, height, 32, 0);
  const GC gc = XCreateGC(d, wallpaper, 0, nullptr);
  XPutImage(d, wallpaper, gc, image, 0, 0, 0, 0, width, height);
  // The vector owns the pixels; XDestroyImage would otherwise free them too.
  image->data = nullptr;
  XDestroyImage(image);
  XSetWindowBackgroundPixmap(d, root, wallpaper);
  // Setting the background paints nothing by itself; clearing does, and must precede drawing on
  // the root.
  XClearWindow(d, root);

  XFontStruct* font = XLoadQueryFont(d, "fixed");
  auto fill = [&](Drawable w, unsigned long colour, int x, int y, int wd, int ht) {
    XSetForeground(d, gc, colour);
    XFillRectangle(d, w, gc, x, y, wd, ht);
  };
  struct Frame {
    int x, y, w, h;
    unsigned long title;
  };
  const Frame frames[] = {{120, 80, 900, 620, 0x2b4f7a},
                          {700, 300, 860, 560, 0x3a6e3a},
                          {300, 520, 640, 420, 0x7a3b2b}};
  for (const auto& f : frames) {
    XSetWindowAttributes attrs{};
    // Keeps a window manager from moving or decorating the window.
    attrs.override_redirect = True;
    attrs.background_pixel = 0xf4f1ea;
    const Window w = XCreateWindow(d, root, f.x, f.y, f.w, f.h, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(d, w);
    XSync(d, False);
    fill(w, f.title, 0, 0, f.w, 28);                     // title bar
    fill(w, 0x1c2430, 0, 0, 2, f.h);                     // borders
    fill(w, 0x1c2430, f.w - 2, 0, 2, f.h);
    fill(w, 0x1c2430, 0, f.h - 2, f.w, 2);
    fill(w, 0xd9d1c6, 2, 28, f.w - 4, 24);               // menu bar
    fill(w, 0xb8432a, f.w - 26, 6, 16, 16);              // close button
    XSetForeground(d, gc, 0xffffff);
    if (font) XSetFont(d, gc, font->fid);
    XDrawString(d, w, gc, 10, 19, "Dokumen - Editor Teks", 21);
    XSetForeground(d, gc, 0x1c2430);
    // Baselines stop 10 pixels above the bottom: a height of 620 gives 34 lines.
    for (int line = 0; 70 + line * 16 < f.h - 10; ++line) {
      char text[160];
      const int n = std::snprintf(text, sizeof text,
                                  "%03d  The quick brown fox jumps over the lazy dog; "
                                  "0123456789 {}[]()<> kalimat contoh baris ke-%d",
                                  line, line);
      // Caps the text by width, allowing six pixels a character: 640 gives 102.
      XDrawString(d, w, gc, 12, 70 + line * 16, text, std::min(n, f.w / 6 - 4));
    }
  }
  fill(root, 0x1c2430, 0, height - 40, width, 40);  // task bar
  for (int i = 0; i < 8; ++i) fill(root, 0x6d655c + i * 0x080808, 10 + i * 48, height - 34, 40, 28);
  for (int i = 0; i < 6; ++i) fill(root, 0xefeae2, 20, 20 + i * 90, 56, 56);  // icons
  XWarpPointer(d, None, root, 0, 0, 0, 0, 1000, 500);
  if (font) XFreeFont(d, font);
  XFreeGC(d, gc);
  // Waits until the server has drawn everything, so another connection can read the finished
  // picture.
  XSync(d, False);
}

}  // namespace morvek::bench
