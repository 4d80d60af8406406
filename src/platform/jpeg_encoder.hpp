// Baseline JPEG encoding of captured frames through TurboJPEG. The library's
// header and handle stay behind this class.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/capture.hpp"

namespace morvek::platform {

// One TurboJPEG compressor and its scratch buffer, reused for every frame.
// Not thread-safe: one user at a time (grabJPEG keeps a small pool of
// them). Move-only.
class JpegEncoder {
 public:
  JpegEncoder() = default;
  JpegEncoder(JpegEncoder&& other) noexcept;
  JpegEncoder& operator=(JpegEncoder&& other) noexcept;
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  ~JpegEncoder();

  // Replaces the contents of `out` (its capacity is kept) with one baseline
  // JPEG file of `image`: the given quality (1..100), 4:2:0 chroma, standard
  // Huffman tables. On failure `out` is unspecified and the library's text
  // comes back. A compressor that could not be created is retried next call.
  std::optional<errString> encode(const FrameImage& image, int quality,
                                  std::vector<std::uint8_t>& out);

 private:
  void release() noexcept;

  void* handle_ = nullptr;           // tjhandle
  unsigned char* scratch_ = nullptr; // tjAlloc'd, grown to the largest frame
  unsigned long scratchSize_ = 0;
};

}  // namespace morvek::platform
