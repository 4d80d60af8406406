#include "platform/x11_render_shrink.hpp"

#include <cstdint>
#include <type_traits>

#include "platform/shrink_transform.hpp"

namespace morvek::platform {

static_assert(std::is_same_v<XFixed, std::int32_t>, "AxisTransform holds XFixed values");

namespace {

void freePixmap(Display* display, XID pixmap) { XFreePixmap(display, pixmap); }
using PixmapHandle = XResource<&freePixmap>;

}  // namespace

// A frame-sized pixmap, its picture, and a shared-memory image of the same
// size to read it into. Members are released in reverse order: image,
// picture, pixmap.
struct RenderShrink::Target {
  PixelSize size;
  PixmapHandle pixmap;
  PictureHandle picture;
  std::unique_ptr<ShmImage> shm;  // empty without MIT-SHM

  static std::unique_ptr<Target> create(Display* display, XRenderPictFormat* format,
                                        PixelSize size, bool shm) {
    auto t = std::make_unique<Target>();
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
      t->shm = ShmImage::create(display, size);
      if (!t->shm) return nullptr;
    }
    return t;
  }
};

RenderShrink::RenderShrink(XRenderPictFormat* format) : format_(format) {}
RenderShrink::RenderShrink(RenderShrink&&) noexcept = default;
RenderShrink& RenderShrink::operator=(RenderShrink&&) noexcept = default;
RenderShrink::~RenderShrink() = default;

std::optional<RenderShrink> RenderShrink::probe(Display* display) {
  // Transforms and filters came with RENDER 0.6. Asked through the core
  // protocol first, as libXrender keeps a record per connection otherwise.
  int opcode = 0, event = 0, error = 0, major = 0, minor = 0;
  if (!XQueryExtension(display, "RENDER", &opcode, &event, &error) ||
      !XRenderQueryVersion(display, &major, &minor) || !(major > 0 || minor >= 6)) {
    return std::nullopt;
  }
  XRenderPictFormat* format =
      XRenderFindVisualFormat(display, DefaultVisual(display, DefaultScreen(display)));
  if (format == nullptr) return std::nullopt;
  return RenderShrink(format);
}

XImage* RenderShrink::read(Display* d, XErrorTrap& trap, ScreenRect monitor, PixelSize out,
                           bool shm, XImagePtr& plain) {
  if (!rootPicture_) {
    XRenderPictureAttributes attrs{};
    attrs.subwindow_mode = IncludeInferiors;
    rootPicture_ = PictureHandle(
        d, XRenderCreatePicture(d, DefaultRootWindow(d), format_, CPSubwindowMode, &attrs));
    if (!rootPicture_) return nullptr;
    XRenderSetPictureFilter(d, rootPicture_.get(), FilterNearest, nullptr, 0);
    transformFor_.reset();
  }
  if (!target_ || target_->size != out) {
    target_.reset();
    target_ = Target::create(d, format_, out, shm);
    if (!target_) return nullptr;
  }
  if (transformFor_ != monitor) {
    const auto x = axisTransform(monitor.x, monitor.width, out.width);
    const auto y = axisTransform(monitor.y, monitor.height, out.height);
    if (!x || !y) return nullptr;
    XTransform transform{};
    transform.matrix[0][0] = x->scale;
    transform.matrix[0][2] = x->offset;
    transform.matrix[1][1] = y->scale;
    transform.matrix[1][2] = y->offset;
    transform.matrix[2][2] = XDoubleToFixed(1);
    XRenderSetPictureTransform(d, rootPicture_.get(), &transform);
    transformFor_ = monitor;
  }
  XRenderComposite(d, PictOpSrc, rootPicture_.get(), None, target_->picture.get(), 0, 0, 0, 0, 0,
                   0, static_cast<unsigned>(out.width), static_cast<unsigned>(out.height));

  // Either read waits for the server, so errors from the requests above
  // have arrived by the time it returns.
  XImage* image = nullptr;
  if (target_->shm) {
    if (!XShmGetImage(d, target_->pixmap.get(), target_->shm->image(), 0, 0, AllPlanes) ||
        trap.failed()) {
      return nullptr;
    }
    image = target_->shm->image();
  } else {
    plain.reset(XGetImage(d, target_->pixmap.get(), 0, 0, static_cast<unsigned>(out.width),
                          static_cast<unsigned>(out.height), AllPlanes, ZPixmap));
    if (!plain || trap.failed()) return nullptr;
    image = plain.get();
  }
  // A pixmap has no visual, so Xlib leaves the colour masks of what it read
  // at zero; the pixmap holds pixels of the root window's visual.
  const Visual* visual = DefaultVisual(d, DefaultScreen(d));
  image->red_mask = visual->red_mask;
  image->green_mask = visual->green_mask;
  image->blue_mask = visual->blue_mask;
  return image;
}

}  // namespace morvek::platform
