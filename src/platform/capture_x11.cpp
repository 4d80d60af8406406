// X11 capture: the primary monitor read from the root window through MIT-SHM
// (plain XGetImage where the server cannot share memory with us), shrunk by
// dropping pixels, with the pointer image from XFixes blended in.
//
// Unlike a one-shot capture, the connection and the shared-memory image are
// kept between frames: opening a display and attaching a segment cost more
// than the capture itself. Both are guarded by the capture lock and dropped
// after any failure, so the next capture starts afresh.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/capture.hpp"
#include "platform/capture_frame.hpp"
#include "platform/x11_display.hpp"

namespace morvek::platform {

namespace {

struct XImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using XImagePtr = std::unique_ptr<XImage, XImageDeleter>;

struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};

// A System V shared-memory segment id, marked for removal on release. The
// memory itself lives until the last process detaches.
class ShmSegment {
 public:
  ShmSegment() = default;
  explicit ShmSegment(int id) : id_(id) {}
  ShmSegment(ShmSegment&& o) noexcept : id_(std::exchange(o.id_, -1)) {}
  ShmSegment& operator=(ShmSegment&& o) noexcept {
    std::swap(id_, o.id_);
    return *this;
  }
  ~ShmSegment() {
    if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
  }
  int id() const { return id_; }
  explicit operator bool() const { return id_ >= 0; }

 private:
  int id_ = -1;
};

// Our mapping of a segment (shmat), unmapped on release (shmdt).
class ShmMapping {
 public:
  ShmMapping() = default;
  explicit ShmMapping(void* address) : address_(address == reinterpret_cast<void*>(-1) ? nullptr : address) {}
  ShmMapping(ShmMapping&& o) noexcept : address_(std::exchange(o.address_, nullptr)) {}
  ShmMapping& operator=(ShmMapping&& o) noexcept {
    std::swap(address_, o.address_);
    return *this;
  }
  ~ShmMapping() {
    if (address_ != nullptr) shmdt(address_);
  }
  char* data() const { return static_cast<char*>(address_); }
  explicit operator bool() const { return address_ != nullptr; }

 private:
  void* address_ = nullptr;
};

// The server's mapping of a segment (XShmAttach), detached on release.
class ShmAttachment {
 public:
  ShmAttachment() = default;
  ShmAttachment(Display* display, XShmSegmentInfo* info) : display_(display), info_(info) {}
  ShmAttachment(ShmAttachment&& o) noexcept
      : display_(std::exchange(o.display_, nullptr)), info_(std::exchange(o.info_, nullptr)) {}
  ShmAttachment& operator=(ShmAttachment&& o) noexcept {
    std::swap(display_, o.display_);
    std::swap(info_, o.info_);
    return *this;
  }
  ~ShmAttachment() {
    if (display_ == nullptr) return;
    XErrorTrap trap(display_);
    XShmDetach(display_, info_);
    XSync(display_, False);
  }

 private:
  Display* display_ = nullptr;
  XShmSegmentInfo* info_ = nullptr;
};

// A shared-memory image of one monitor size, reused for every frame of that
// size. Pinned on the heap: the image and the attachment point at `info_`.
// Members are released in reverse order: detach, unmap, image.
class ShmFrame {
 public:
  static std::unique_ptr<ShmFrame> create(Display* display, PixelSize size) {
    std::unique_ptr<ShmFrame> f(new ShmFrame(size));
    const int screen = DefaultScreen(display);
    f->image_.reset(XShmCreateImage(display, DefaultVisual(display, screen),
                                    DefaultDepth(display, screen), ZPixmap, nullptr, &f->info_,
                                    size.width, size.height));
    if (!f->image_) return nullptr;
    const auto bytes = static_cast<std::size_t>(f->image_->bytes_per_line) * f->image_->height;
    ShmSegment segment(shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600));
    if (!segment) return nullptr;
    f->mapping_ = ShmMapping(shmat(segment.id(), nullptr, 0));
    if (!f->mapping_) return nullptr;
    f->info_.shmid = segment.id();
    f->info_.shmaddr = f->image_->data = f->mapping_.data();
    f->info_.readOnly = False;

    XErrorTrap trap(display);
    if (!XShmAttach(display, &f->info_)) return nullptr;
    f->attachment_ = ShmAttachment(display, &f->info_);
    // A server on another machine refuses the segment here.
    if (trap.syncFailed()) return nullptr;
    // Both sides are attached: `segment` marks it for removal as it goes out
    // of scope, so the memory is freed once both detach, even if we crash.
    return f;
  }

  ~ShmFrame() {
    // The segment is ours (shmat), not Xlib's to free.
    if (image_) image_->data = nullptr;
  }

  XImage* image() const { return image_.get(); }
  PixelSize size() const { return size_; }

 private:
  explicit ShmFrame(PixelSize size) : size_(size) {}

  PixelSize size_;
  XShmSegmentInfo info_{};
  XImagePtr image_;
  ShmMapping mapping_;
  ShmAttachment attachment_;
};

// The connection and what the capture keeps between frames. Guarded by the
// capture lock.
struct CaptureSession {
  explicit CaptureSession(X11Display d) : display(std::move(d)) {}
  X11Display display;
  bool shm = false;     // MIT-SHM usable on this connection
  bool fixes = false;   // XFixes cursor images available
  std::unique_ptr<ShmFrame> frame;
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

// One capture on an open session, under `trap`. False on any failure.
bool captureOn(CaptureSession& s, XErrorTrap& trap, FrameImage& frame) {
  Display* d = s.display.get();
  const ScreenRect monitor = primaryMonitor(s.display);
  if (monitor.width < 2 || monitor.height < 2 || trap.failed()) return false;
  const PixelSize screen{monitor.width, monitor.height};
  const PixelSize out = fitSize(screen);
  const Window root = DefaultRootWindow(d);

  XImage* image = nullptr;
  XImagePtr plain;
  if (s.shm && (!s.frame || s.frame->size() != screen)) {
    s.frame.reset();
    s.frame = ShmFrame::create(d, screen);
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

  frame.width = out.width;
  frame.height = out.height;
  frame.order = PixelOrder::bgrx;
  frame.pixels.resize(std::size_t(out.width) * out.height * 4);
  if (isBGRX(image)) {
    shrinkPixels(reinterpret_cast<const std::uint8_t*>(image->data),
                 static_cast<std::size_t>(image->bytes_per_line), screen, frame);
  } else {
    shrinkAnyFormat(image, screen, frame);
  }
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
