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
#include "bench_desktop.hpp"
#include "platform/jpeg_changes.hpp"
#include "xvfb_server.hpp"

namespace {

using morvek::bench::nowMs;
using morvek::bench::paintDesktop;
using morvek::bench::processCpuMs;

using namespace morvek::platform;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;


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
  paintDesktop(d, kWidth, kHeight);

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

  // The viewer's side of each frame: which blocks changed (ChangeFinder),
  // and the pieces a page that holds the frame before is sent (cutPieces),
  // between two captures 200x120 screen pixels apart.
  const auto before = grabJPEG().value;
  XSetForeground(d, DefaultGC(d, screen), 0x2a9d8f);
  XFillRectangle(d, DefaultRootWindow(d), DefaultGC(d, screen), kWidth - 320, kHeight - 240, 200, 120);
  XSync(d, False);
  const auto after = grabJPEG().value;
  ChangeFinder finder;
  finder.add(before);
  int flip = 0;
  const auto find = timeEach(frames, [&] { finder.add(++flip % 2 ? after : before); });
  finder.reset();
  finder.add(before);
  const changeMap changed = finder.add(after);
  std::size_t pieceCount = 0;
  std::size_t pieceBytes = 0;
  const auto cut = timeEach(frames, [&] {
    const auto pieces = cutPieces(after, changed);
    pieceCount = pieces ? pieces->size() : 0;
    pieceBytes = 0;
    if (pieces) {
      for (const auto& piece : *pieces) pieceBytes += piece.jpeg.size();
    }
  });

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
  const Stats fi = stats(find), cu = stats(cut);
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
  std::printf("viewer: changed blocks (ChangeFinder::add)  median %5.2f ms   p95 %5.2f ms\n", fi.median,
              fi.p95);
  std::printf("viewer: pieces for a 200x120 change (cutPieces)  median %5.2f ms   p95 %5.2f ms   "
              "%zu piece(s), %zu bytes of the frame's %zu\n",
              cu.median, cu.p95, pieceCount, pieceBytes, after.size());
  std::printf("10 frames/s loop    ours %5.1f %% of one core   X server %5.1f %%   (%d s)\n",
              100 * loopCpu / loopWall, 100 * loopServer / loopWall, loopSeconds);
  return 0;
}
