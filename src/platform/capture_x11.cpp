// X11 capture: the primary monitor read from the root window through MIT-SHM
// (plain XGetImage where the server cannot share memory with us), shrunk by
// dropping pixels, with the pointer image from XFixes blended in.
//
// Where the server has RENDER, the server drops the pixels (see
// x11_render_shrink.hpp) and only the frame-sized result is read. Without
// RENDER, or when anything on that path fails, the monitor is read at full
// size and shrunk here, giving the same frame.
//
// Unlike a one-shot capture, the connection, the shared-memory images and the
// server-side pictures are kept between frames: opening a display and
// attaching a segment cost more than the capture itself. All are guarded by
// the capture lock and dropped after any failure, so the next capture starts
// afresh.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture.hpp"
#include "platform/capture_frame.hpp"
#include "platform/x11_display.hpp"
#include "platform/x11_render_shrink.hpp"
#include "platform/x11_shm_image.hpp"

namespace morvek::platform {

namespace {

struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};

// The connection and what the capture keeps between frames. Guarded by the
// capture lock.
struct CaptureSession {
  explicit CaptureSession(X11Display d) : display(std::move(d)) {}
  X11Display display;
  bool shm = false;     // MIT-SHM usable on this connection
  bool fixes = false;   // XFixes cursor images available
  // The server shrinks; empty without RENDER, and dropped for the session
  // after any failure on that path.
  std::optional<RenderShrink> render;
  std::unique_ptr<ShmImage> frame;  // full monitor size, for the shrink here
  std::vector<std::uint32_t> cursorPixels;
};

std::optional<CaptureSession>& captureSession() {
  static std::optional<CaptureSession> session;
  return session;
}

std::optional<CaptureSession> openSession() {
  auto display = X11Display::open();
  if (!display) return std::nullopt;
  Display* d = display->get();
  CaptureSession s(std::move(*display));
  XErrorTrap trap(d);
  int major = 0, minor = 0;
  Bool pixmaps = False;
  s.shm = XShmQueryVersion(d, &major, &minor, &pixmaps) == True;
  int event = 0, error = 0;
  // XFixes wants the version exchange before any other request.
  s.fixes = XFixesQueryExtension(d, &event, &error) && XFixesQueryVersion(d, &major, &minor) &&
            major >= 1;
  s.render = RenderShrink::probe(d);
  if (trap.syncFailed() || s.display.lost()) return std::nullopt;
  return s;
}

// The pixel layout that needs no conversion: 32-bit little-endian words
// holding 0x00RRGGBB, which is BGRX in memory.
bool isBGRX(const XImage* image) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
         image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
}

int lowBit(unsigned long mask) { return mask ? std::countr_zero(mask) : 0; }

// Any other TrueColor layout (16-bit screens, other masks), one pixel at a
// time. Rare, so simple rather than fast.
void shrinkAnyFormat(XImage* image, PixelSize screen, FrameImage& frame) {
  const unsigned long masks[3] = {image->red_mask, image->green_mask, image->blue_mask};
  int shifts[3];
  unsigned long maxima[3];
  for (int c = 0; c < 3; ++c) {
    shifts[c] = lowBit(masks[c]);
    maxima[c] = masks[c] >> shifts[c];
    if (maxima[c] == 0) maxima[c] = 1;
  }
  for (int y = 0; y < frame.height; ++y) {
    const int sy = static_cast<int>(static_cast<std::int64_t>(y) * screen.height / frame.height);
    std::uint8_t* dst = frame.pixels.data() + std::size_t(y) * frame.width * 4;
    for (int x = 0; x < frame.width; ++x) {
      const int sx = static_cast<int>(static_cast<std::int64_t>(x) * screen.width / frame.width);
      const unsigned long p = XGetPixel(image, sx, sy);
      for (int c = 0; c < 3; ++c) {
        const unsigned long v = (p & masks[c]) >> shifts[c];
        dst[x * 4 + (2 - c)] = static_cast<std::uint8_t>(v * 255 / maxima[c]);  // B, G, R
      }
      dst[x * 4 + 3] = 0;
    }
  }
}

// Blends the pointer image into the finished frame. Trouble here never fails
// the capture: the frame just goes out without the pointer.
void drawCursor(CaptureSession& s, ScreenRect monitor, PixelSize screen, PixelSize out,
                FrameImage& frame) {
  if (!s.fixes) return;
  std::unique_ptr<XFixesCursorImage, XFreeDeleter> cursor(XFixesGetCursorImage(s.display.get()));
  if (!cursor || cursor->width == 0 || cursor->height == 0) return;
  const auto spot =
      cursorSpot({cursor->x - monitor.x, cursor->y - monitor.y}, screen, out);
  if (!spot) return;
  // XFixes hands out one pixel per unsigned long; only the low 32 bits count.
  const std::size_t count = std::size_t(cursor->width) * cursor->height;
  s.cursorPixels.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    s.cursorPixels[i] = static_cast<std::uint32_t>(cursor->pixels[i]);
  }
  blendCursor(frame, {cursor->width, cursor->height, s.cursorPixels}, *spot);
}

// Copies a frame-sized image into `frame`, converting where needed.
void copyImage(XImage* image, PixelSize size, FrameImage& frame) {
  if (isBGRX(image)) {
    shrinkPixels(reinterpret_cast<const std::uint8_t*>(image->data),
                 static_cast<std::size_t>(image->bytes_per_line), size, frame);
  } else {
    shrinkAnyFormat(image, size, frame);
  }
}

// The server shrinks `monitor` to `out` and we read only the result. False on
// any failure; the caller then reads the monitor at full size instead.
bool captureScaled(CaptureSession& s, XErrorTrap& trap, ScreenRect monitor, PixelSize out,
                   FrameImage& frame) {
  XImagePtr plain;
  XImage* image = s.render->read(s.display.get(), trap, monitor, out, s.shm, plain);
  if (image == nullptr) return false;
  copyImage(image, out, frame);
  return true;
}

// One capture on an open session, under `trap`. False on any failure.
bool captureOn(CaptureSession& s, XErrorTrap& trap, FrameImage& frame) {
  Display* d = s.display.get();
  const ScreenRect monitor = primaryMonitor(s.display);
  if (monitor.width < 2 || monitor.height < 2 || trap.failed()) return false;
  const PixelSize screen{monitor.width, monitor.height};
  const PixelSize out = fitSize(screen);
  const Window root = DefaultRootWindow(d);

  frame.width = out.width;
  frame.height = out.height;
  frame.order = PixelOrder::bgrx;
  frame.pixels.resize(std::size_t(out.width) * out.height * 4);

  if (out != screen && s.render) {
    if (captureScaled(s, trap, monitor, out, frame)) {
      // The full-size image is not needed while the server shrinks.
      s.frame.reset();
      drawCursor(s, monitor, screen, out, frame);
      return !s.display.lost();
    }
    if (s.display.lost()) return false;
    // This server will not shrink for us: do it here from now on.
    s.render.reset();
    trap.clear();
  }

  XImage* image = nullptr;
  XImagePtr plain;
  if (s.shm && (!s.frame || s.frame->size() != screen)) {
    s.frame.reset();
    s.frame = ShmImage::create(d, screen);
    if (!s.frame) {
      // No shared memory with this server: read through the socket instead.
      s.shm = false;
      trap.clear();
    }
  }
  if (s.frame) {
    if (!XShmGetImage(d, root, s.frame->image(), monitor.x, monitor.y, AllPlanes) ||
        trap.failed()) {
      s.frame.reset();
      return false;
    }
    image = s.frame->image();
  } else {
    plain.reset(XGetImage(d, root, monitor.x, monitor.y, static_cast<unsigned>(screen.width),
                          static_cast<unsigned>(screen.height), AllPlanes, ZPixmap));
    if (!plain || trap.failed()) return false;
    image = plain.get();
  }

  copyImage(image, screen, frame);
  drawCursor(s, monitor, screen, out, frame);
  return !s.display.lost();
}

}  // namespace

std::optional<errString> captureScreenInto(FrameImage& frame) {
  std::lock_guard lock(captureLock());
  auto& session = captureSession();
  // A kept connection may have died since the last frame without our
  // noticing: then one more try on a fresh connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool fresh = !session || session->display.lost();
    if (fresh) session = openSession();
    if (!session) break;
    bool captured = false;
    {
      XErrorTrap trap(session->display.get());
      captured = captureOn(*session, trap, frame);
    }
    if (captured) return std::nullopt;
    // Whatever went wrong, the next capture reconnects from scratch.
    const bool lost = session->display.lost();
    session.reset();
    if (fresh || !lost) break;
  }
  frame = {};
  return errString(std::string(kCaptureFailed));
}

PixelSize screenSize() {
  // A connection of its own, so that input can ask while a capture runs.
  static std::mutex lock;
  static std::optional<X11Display> display;
  std::lock_guard guard(lock);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool fresh = !display || display->lost();
    if (fresh) display = X11Display::open();
    if (!display) return {};
    ScreenRect monitor;
    {
      XErrorTrap trap(display->get());
      monitor = primaryMonitor(*display);
      if (trap.failed()) monitor = {};
    }
    if (!display->lost()) return {monitor.width, monitor.height};
    display.reset();
    if (fresh) break;
  }
  return {};
}

}  // namespace morvek::platform
