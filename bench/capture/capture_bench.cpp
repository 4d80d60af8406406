// Measures one frame of screen capture on a private 1920x1080 Xvfb showing a
// desktop-like picture: grabJPEG as the capture loop calls it, beside the two
// things it cannot avoid (the MIT-SHM read of the monitor and the TurboJPEG
// encode of the 1024x576 frame), and the CPU a 10 frames/s loop costs.
//
//   morvek_capture_bench [frames (300)] [loop seconds (5)]

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture.hpp"
#include "platform/jpeg_encoder.hpp"
#include "xvfb_server.hpp"

namespace {

using namespace morvek::platform;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

double nowMs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// CPU time (user + system) of another process, in milliseconds.
double processCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // Fields after the ")" that ends the command name; utime and stime are
  // fields 14 and 15 of the whole line.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) * 1e3 / double(sysconf(_SC_CLK_TCK));
}

struct Stats {
  double median = 0, p95 = 0;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, std::size_t(std::ceil(v.size() * 0.95)) - 1)]};
}

std::vector<double> timeEach(int n, const std::function<void()>& fn) {
  std::vector<double> ms;
  ms.reserve(n);
  for (int i = 0; i < n; ++i) {
    const double t0 = nowMs(CLOCK_MONOTONIC);
    fn();
    ms.push_back(nowMs(CLOCK_MONOTONIC) - t0);
  }
  return ms;
}

// A desktop: a gradient wallpaper, a task bar, a few windows with title bars,
// borders and lines of text, and an icon column.
void paintDesktop(Display* d) {
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const Pixmap wallpaper = XCreatePixmap(d, root, kWidth, kHeight, DefaultDepth(d, screen));
  std::vector<char> pixels(std::size_t(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      auto* p = reinterpret_cast<unsigned char*>(&pixels[(std::size_t(y) * kWidth + x) * 4]);
      p[0] = static_cast<unsigned char>(120 + 100 * y / kHeight);   // blue
      p[1] = static_cast<unsigned char>(60 + 80 * x / kWidth);      // green
      p[2] = static_cast<unsigned char>(30 + 40 * (x + y) / (kWidth + kHeight));  // red
      p[3] = 0;
    }
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0,
                               pixels.data(), kWidth, kHeight, 32, 0);
  const GC gc = XCreateGC(d, wallpaper, 0, nullptr);
  XPutImage(d, wallpaper, gc, image, 0, 0, 0, 0, kWidth, kHeight);
  image->data = nullptr;
  XDestroyImage(image);
  XSetWindowBackgroundPixmap(d, root, wallpaper);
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
    for (int line = 0; 70 + line * 16 < f.h - 10; ++line) {
      char text[160];
      const int n = std::snprintf(text, sizeof text,
                                  "%03d  The quick brown fox jumps over the lazy dog; "
                                  "0123456789 {}[]()<> kalimat contoh baris ke-%d",
                                  line, line);
      XDrawString(d, w, gc, 12, 70 + line * 16, text, std::min(n, f.w / 6 - 4));
    }
  }
  fill(root, 0x1c2430, 0, kHeight - 40, kWidth, 40);  // task bar
  for (int i = 0; i < 8; ++i) fill(root, 0x6d655c + i * 0x080808, 10 + i * 48, kHeight - 34, 40, 28);
  for (int i = 0; i < 6; ++i) fill(root, 0xefeae2, 20, 20 + i * 90, 56, 56);  // icons
  XWarpPointer(d, None, root, 0, 0, 0, 0, 1000, 500);
  if (font) XFreeFont(d, font);
  XFreeGC(d, gc);
  XSync(d, False);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(20, std::atoi(argv[1])) : 300;
  const int loopSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  morvek::testing::XvfbServer xvfb;
  if (!xvfb.start({"-screen", "0", "1920x1080x24"})) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;
  paintDesktop(d);

  // Warm up: connection, shared memory, encoder, caches.
  std::size_t bytes = 0;
  for (int i = 0; i < 10; ++i) {
    auto r = grabJPEG();
    if (!r.ok()) {
      std::fprintf(stderr, "grabJPEG: %s\n", r.err->Error().c_str());
      return 1;
    }
    bytes = r.value.size();
  }

  // grabJPEG as the capture loop calls it.
  const double cpu0 = nowMs(CLOCK_PROCESS_CPUTIME_ID);
  const double server0 = processCpuMs(xvfb.pid());
  const auto grab = timeEach(frames, [&] { bytes = grabJPEG().value.size(); });
  const double grabCpu = (nowMs(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / frames;
  const double grabServerCpu = (processCpuMs(xvfb.pid()) - server0) / frames;

  // captureScreen alone: read, shrink, pointer.
  const auto capture = timeEach(frames, [] { (void)captureScreen(); });

  // The raw MIT-SHM read of the whole monitor, on a connection of its own.
  const int screen = DefaultScreen(d);
  XShmSegmentInfo info{};
  XImage* shm = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap,
                                nullptr, &info, kWidth, kHeight);
  info.shmid = shmget(IPC_PRIVATE, std::size_t(shm->bytes_per_line) * shm->height, IPC_CREAT | 0600);
  info.shmaddr = shm->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  info.readOnly = False;
  XShmAttach(d, &info);
  XSync(d, False);
  shmctl(info.shmid, IPC_RMID, nullptr);
  const auto raw = timeEach(frames, [&] { XShmGetImage(d, DefaultRootWindow(d), shm, 0, 0, AllPlanes); });

  // TurboJPEG alone on the same 1024x576 frame.
  const auto frame = captureScreen().value;
  tjhandle tj = tjInitCompress();
  unsigned long capacity = tjBufSize(frame.width, frame.height, TJSAMP_420);
  unsigned char* out = tjAlloc(int(capacity));
  const auto encode = timeEach(frames, [&] {
    unsigned long size = capacity;
    tjCompress2(tj, frame.pixels.data(), frame.width, frame.width * 4, frame.height, TJPF_BGRX, &out,
                &size, TJSAMP_420, kJPEGQuality, TJFLAG_NOREALLOC);
  });
  tjFree(out);
  tjDestroy(tj);
  XShmDetach(d, &info);
  XSync(d, False);
  shmdt(info.shmaddr);
  shm->data = nullptr;
  XDestroyImage(shm);

  // The capture loop's pace: one frame every 100 ms for loopSeconds.
  const double loopCpu0 = nowMs(CLOCK_PROCESS_CPUTIME_ID);
  const double loopServer0 = processCpuMs(xvfb.pid());
  const double loopWall0 = nowMs(CLOCK_MONOTONIC);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < loopSeconds * 10; ++i) {
    (void)grabJPEG();
    next += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(next);
  }
  const double loopWall = nowMs(CLOCK_MONOTONIC) - loopWall0;
  const double loopCpu = nowMs(CLOCK_PROCESS_CPUTIME_ID) - loopCpu0;
  const double loopServer = processCpuMs(xvfb.pid()) - loopServer0;

  XCloseDisplay(d);

  const Stats g = stats(grab), c = stats(capture), r = stats(raw), e = stats(encode);
  std::printf("screen 1920x1080 -> frame %dx%d, %d frames each\n", frame.width, frame.height, frames);
  std::printf("grabJPEG            median %6.2f ms   p95 %6.2f ms   %zu bytes\n", g.median, g.p95, bytes);
  std::printf("  CPU per frame     ours %6.2f ms   X server %6.2f ms\n", grabCpu, grabServerCpu);
  std::printf("captureScreen       median %6.2f ms   p95 %6.2f ms\n", c.median, c.p95);
  std::printf("raw XShmGetImage    median %6.2f ms   p95 %6.2f ms   (1920x1080)\n", r.median, r.p95);
  std::printf("raw tjCompress2     median %6.2f ms   p95 %6.2f ms   (1024x576, q%d, 4:2:0)\n", e.median,
              e.p95, kJPEGQuality);
  const double floor = r.median + e.median;
  std::printf("grabJPEG / (read + encode) = %.2f  (our overhead %+.0f %%)\n", g.median / floor,
              (g.median / floor - 1) * 100);
  std::printf("10 frames/s loop    ours %5.1f %% of one core   X server %5.1f %%   (%d s)\n",
              100 * loopCpu / loopWall, 100 * loopServer / loopWall, loopSeconds);
  return 0;
}
