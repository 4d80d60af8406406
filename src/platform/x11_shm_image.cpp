#include "platform/x11_shm_image.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstddef>
#include <utility>

#include "platform/x11_display.hpp"

namespace morvek::platform {

namespace {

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

}  // namespace

ShmMapping::ShmMapping(void* address)
    : address_(address == reinterpret_cast<void*>(-1) ? nullptr : address) {}

ShmMapping::ShmMapping(ShmMapping&& o) noexcept : address_(std::exchange(o.address_, nullptr)) {}

ShmMapping& ShmMapping::operator=(ShmMapping&& o) noexcept {
  std::swap(address_, o.address_);
  return *this;
}

ShmMapping::~ShmMapping() {
  if (address_ != nullptr) shmdt(address_);
}

ShmAttachment::ShmAttachment(ShmAttachment&& o) noexcept
    : display_(std::exchange(o.display_, nullptr)), info_(std::exchange(o.info_, nullptr)) {}

ShmAttachment& ShmAttachment::operator=(ShmAttachment&& o) noexcept {
  std::swap(display_, o.display_);
  std::swap(info_, o.info_);
  return *this;
}

ShmAttachment::~ShmAttachment() {
  if (display_ == nullptr) return;
  XErrorTrap trap(display_);
  XShmDetach(display_, info_);
  XSync(display_, False);
}

std::unique_ptr<ShmImage> ShmImage::create(Display* display, PixelSize size) {
  std::unique_ptr<ShmImage> f(new ShmImage(size));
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

ShmImage::~ShmImage() {
  // The segment is ours (shmat), not Xlib's to free.
  if (image_) image_->data = nullptr;
}

}  // namespace morvek::platform
