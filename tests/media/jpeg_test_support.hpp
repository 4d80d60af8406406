// Decoding captured frames in tests, and comparing colours with the
// tolerance that JPEG needs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace morvek::testing {

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// Whether two colours differ by at most `tolerance` in every channel. (Not
// "near": windows.h makes that word a macro.)
bool closeTo(Rgb a, Rgb b, int tolerance);

struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const;
};

// Decodes a JPEG file to RGB; nothing if it is not one.
std::optional<DecodedImage> decodeJPEG(std::span<const std::uint8_t> jpeg);

}  // namespace morvek::testing
