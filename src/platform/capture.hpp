// Screen capture: one frame is a picture of the primary monitor, shrunk to at
// most 1024 pixels wide by dropping pixels, with the pointer drawn in, encoded
// as a baseline JPEG at quality 42.
//
// Thread safety: every function here may be called from any thread.
// captureScreen and grabJPEG serialise on one process-wide capture lock, so a
// second caller waits for the first; screenSize takes no capture lock and may
// run during a capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/outcome.hpp"

namespace morvek::platform {

// The one text every capture failure carries, without further detail.
inline constexpr std::string_view kCaptureFailed = "gagal mengambil gambar layar";

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

// Byte order of one 4-byte pixel; the fourth byte is never read.
enum class PixelOrder { rgbx, bgrx };

// A captured frame: width x height pixels, 4 bytes each, rows top to bottom
// with no padding between them.
struct FrameImage {
  int width = 0;
  int height = 0;
  PixelOrder order = PixelOrder::bgrx;
  std::vector<std::uint8_t> pixels;
};

// The widest frame we send.
inline constexpr int kMaxFrameWidth = 1024;
// JPEG quality on the usual 1..100 scale.
inline constexpr int kJPEGQuality = 42;
// Room reserved up front in every encoded frame's buffer.
inline constexpr std::size_t kJPEGReserve = 48 * 1024;

// The primary monitor's size in physical pixels. Never fails: {0, 0} (or any
// side below 2) means the screen is unusable right now.
PixelSize screenSize();

// The output size for a screen: wider than kMaxFrameWidth shrinks to that
// width keeping the aspect ratio (height truncated, at least 1); anything
// else is kept. Never enlarges; the height has no limit of its own.
PixelSize fitSize(PixelSize screen);

// One capture of the primary monitor at fitSize of its size, pointer drawn in
// at its own size. Fails with kCaptureFailed; a failure leaves nothing behind
// and the next call tries afresh (a lost display is reconnected).
Outcome<FrameImage> captureScreen();

// captureScreen, then JPEG encoding on this thread's encoder. On success the
// bytes are one complete JPEG file. Capture errors come back unchanged; an
// encoder error comes back with the encoder's text.
Outcome<std::vector<std::uint8_t>> grabJPEG();

// grabJPEG for a source that cannot tell when the screen changes: the
// captured picture (pointer drawn in) is compared with the one this function
// last encoded, and when they are the same nothing is encoded and the value
// is empty. With `force` the picture is encoded whatever it is.
Outcome<std::vector<std::uint8_t>> grabChangedJPEG(bool force);

}  // namespace morvek::platform
