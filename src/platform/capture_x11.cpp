// X11 capture: the primary monitor read from the root window through MIT-SHM
// (plain XGetImage where the server cannot share memory with us), shrunk by
// dropping pixels, with the pointer image from XFixes blended in.
//
// Where the server has RENDER, the server drops the pixels: it composites the
// monitor through a nearest-neighbour scaling transform into a frame-sized
// pixmap, and only that pixmap is read. That spares the full-size read and
// our pass over it. Without RENDER, or when anything on that path fails, the
// monitor is read at full size and shrunk here, giving the same frame.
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
#include <X11/extensions/Xrender.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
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

// A shared-memory image of one size (the monitor's, or the frame's when the
// server shrinks), reused for every frame of that size. Pinned on the heap: the image and the attachment point at `info_`.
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

// A server-side resource freed with the owner. The free runs under a trap
// and waits for the server, so that a resource already gone (or a connection
// already lost) never reaches the process-wide error handler.
template <auto Free>
class XResource {
 public:
  XResource() = default;
  XResource(Display* display, XID id) : display_(display), id_(id) {}
  XResource(XResource&& o) noexcept
      : display_(std::exchange(o.display_, nullptr)), id_(std::exchange(o.id_, 0)) {}
  XResource& operator=(XResource&& o) noexcept {
    std::swap(display_, o.display_);
    std::swap(id_, o.id_);
    return *this;
  }
  ~XResource() {
    if (display_ == nullptr || id_ == 0) return;
    XErrorTrap trap(display_);
    Free(display_, id_);
    XSync(display_, False);
  }
  XID get() const { return id_; }
  explicit operator bool() const { return id_ != 0; }

 private:
  Display* display_ = nullptr;
  XID id_ = 0;
};

void freePicture(Display* display, XID picture) { XRenderFreePicture(display, picture); }
void freePixmap(Display* display, XID pixmap) { XFreePixmap(display, pixmap); }
using PictureHandle = XResource<&freePicture>;
using PixmapHandle = XResource<&freePixmap>;

// One axis of the scaling transform, in 16.16 fixed point: the matrix entry
// (source pixels per output pixel) and the translation.
struct AxisTransform {
  XFixed scale = 0;
  XFixed offset = 0;
};

// The transform for one axis such that output index i reads source index
// origin + floor(i * size / out), the same pixels shrinkPixels picks.
//
// The server samples the output pixel's centre, i + 1/2: with scale s and
// offset t the source position is u(i) = s * i + u(0), u(0) = t + s/2 rounded
// up, and the nearest filter reads source pixel floor(u(i) - 1/65536). So
// every i bounds u(0) to an interval; their intersection gives the offsets
// that reproduce the mapping exactly. The scale nearest to size/out usually
// leaves one; otherwise a few neighbouring scales are tried. Should none
// fit, the scale that comes closest is used, and a row or column may land
// one pixel off. Nothing when the positions do not fit 16.16.
std::optional<AxisTransform> axisTransform(int origin, int size, int out) {
  constexpr std::int64_t one = 1 << 16;
  constexpr std::int64_t fixedMin = std::numeric_limits<XFixed>::min();
  constexpr std::int64_t fixedMax = std::numeric_limits<XFixed>::max();
  const std::int64_t nearest = (std::int64_t{size} * one + out / 2) / out;
  std::optional<AxisTransform> best;
  std::int64_t bestSlack = 0;  // room left for u(0); negative when inexact
  for (int step = 0; step <= 8; ++step) {
    // nearest, nearest - 1, nearest + 1, nearest - 2, ...
    const std::int64_t scale = nearest + ((step & 1) ? -(step + 1) / 2 : step / 2);
    std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    for (int i = 0; i < out; ++i) {
      const std::int64_t k = origin + std::int64_t{i} * size / out;
      lo = std::max(lo, k * one + 1 - scale * i);
      hi = std::min(hi, (k + 1) * one - scale * i);
    }
    if (best && hi - lo <= bestSlack) continue;
    const std::int64_t start = lo + (hi - lo) / 2;
    const std::int64_t offset = start - (scale + 1) / 2;
    const std::int64_t last = start + scale * (out - 1);
    if (scale <= 0 || scale > fixedMax || offset < fixedMin || offset > fixedMax || last > fixedMax) {
      continue;
    }
    best = AxisTransform{static_cast<XFixed>(scale), static_cast<XFixed>(offset)};
    bestSlack = hi - lo;
  }
  return best;
}

// What the server-side shrink keeps between frames: a frame-sized pixmap, its
// picture, and a shared-memory image of the same size to read it into.
// Members are released in reverse order: image, picture, pixmap.
struct ScaledTarget {
  PixelSize size;
  PixmapHandle pixmap;
  PictureHandle picture;
  std::unique_ptr<ShmFrame> shm;  // empty without MIT-SHM

  static std::unique_ptr<ScaledTarget> create(Display* display, XRenderPictFormat* format,
                                              PixelSize size, bool shm) {
    auto t = std::make_unique<ScaledTarget>();
    t->size = size;
    const int screen = DefaultScreen(display);
    t->pixmap = PixmapHandle(
        display, XCreatePixmap(display, RootWindow(display, screen), static_cast<unsigned>(size.width),
                               static_cast<unsigned>(size.height),
                               static_cast<unsigned>(DefaultDepth(display, screen))));
    if (!t->pixmap) return nullptr;
    t->picture =
        PictureHandle(display, XRenderCreatePicture(display, t->pixmap.get(), format, 0, nullptr));
    if (!t->picture) return nullptr;
    if (shm) {
      t->shm = ShmFrame::create(display, size);
      if (!t->shm) return nullptr;
    }
    return t;
  }
};

// The connection and what the capture keeps between frames. Guarded by the
// capture lock.
struct CaptureSession {
  explicit CaptureSession(X11Display d) : display(std::move(d)) {}
  X11Display display;
  bool shm = false;     // MIT-SHM usable on this connection
  bool fixes = false;   // XFixes cursor images available
  // The server shrinks (RENDER with transforms and filters); turned off for
  // the session after any failure on that path.
  bool render = false;
  XRenderPictFormat* format = nullptr;  // of the root window; Xlib's, not freed
  PictureHandle rootPicture;            // the root window with its children
  std::optional<ScreenRect> transformFor;  // the monitor the transform was set for
  std::unique_ptr<ScaledTarget> scaled;
  std::unique_ptr<ShmFrame> frame;  // full monitor size, for the shrink here
  std::vector<std::uint32_t> cursorPixels;

  void dropRender() {
    render = false;
    scaled.reset();
    rootPicture = {};
    transformFor.reset();
  }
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
  // Transforms and filters came with RENDER 0.6. Asked through the core
  // protocol first, as libXrender keeps a record per connection otherwise.
  int opcode = 0;
  if (XQueryExtension(d, "RENDER", &opcode, &event, &error) &&
      XRenderQueryVersion(d, &major, &minor) && (major > 0 || minor >= 6)) {
    s.format = XRenderFindVisualFormat(d, DefaultVisual(d, DefaultScreen(d)));
    s.render = s.format != nullptr;
  }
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
  Display* d = s.display.get();
  if (!s.rootPicture) {
    XRenderPictureAttributes attrs{};
    attrs.subwindow_mode = IncludeInferiors;
    s.rootPicture = PictureHandle(
        d, XRenderCreatePicture(d, DefaultRootWindow(d), s.format, CPSubwindowMode, &attrs));
    if (!s.rootPicture) return false;
    XRenderSetPictureFilter(d, s.rootPicture.get(), FilterNearest, nullptr, 0);
    s.transformFor.reset();
  }
  if (!s.scaled || s.scaled->size != out) {
    s.scaled.reset();
    s.scaled = ScaledTarget::create(d, s.format, out, s.shm);
    if (!s.scaled) return false;
  }
  if (s.transformFor != monitor) {
    const auto x = axisTransform(monitor.x, monitor.width, out.width);
    const auto y = axisTransform(monitor.y, monitor.height, out.height);
    if (!x || !y) return false;
    XTransform transform{};
    transform.matrix[0][0] = x->scale;
    transform.matrix[0][2] = x->offset;
    transform.matrix[1][1] = y->scale;
    transform.matrix[1][2] = y->offset;
    transform.matrix[2][2] = XDoubleToFixed(1);
    XRenderSetPictureTransform(d, s.rootPicture.get(), &transform);
    s.transformFor = monitor;
  }
  XRenderComposite(d, PictOpSrc, s.rootPicture.get(), None, s.scaled->picture.get(), 0, 0, 0, 0, 0,
                   0, static_cast<unsigned>(out.width), static_cast<unsigned>(out.height));

  // Either read waits for the server, so errors from the requests above
  // have arrived by the time it returns.
  XImage* image = nullptr;
  XImagePtr plain;
  if (s.scaled->shm) {
    if (!XShmGetImage(d, s.scaled->pixmap.get(), s.scaled->shm->image(), 0, 0, AllPlanes) ||
        trap.failed()) {
      return false;
    }
    image = s.scaled->shm->image();
  } else {
    plain.reset(XGetImage(d, s.scaled->pixmap.get(), 0, 0, static_cast<unsigned>(out.width),
                          static_cast<unsigned>(out.height), AllPlanes, ZPixmap));
    if (!plain || trap.failed()) return false;
    image = plain.get();
  }
  // A pixmap has no visual, so Xlib leaves the colour masks of what it read
  // at zero; the pixmap holds pixels of the root window's visual.
  const Visual* visual = DefaultVisual(d, DefaultScreen(d));
  image->red_mask = visual->red_mask;
  image->green_mask = visual->green_mask;
  image->blue_mask = visual->blue_mask;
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
    s.dropRender();
    trap.clear();
  }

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
