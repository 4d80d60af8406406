// The server-side shrink of the X11 capture: where the server has RENDER, it
// composites the monitor through a nearest-neighbour scaling transform into
// a frame-sized pixmap, and only that pixmap is read. That spares the
// full-size read and our pass over it. The transform itself is worked out in
// shrink_transform.hpp.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>

#include <memory>
#include <optional>
#include <utility>

#include "platform/capture.hpp"
#include "platform/x11_display.hpp"
#include "platform/x11_shm_image.hpp"

namespace morvek::platform {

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

inline void freePicture(Display* display, XID picture) { XRenderFreePicture(display, picture); }
using PictureHandle = XResource<&freePicture>;

// What the shrink keeps between frames on one connection: the root window's
// picture with its transform, and the frame-sized target it is drawn into.
// Used under the capture lock, each call under the caller's XErrorTrap.
// Members are released in reverse order: target, root picture.
class RenderShrink {
 public:
  // The shrink for `display`, or nothing when its server lacks RENDER 0.6
  // (transforms and filters) or a picture format for the root window.
  static std::optional<RenderShrink> probe(Display* display);

  RenderShrink(RenderShrink&&) noexcept;
  RenderShrink& operator=(RenderShrink&&) noexcept;
  ~RenderShrink();

  // Has the server shrink `monitor` to `out` and reads the result: into a
  // kept shared-memory image when `shm`, otherwise into `plain`. Returns the
  // image read, with the colour masks of the root window's visual, or
  // nullptr on any failure; the caller then reads the monitor at full size.
  XImage* read(Display* display, XErrorTrap& trap, ScreenRect monitor, PixelSize out, bool shm,
               XImagePtr& plain);

 private:
  struct Target;
  explicit RenderShrink(XRenderPictFormat* format);

  XRenderPictFormat* format_ = nullptr;     // of the root window; Xlib's, not freed
  PictureHandle rootPicture_;               // the root window with its children
  std::optional<ScreenRect> transformFor_;  // the monitor the transform was set for
  std::unique_ptr<Target> target_;
};

}  // namespace morvek::platform
