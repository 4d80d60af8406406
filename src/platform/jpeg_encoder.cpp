/*
 * Compresses four-byte-per-pixel frames to 4:2:0 JPEG with TurboJPEG. The compressor handle is
 * created by the first encode() and kept, together with a scratch buffer that only grows, so later
 * frames reuse both. Moving an encoder hands both over and leaves the source empty but usable.
 */
#include "platform/jpeg_encoder.hpp"

#include <turbojpeg.h>

#include <utility>

namespace morvek::platform {

JpegEncoder::JpegEncoder(JpegEncoder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      scratch_(std::exchange(other.scratch_, nullptr)),
      scratchSize_(std::exchange(other.scratchSize_, 0)) {}

JpegEncoder& JpegEncoder::operator=(JpegEncoder&& other) noexcept {
  // Without this test, self-assignment would free the handle and buffer it is about to take.
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
    scratch_ = std::exchange(other.scratch_, nullptr);
    scratchSize_ = std::exchange(other.scratchSize_, 0);
  }
  return *this;
}

JpegEncoder::~JpegEncoder() { release(); }

void JpegEncoder::release() noexcept {
  if (scratch_ != nullptr) tjFree(scratch_);
  if (handle_ != nullptr) tjDestroy(handle_);
  scratch_ = nullptr;
  scratchSize_ = 0;
  handle_ = nullptr;
}

std::optional<errString> JpegEncoder::encode(const FrameImage& image, int quality,
                                             std::vector<std::uint8_t>& out) {
  if (handle_ == nullptr) {
    handle_ = tjInitCompress();
    if (handle_ == nullptr) return errString(tjGetErrorStr2(nullptr));
  }
  // Widened before multiplying, so the product isn't computed in int; 1920 by 1080 needs 8294400
  // bytes.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 4) {
    return errString("gambar kosong");
  }
  // The worst case for this size, so the library never reallocates mid-frame.
  const unsigned long need = tjBufSize(image.width, image.height, TJSAMP_420);
  if (need == static_cast<unsigned long>(-1)) return errString(tjGetErrorStr2(handle_));
  if (scratchSize_ < need) {
    // Allocated before the old buffer is freed, so a failure leaves scratch_ and scratchSize_
    // still matching.
    unsigned char* grown = tjAlloc(static_cast<int>(need));
    if (grown == nullptr) return errString("tjAlloc");
    if (scratch_ != nullptr) tjFree(scratch_);
    scratch_ = grown;
    scratchSize_ = need;
  }
  const int format = image.order == PixelOrder::bgrx ? TJPF_BGRX : TJPF_RGBX;
  // Goes in as the buffer's capacity and comes back as the JPEG's length.
  unsigned long size = scratchSize_;
  if (tjCompress2(handle_, image.pixels.data(), image.width, image.width * 4, image.height, format,
                  &scratch_, &size, TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0) {
    return errString(tjGetErrorStr2(handle_));
  }
  // Reached only on success, so a failed encode leaves `out` as it was.
  out.assign(scratch_, scratch_ + size);
  return std::nullopt;
}

}  // namespace morvek::platform
