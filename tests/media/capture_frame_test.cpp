// The pixel work of a capture and the JPEG encoder, without a display.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstring>
#include <vector>

#include "platform/capture.hpp"
#include "platform/capture_frame.hpp"
#include "platform/jpeg_encoder.hpp"

namespace morvek::platform {
namespace {

// A source whose every pixel names its own position.
std::uint32_t tag(int x, int y) { return std::uint32_t(y) << 16 | std::uint32_t(x); }

// Every byte starts as 0xEE, so the padding after each row never looks like a tag: reading it as
// pixels gives 0xEEEEEEEE, far above the coordinates used here. From y = 256 on the tag also
// reaches the fourth byte of the pixel, so the comparison covers all four bytes and not just the
// colours.
std::vector<std::uint8_t> taggedSource(PixelSize size, std::size_t stride) {
  std::vector<std::uint8_t> src(stride * size.height, 0xEE);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      const std::uint32_t t = tag(x, y);
      std::memcpy(&src[y * stride + x * 4], &t, 4);
    }
  return src;
}

// Frame rows are packed at width * 4 bytes, unlike the source with its stride. Copying out with
// memcpy mirrors how the tag was written, so the result does not depend on the machine's byte
// order.
std::uint32_t pixelAt(const FrameImage& f, int x, int y) {
  std::uint32_t v;
  std::memcpy(&v, &f.pixels[(std::size_t(y) * f.width + x) * 4], 4);
  return v;
}

// The fill value goes into all four bytes of each pixel, the unused one included.
FrameImage blankFrame(PixelSize size, PixelOrder order = PixelOrder::bgrx, std::uint8_t fill = 0) {
  FrameImage f;
  f.width = size.width;
  f.height = size.height;
  f.order = order;
  f.pixels.assign(std::size_t(size.width) * size.height * 4, fill);
  return f;
}

class ShrinkTest : public ::testing::TestWithParam<PixelSize> {};

// Every output pixel is the source pixel (x * w / ow, y * h / oh), read
// through a row stride wider than the row.
TEST_P(ShrinkTest, DropsPixelsByIntegerScaling) {
  const PixelSize screen = GetParam();
  const PixelSize out = fitSize(screen);
  // The 64 extra bytes make 16 pixels of padding; code that took the stride to be width * 4 would
  // slip 16 pixels further with each row.
  const std::size_t stride = std::size_t(screen.width) * 4 + 64;
  const auto src = taggedSource(screen, stride);
  FrameImage frame = blankFrame(out);
  shrinkPixels(src.data(), stride, screen, frame);
  // Mismatches are counted and checked once, so a broken scaling gives one failure instead of one
  // per pixel.
  int wrong = 0;
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      wrong += pixelAt(frame, x, y) !=
               tag(int(std::int64_t(x) * screen.width / out.width),
                   int(std::int64_t(y) * screen.height / out.height));
  EXPECT_EQ(wrong, 0);
}

// The shapes differ on purpose: 16:9, 4:3, 16:10, and 1366x768, which is not quite 16:9 and so
// exercises the rounding down.
INSTANTIATE_TEST_SUITE_P(Screens, ShrinkTest,
                         ::testing::Values(PixelSize{1920, 1080}, PixelSize{1366, 768},
                                           PixelSize{1024, 768}, PixelSize{2560, 1600},
                                           PixelSize{800, 600}));

// Colour bytes of one frame pixel as R, G, B whatever the frame's order.
std::array<int, 3> rgbAt(const FrameImage& f, int x, int y) {
  const std::uint8_t* p = &f.pixels[(std::size_t(y) * f.width + x) * 4];
  if (f.order == PixelOrder::bgrx) return {p[2], p[1], p[0]};
  return {p[0], p[1], p[2]};
}

class BlendTest : public ::testing::TestWithParam<PixelOrder> {};

// The expected value is the source channel plus the frame's 100 times (255 - alpha) / 255, rounded
// to nearest. The source is not multiplied by alpha again, since it already has been.
TEST_P(BlendTest, BlendsPremultipliedPixelsOverTheFrame) {
  FrameImage frame = blankFrame({4, 1}, GetParam(), 100);
  const std::vector<std::uint32_t> argb{
      0xFFFF0000,  // opaque red
      0x00000000,  // transparent
      0x80800000,  // half red, premultiplied
      0x40102030,  // quarter alpha
  };
  blendCursor(frame, {4, 1, argb}, {0, 0});
  EXPECT_EQ(rgbAt(frame, 0, 0), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(rgbAt(frame, 1, 0), (std::array<int, 3>{100, 100, 100}));
  // Alpha 0x80 keeps 127/255 of the frame: 100 * 127 / 255 = 49.8, so 50, added to the red of 128.
  // Cutting off the fraction would give 49.
  EXPECT_EQ(rgbAt(frame, 2, 0), (std::array<int, 3>{128 + 50, 50, 50}));
  EXPECT_EQ(rgbAt(frame, 3, 0), (std::array<int, 3>{0x10 + 75, 0x20 + 75, 0x30 + 75}));
}

INSTANTIATE_TEST_SUITE_P(Orders, BlendTest, ::testing::Values(PixelOrder::bgrx, PixelOrder::rgbx));

// Placed partly outside the frame on any side, only the inside is drawn.
TEST(BlendClipTest, ClipsAtEveryEdge) {
  const std::vector<std::uint32_t> opaque(16 * 16, 0xFFFFFFFF);
  // The visible parts are 6x6, 5x5, 1x10 and 1x13 pixels, then nothing twice: {40, 40} lies wholly
  // outside and {-16, 0} ends exactly at the left edge.
  for (PixelPoint at : {PixelPoint{-10, -10}, PixelPoint{25, 25}, PixelPoint{-15, 20},
                        PixelPoint{29, -3}, PixelPoint{40, 40}, PixelPoint{-16, 0}}) {
    FrameImage frame = blankFrame({30, 30});
    blendCursor(frame, {16, 16, opaque}, at);
    int drawn = 0, expected = 0;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 30; ++x) {
        const bool inside = x >= at.x && x < at.x + 16 && y >= at.y && y < at.y + 16;
        expected += inside;
        drawn += rgbAt(frame, x, y)[0] == 255;
        // This catches stray pixels, such as a row running over the right edge into the start of
        // the next; the count below catches missing ones.
        if (rgbAt(frame, x, y)[0] == 255) {
          EXPECT_TRUE(inside) << x << "," << y;
        }
      }
    EXPECT_EQ(drawn, expected) << at.x << "," << at.y;
  }
}

// --- JPEG --------------------------------------------------------------------

// The first 8-bit quantisation table of a JPEG file, in file (zigzag) order.
std::vector<int> firstQuantTable(const std::vector<std::uint8_t>& jpeg) {
  // The search starts after the two-byte start marker. A table segment is FF DB, two length bytes
  // and one byte of precision and table number, so the values begin at i + 5. A truncated file
  // gives a short table, and one without the marker an empty one.
  for (std::size_t i = 2; i + 4 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDB) {
      std::vector<int> table;
      for (std::size_t k = 0; k < 64 && i + 5 + k < jpeg.size(); ++k) table.push_back(jpeg[i + 5 + k]);
      return table;
    }
  }
  return {};
}

// Scanning raw bytes works across the compressed data too: there an FF is followed by 00 or a
// restart marker, so it cannot pass for C0 or C2.
bool hasMarker(const std::vector<std::uint8_t>& jpeg, std::uint8_t marker) {
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return true;
  return false;
}

FrameImage solidFrame(PixelSize size, PixelOrder order, std::array<std::uint8_t, 3> rgb) {
  FrameImage f = blankFrame(size, order);
  for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
    f.pixels[i] = order == PixelOrder::bgrx ? rgb[2] : rgb[0];
    f.pixels[i + 1] = rgb[1];
    f.pixels[i + 2] = order == PixelOrder::bgrx ? rgb[0] : rgb[2];
  }
  return f;
}

TEST(JpegEncoderTest, WritesBaseline420AtTheGivenQuality) {
  JpegEncoder encoder;
  std::vector<std::uint8_t> out;
  ASSERT_EQ(encoder.encode(solidFrame({1024, 576}, PixelOrder::bgrx, {10, 20, 30}), kJPEGQuality, out),
            std::nullopt);
  // Must hold before the checks below index from the end of the buffer.
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xD8);
  EXPECT_EQ(out[out.size() - 2], 0xFF);
  EXPECT_EQ(out[out.size() - 1], 0xD9);
  EXPECT_TRUE(hasMarker(out, 0xC0));   // baseline DCT
  EXPECT_FALSE(hasMarker(out, 0xC2));  // not progressive

  // Only the header is parsed here; the -1 start values cannot match a real subsampling.
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, subsamp = -1, colorspace = -1;
  ASSERT_EQ(tjDecompressHeader3(tj, out.data(), out.size(), &w, &h, &subsamp, &colorspace), 0);
  tjDestroy(tj);
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 576);
  EXPECT_EQ(subsamp, TJSAMP_420);

  // The standard luminance table scaled for quality 42 (factor 5000 / 42 %):
  // 16, 11, 12, 14 become 19, 13, 14, 17.
  const auto table = firstQuantTable(out);
  ASSERT_GE(table.size(), 4u);
  // The scale is 5000 / 42 = 119 in integers, and each entry becomes (value * 119 + 50) / 100: 16
  // gives 1954 / 100 = 19. Zigzag order matters: read along the row, the third entry would be 10,
  // not 12.
  EXPECT_EQ((std::vector<int>(table.begin(), table.begin() + 4)), (std::vector<int>{19, 13, 14, 17}));
}

// The encoder reads the frame's own byte order: a swap would turn the colour.
TEST(JpegEncoderTest, HonoursThePixelOrder) {
  JpegEncoder encoder;
  // One encoder serves both orders, so nothing kept from the first image may affect the second.
  for (PixelOrder order : {PixelOrder::bgrx, PixelOrder::rgbx}) {
    std::vector<std::uint8_t> out;
    ASSERT_EQ(encoder.encode(solidFrame({64, 32}, order, {200, 40, 90}), kJPEGQuality, out),
              std::nullopt);
    tjhandle tj = tjInitDecompress();
    std::vector<std::uint8_t> rgb(64 * 32 * 3);
    ASSERT_EQ(tjDecompress2(tj, out.data(), out.size(), rgb.data(), 64, 0, 32, TJPF_RGB, 0), 0);
    tjDestroy(tj);
    // Pixel 500 is column 52 of row 7. Red and blue lie 110 apart, so a swap cannot hide within
    // the tolerance of 6.
    EXPECT_NEAR(rgb[3 * 500], 200, 6);
    EXPECT_NEAR(rgb[3 * 500 + 1], 40, 6);
    EXPECT_NEAR(rgb[3 * 500 + 2], 90, 6);
  }
}

TEST(JpegEncoderTest, RefusesAnImageWithoutPixels) {
  JpegEncoder encoder;
  std::vector<std::uint8_t> out;
  FrameImage empty;
  const auto err = encoder.encode(empty, kJPEGQuality, out);
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(err->Error().empty());
  // An 8x8 frame needs 256 bytes and has 10 left. The size has to be checked before compressing,
  // because the JPEG library gets a bare pointer and would read past the end.
  FrameImage shortBuffer = blankFrame({8, 8});
  shortBuffer.pixels.resize(10);
  EXPECT_TRUE(encoder.encode(shortBuffer, kJPEGQuality, out).has_value());
}

}  // namespace
}  // namespace morvek::platform
