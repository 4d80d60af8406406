// Images the X11 capture reads into: an owning handle for any XImage, and
// MIT-SHM images whose pixels live in a System V shared-memory segment that
// the server writes straight into (XShmGetImage), sparing the copy through
// the socket.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <memory>

#include "platform/capture.hpp"

namespace morvek::platform {

struct XImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using XImagePtr = std::unique_ptr<XImage, XImageDeleter>;

// Our mapping of a segment (shmat), unmapped on release (shmdt).
class ShmMapping {
 public:
  ShmMapping() = default;
  // Takes shmat's result; its failure value leaves the mapping empty.
  explicit ShmMapping(void* address);
  ShmMapping(ShmMapping&& o) noexcept;
  ShmMapping& operator=(ShmMapping&& o) noexcept;
  ~ShmMapping();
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
  ShmAttachment(ShmAttachment&& o) noexcept;
  ShmAttachment& operator=(ShmAttachment&& o) noexcept;
  ~ShmAttachment();

 private:
  Display* display_ = nullptr;
  XShmSegmentInfo* info_ = nullptr;
};

// A shared-memory image of one size (the monitor's, or the frame's when the
// server shrinks), reused for every frame of that size. Pinned on the heap:
// the image and the attachment point at `info_`. Members are released in
// reverse order: detach, unmap, image.
class ShmImage {
 public:
  // Nothing when the segment cannot be made or the server will not attach
  // it (a server on another machine). Runs under its own XErrorTrap.
  static std::unique_ptr<ShmImage> create(Display* display, PixelSize size);
  ~ShmImage();

  XImage* image() const { return image_.get(); }
  PixelSize size() const { return size_; }

 private:
  explicit ShmImage(PixelSize size) : size_(size) {}

  PixelSize size_;
  XShmSegmentInfo info_{};
  XImagePtr image_;
  ShmMapping mapping_;
  ShmAttachment attachment_;
};

}  // namespace morvek::platform
