/*
 * Decodes JPEG bytes to tightly packed RGB and compares colours for the tests. The header is read
 * first because it gives the size of the pixel buffer; a failure at either step yields nothing,
 * and the decompressor is released on both paths.
 */
#include "jpeg_test_support.hpp"

#include <turbojpeg.h>

#include <cstdlib>

namespace morvek::testing {

bool closeTo(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

Rgb DecodedImage::at(int x, int y) const {
  // Rows have no padding: at width 640, pixel (2, 1) starts at byte (640 + 2) * 3 = 1926. The
  // position is not checked against the size.
  const std::size_t i = (std::size_t(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

std::optional<DecodedImage> decodeJPEG(std::span<const std::uint8_t> jpeg) {
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return std::nullopt;
  DecodedImage out;
  int subsamp = 0, colorspace = 0;
  std::optional<DecodedImage> result;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &out.width, &out.height, &subsamp,
                          &colorspace) == 0) {
    out.rgb.resize(std::size_t(out.width) * out.height * 3);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height,
                      TJPF_RGB, 0) == 0) {
      result = std::move(out);
    }
  }
  tjDestroy(tj);
  return result;
}

}  // namespace morvek::testing
