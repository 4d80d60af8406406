// Platform-neutral pieces of a capture, shared by the backends and tested on
// their own: the capture lock, pointer placement, the pixel-dropping shrink
// and pointer blending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "platform/capture.hpp"

namespace morvek::platform {

// captureScreen into `frame`, reusing its pixel buffer when the size allows:
// the capture loop's path, which keeps one frame per thread and so touches
// no fresh memory per frame. On failure `frame` is emptied.
std::optional<errString> captureScreenInto(FrameImage& frame);

// The process-wide capture lock: held by captureScreen from its first step to
// its last. Whatever a backend keeps between captures is guarded by it.
std::mutex& captureLock();

struct PixelPoint {
  int x = 0;
  int y = 0;
  bool operator==(const PixelPoint&) const = default;
};

// Where the pointer image's top-left corner goes in a frame of size `out`
// taken from a screen of size `screen`, for a pointer at `pointer` relative
// to the primary monitor's top-left corner: the position scaled by out/screen
// (multiply first, truncate). The hot spot is not subtracted. Nothing when
// the pointer is off the primary monitor.
std::optional<PixelPoint> cursorSpot(PixelPoint pointer, PixelSize screen, PixelSize out);

// Shrinks by dropping pixels: output pixel (x, y) is source pixel
// (x * w / ow, y * h / oh). `source` holds `size` pixels of 4 bytes with rows
// `stride` bytes apart; `frame` must already have its size and pixel buffer.
// A 1:1 size copies the rows unchanged.
void shrinkPixels(const std::uint8_t* source, std::size_t stride, PixelSize size, FrameImage& frame);

// A pointer image: row-major 32-bit pixels, alpha in the top byte, then red,
// green, blue, colours premultiplied by alpha.
struct CursorImage {
  int width = 0;
  int height = 0;
  std::span<const std::uint32_t> argb;
};

// Draws `cursor` into `frame` at its own size with its top-left corner at
// `at`, alpha-blended, clipped by the frame's edges.
void blendCursor(FrameImage& frame, const CursorImage& cursor, PixelPoint at);

}  // namespace morvek::platform
