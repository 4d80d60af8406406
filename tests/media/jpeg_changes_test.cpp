// The changed blocks of a stream of JPEG frames, and the pieces cut from a
// frame: drawn over the decoded frame before, each piece's drawn part must
// give exactly the decoded new frame, pixel for pixel.
#include "platform/jpeg_changes.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "media/jpeg_test_support.hpp"
#include "support/flat_jpeg.hpp"

namespace morvek::platform {
namespace {

using testing::DecodedImage;
using testing::decodeJPEG;

struct rgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

// A desktop-like picture: soft gradients with sharp-edged detail, so that
// every block has chroma and luma that differ from its neighbours'.
rgbImage desktop(int width, int height) {
  rgbImage im{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &im.rgb[(std::size_t(y) * width + x) * 3];
      const bool ink = ((x / 3) ^ (y / 5)) % 7 == 0;
      p[0] = ink ? 20 : static_cast<std::uint8_t>(x * 255 / width);
      p[1] = ink ? 30 : static_cast<std::uint8_t>(y * 255 / height);
      p[2] = ink ? 200 : static_cast<std::uint8_t>((x + y) % 256);
    }
  }
  return im;
}

// Paints a rectangle (clipped to the picture) in a strong colour.
void paint(rgbImage& im, pixelRect r, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  for (int y = std::max(0, r.y); y < std::min(im.height, r.y + r.h); ++y) {
    for (int x = std::max(0, r.x); x < std::min(im.width, r.x + r.w); ++x) {
      std::uint8_t* p = &im.rgb[(std::size_t(y) * im.width + x) * 3];
      p[0] = red;
      p[1] = green;
      p[2] = blue;
    }
  }
}

std::vector<std::uint8_t> encode(const rgbImage& im, int subsamp, int quality = 80) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, im.rgb.data(), im.width, 0, im.height, TJPF_RGB, &out, &size, subsamp,
                        quality, 0),
            0);
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

DecodedImage decoded(const std::vector<std::uint8_t>& jpeg) {
  auto d = decodeJPEG(jpeg);
  EXPECT_TRUE(d.has_value());
  return d.value_or(DecodedImage{});
}

// Draws each piece's drawn part over `shown`, as the page does.
void drawPieces(DecodedImage& shown, const std::vector<framePiece>& pieces) {
  for (const auto& piece : pieces) {
    ASSERT_LE(piece.crop.x, piece.draw.x);
    ASSERT_LE(piece.crop.y, piece.draw.y);
    ASSERT_LE(piece.draw.x + piece.draw.w, piece.crop.x + piece.crop.w);
    ASSERT_LE(piece.draw.y + piece.draw.h, piece.crop.y + piece.crop.h);
    const DecodedImage part = decoded(piece.jpeg);
    ASSERT_EQ(part.width, piece.crop.w);
    ASSERT_EQ(part.height, piece.crop.h);
    for (int y = piece.draw.y; y < piece.draw.y + piece.draw.h; ++y) {
      const std::uint8_t* from =
          &part.rgb[(std::size_t(y - piece.crop.y) * part.width + (piece.draw.x - piece.crop.x)) * 3];
      std::copy(from, from + std::size_t(piece.draw.w) * 3,
                &shown.rgb[(std::size_t(y) * shown.width + piece.draw.x) * 3]);
    }
  }
}

// The first pixel where two pictures differ, for the failure message.
std::string firstDifference(const DecodedImage& a, const DecodedImage& b) {
  if (a.width != b.width || a.height != b.height) return "sizes differ";
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      if (!(a.at(x, y) == b.at(x, y))) return "first at " + std::to_string(x) + "," + std::to_string(y);
    }
  }
  return "";
}

// A 640x360 desktop before and after `change` is painted into it, and the
// blocks that changed between the two.
struct framePair {
  std::vector<std::uint8_t> before;
  std::vector<std::uint8_t> after;
  changeMap map;
};

framePair twoFrames(const std::vector<pixelRect>& changes) {
  rgbImage im = desktop(640, 360);
  framePair p;
  p.before = encode(im, TJSAMP_420);
  for (const auto& r : changes) paint(im, r, 255, 255, 255);
  p.after = encode(im, TJSAMP_420);
  ChangeFinder finder;
  finder.add(p.before);
  p.map = finder.add(p.after);
  return p;
}

// The difference left after drawing `pieces` over the decoded frame before.
std::string rebuilt(const framePair& p, const std::vector<framePiece>& pieces) {
  DecodedImage shown = decoded(p.before);
  drawPieces(shown, pieces);
  return firstDifference(shown, decoded(p.after));
}

struct changeCase {
  const char* name;
  int width;
  int height;
  int subsamp;
  std::vector<pixelRect> changes;
  std::size_t pieces;  // expected number of pieces
};

void PrintTo(const changeCase& c, std::ostream* os) { *os << c.name; }

class PiecesRebuildTheFrame : public ::testing::TestWithParam<changeCase> {};

TEST_P(PiecesRebuildTheFrame, PixelForPixel) {
  const changeCase& c = GetParam();
  rgbImage before = desktop(c.width, c.height);
  rgbImage after = before;
  for (const auto& r : c.changes) paint(after, r, 230, 40, 90);
  const auto a = encode(before, c.subsamp);
  const auto b = encode(after, c.subsamp);

  ChangeFinder finder;
  EXPECT_TRUE(finder.add(a).whole);
  const changeMap map = finder.add(b);
  ASSERT_FALSE(map.whole);
  const auto pieces = cutPieces(b, map);
  ASSERT_TRUE(pieces.has_value());
  EXPECT_EQ(pieces->size(), c.pieces);

  DecodedImage shown = decoded(a);
  drawPieces(shown, *pieces);
  EXPECT_EQ(firstDifference(shown, decoded(b)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PiecesRebuildTheFrame,
    ::testing::Values(
        changeCase{"OneBlockInTheMiddle", 1920, 1080, TJSAMP_420, {{952, 532, 16, 16}}, 1},
        changeCase{"OnePixel", 640, 360, TJSAMP_420, {{333, 101, 1, 1}}, 1},
        changeCase{"TopLeftCorner", 640, 360, TJSAMP_420, {{0, 0, 40, 20}}, 1},
        // Partial blocks on the right and at the bottom.
        changeCase{"BottomRightOfAnOddSize", 643, 365, TJSAMP_420, {{600, 340, 43, 25}}, 1},
        changeCase{"TwoFarApart", 640, 360, TJSAMP_420, {{20, 20, 30, 30}, {500, 280, 50, 40}}, 2},
        changeCase{"AnLShapeIsOne", 640, 360, TJSAMP_420, {{100, 100, 200, 16}, {100, 100, 16, 150}}, 1},
        changeCase{"FullChroma", 640, 360, TJSAMP_444, {{301, 77, 20, 9}}, 1},
        changeCase{"HalfChroma", 640, 360, TJSAMP_422, {{301, 77, 20, 9}, {10, 300, 5, 5}}, 2},
        changeCase{"Grey", 640, 360, TJSAMP_GRAY, {{301, 77, 20, 9}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChangeFinder, SameFrameAgainChangesNothing) {
  const auto a = encode(desktop(320, 200), TJSAMP_420);
  ChangeFinder finder;
  finder.add(a);
  const changeMap map = finder.add(a);
  EXPECT_FALSE(map.whole);
  EXPECT_FALSE(map.any());
  const auto pieces = cutPieces(a, map);
  ASSERT_TRUE(pieces.has_value());
  EXPECT_TRUE(pieces->empty());
}

TEST(ChangeFinder, ChangesOverSeveralFramesAddUp) {
  rgbImage im = desktop(640, 360);
  std::vector<std::vector<std::uint8_t>> frames{encode(im, TJSAMP_420)};
  paint(im, {40, 40, 20, 20}, 250, 250, 0);
  frames.push_back(encode(im, TJSAMP_420));
  paint(im, {400, 200, 30, 30}, 0, 250, 250);
  frames.push_back(encode(im, TJSAMP_420));

  ChangeFinder finder;
  finder.add(frames[0]);
  changeMap since = finder.add(frames[1]);
  since.merge(finder.add(frames[2]));
  const auto pieces = cutPieces(frames[2], since);
  ASSERT_TRUE(pieces.has_value());
  EXPECT_EQ(pieces->size(), 2u);
  DecodedImage shown = decoded(frames[0]);
  drawPieces(shown, *pieces);
  EXPECT_EQ(firstDifference(shown, decoded(frames[2])), "");
}

// Whatever breaks the chain of frames makes the next map whole, and a
// whole map is never cut into pieces.
TEST(ChangeFinder, WholeWhenTheChainBreaks) {
  const auto small = encode(desktop(320, 200), TJSAMP_420);
  const auto large = encode(desktop(640, 360), TJSAMP_420);
  const auto fullChroma = encode(desktop(640, 360), TJSAMP_444);
  const std::vector<std::uint8_t> garbage(500, 0x5a);

  ChangeFinder finder;
  EXPECT_TRUE(finder.add(small).whole);   // the first frame
  EXPECT_TRUE(finder.add(large).whole);   // another size
  EXPECT_TRUE(finder.add(fullChroma).whole);  // another layout of blocks
  EXPECT_TRUE(finder.add(garbage).whole);     // not a JPEG ...
  EXPECT_TRUE(finder.add(fullChroma).whole);  // ... and the frame after it
  EXPECT_FALSE(finder.add(fullChroma).whole);
  finder.reset();
  const changeMap afterReset = finder.add(fullChroma);
  EXPECT_TRUE(afterReset.whole);
  EXPECT_FALSE(cutPieces(fullChroma, afterReset).has_value());

  // A whole map anywhere in a merge makes the sum whole.
  changeMap sum = finder.add(fullChroma);
  ASSERT_FALSE(sum.whole);
  sum.merge(finder.add(large));
  EXPECT_TRUE(sum.whole);
}

// Frames are compared only up to a size: a larger one (a real frame that
// decodes whole) is not decoded at all, and breaks the chain like a frame
// that does not decode. A frame whose data stop short, however large it
// says it is, is given up at the first fault.
TEST(ChangeFinder, LargeAndBrokenFramesAreNotCompared) {
  const auto limit = test::flatJPEG(2048, 2048, test::Chroma::full);  // kMaxComparedPixels
  const auto over = test::flatJPEG(2048, 2056, test::Chroma::full);
  ASSERT_EQ(std::uint64_t{2048} * 2048, kMaxComparedPixels);

  ChangeFinder finder;
  EXPECT_EQ(finder.add(limit).width, 2048);  // decoded: the map has its size
  const changeMap again = finder.add(limit);
  EXPECT_FALSE(again.whole);
  EXPECT_FALSE(again.any());
  const changeMap large = finder.add(over);
  EXPECT_TRUE(large.whole);
  EXPECT_EQ(large.width, 0);  // not decoded
  EXPECT_TRUE(finder.add(limit).whole);  // nothing to compare with

  // Cut in the middle of its scan, with its end marker kept.
  auto cut = encode(desktop(320, 200), TJSAMP_420);
  const auto whole = cut;
  cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(cut.size() / 2), cut.end() - 2);
  EXPECT_TRUE(finder.add(whole).whole);
  EXPECT_FALSE(finder.add(whole).whole);
  const changeMap broken = finder.add(cut);
  EXPECT_TRUE(broken.whole);
  EXPECT_EQ(broken.width, 0);
  EXPECT_TRUE(finder.add(whole).whole);
}

TEST(CutPieces, TheWholeFrameWhenMostOfItChanged) {
  const framePair p = twoFrames({{0, 0, 640, 200}});
  EXPECT_FALSE(cutPieces(p.after, p.map).has_value());
  // Allowed more of the frame, the same change comes in pieces that still
  // rebuild it.
  const auto pieces = cutPieces(p.after, p.map, pieceLimits{16, 1.0});
  ASSERT_TRUE(pieces.has_value());
  EXPECT_EQ(rebuilt(p, *pieces), "");
}

TEST(CutPieces, TooManyRectanglesBecomeOne) {
  const framePair p = twoFrames({{40, 40, 10, 10}, {290, 160, 10, 10}, {540, 280, 10, 10}});
  const auto three = cutPieces(p.after, p.map, pieceLimits{16, 1.0});
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->size(), 3u);
  const auto one = cutPieces(p.after, p.map, pieceLimits{2, 1.0});
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(rebuilt(p, *one), "");
}

TEST(CutPieces, NothingFromBytesThatDoNotFitTheMap) {
  const framePair p = twoFrames({{40, 40, 10, 10}});
  EXPECT_FALSE(cutPieces(encode(desktop(320, 200), TJSAMP_420), p.map).has_value());
  EXPECT_FALSE(cutPieces(std::vector<std::uint8_t>(p.after.begin(), p.after.begin() + 100), p.map).has_value());
  EXPECT_FALSE(cutPieces({}, p.map).has_value());
}

}  // namespace
}  // namespace morvek::platform
