// Real JPEG frames for tests of what the viewer does with pictures: a grey
// ground with solid blocks painted in, encoded as the host encodes its
// frames. For tests that link the media library (through the app's).
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capture.hpp"
#include "platform/jpeg_changes.hpp"
#include "platform/jpeg_encoder.hpp"

namespace morvek::test {

inline std::vector<std::uint8_t> blockPicture(int width, int height,
                                              const std::vector<platform::pixelRect>& blocks) {
  platform::FrameImage im{width, height, platform::PixelOrder::bgrx,
                          std::vector<std::uint8_t>(std::size_t(width) * height * 4, 0x80)};
  for (const auto& b : blocks) {
    for (int y = b.y; y < b.y + b.h && y < height; ++y) {
      for (int x = b.x; x < b.x + b.w && x < width; ++x) {
        std::uint8_t* p = &im.pixels[(std::size_t(y) * width + x) * 4];
        p[0] = 0x20;  // blue
        p[1] = 0xC0;  // green
        p[2] = 0xF0;  // red
      }
    }
  }
  platform::JpegEncoder encoder;
  std::vector<std::uint8_t> out;
  const auto err = encoder.encode(im, platform::kJPEGQuality, out);
  EXPECT_FALSE(err.has_value());
  return out;
}

}  // namespace morvek::test
