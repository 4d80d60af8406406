// The server-side shrink's transform, without a server: what RENDER's
// nearest-neighbour sampling reads under the transform, against the pixels
// shrinkPixels picks, for every frame width, every small shrink, the common
// monitors and a sweep of heights.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "platform/capture.hpp"
#include "platform/capture_frame.hpp"
#include "platform/shrink_transform.hpp"

namespace morvek::platform {
namespace {

constexpr std::int64_t kOne = 1 << 16;  // 1.0 in 16.16 fixed point
constexpr std::int64_t kFixedMax = std::numeric_limits<std::int32_t>::max();

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Where the server samples for output pixel i under `t`: the transform
// applied to the pixel's centre, i + 1/2, in 16.16 fixed point, the product
// rounded to the nearest 1/65536 (halves up).
std::int64_t samplePosition(AxisTransform t, int i) {
  const std::int64_t centre = std::int64_t{i} * kOne + kOne / 2;
  return floorDiv(std::int64_t{t.scale} * centre + kOne / 2, kOne) + t.offset;
}

// The source pixel the nearest filter reads at position `u`: the one whose
// centre, p + 1/2, lies closest to it, the lower one when two are equally
// close. That is the pixel p with p < u <= p + 1.
std::int64_t nearestPixel(std::int64_t u) { return floorDiv(u + kOne - 1, kOne) - 1; }

// The source index shrinkPixels takes for each of `out` output pixels when
// it shrinks `size` pixels along one axis: a one-row picture whose pixels
// hold their own index, shrunk.
std::vector<std::uint32_t> shrinkPicks(int size, int out) {
  std::vector<std::uint32_t> row(static_cast<std::size_t>(size));
  std::iota(row.begin(), row.end(), 0u);
  FrameImage frame;
  frame.width = out;
  frame.height = 1;
  frame.pixels.resize(std::size_t(out) * 4);
  shrinkPixels(reinterpret_cast<const std::uint8_t*>(row.data()), row.size() * 4, {size, 1}, frame);
  std::vector<std::uint32_t> picks(static_cast<std::size_t>(out));
  std::memcpy(picks.data(), frame.pixels.data(), frame.pixels.size());
  return picks;
}

// How the server's reads under axisTransform(origin, size, out) compare with
// shrinkPixels' picks moved to `origin`.
struct Comparison {
  bool transform = false;  // axisTransform gave one
  int missed = 0;          // output pixels that read another source pixel
  std::int64_t farthest = 0;  // the largest distance between the two
  bool overflows = false;  // a sample position beyond 16.16
};

Comparison compare(int origin, int size, int out) {
  Comparison c;
  const auto t = axisTransform(origin, size, out);
  if (!t) return c;
  c.transform = true;
  const auto picks = shrinkPicks(size, out);
  for (int i = 0; i < out; ++i) {
    const std::int64_t u = samplePosition(*t, i);
    if (u > kFixedMax) c.overflows = true;
    const std::int64_t miss = std::llabs(nearestPixel(u) - (origin + std::int64_t{picks[i]}));
    if (miss != 0) ++c.missed;
    c.farthest = std::max(c.farthest, miss);
  }
  return c;
}

// Expects every output pixel to read exactly its pick; returns false on the
// first pair that does not, after reporting it.
bool exact(int origin, int size, int out) {
  const Comparison c = compare(origin, size, out);
  EXPECT_TRUE(c.transform && !c.overflows && c.missed == 0)
      << size << " -> " << out << " at " << origin << ": transform " << c.transform << ", "
      << c.missed << " pixels missed by up to " << c.farthest << ", overflow " << c.overflows;
  return c.transform && !c.overflows && c.missed == 0;
}

// Every monitor wider than a frame, up to 8K, is shrunk to the frame width:
// every column is the one shrinkPixels takes.
TEST(AxisTransformTest, EveryFrameWidthIsExact) {
  for (int width = kMaxFrameWidth + 1; width <= 8192; ++width) {
    const int out = fitSize({width, width}).width;
    ASSERT_EQ(out, kMaxFrameWidth);
    if (!exact(0, width, out)) return;
  }
}

// Every shrink of up to 300 pixels, to any smaller size.
TEST(AxisTransformTest, EverySmallShrinkIsExact) {
  for (int size = 2; size <= 300; ++size) {
    for (int out = 1; out < size; ++out) {
      if (!exact(0, size, out)) return;
    }
  }
}

// The usual monitor modes, at the origin and beside or below another
// monitor: both axes of the frame capture takes of them are exact.
TEST(AxisTransformTest, CommonMonitorsAreExact) {
  const struct {
    int x, y, width, height;
  } monitors[] = {
      {0, 0, 1280, 720},       {0, 0, 1280, 1024},      {1920, 0, 1366, 768},
      {0, 1080, 1440, 900},    {0, 0, 1600, 900},       {1280, 0, 1680, 1050},
      {0, 0, 1920, 1080},      {1920, 0, 1920, 1080},   {7, 3, 1920, 1200},
      {0, 0, 2560, 1080},      {2560, 0, 2560, 1440},   {0, 1440, 2560, 1600},
      {0, 0, 2880, 1800},      {0, 0, 3440, 1440},      {3840, 0, 3840, 2160},
      {0, 2160, 4096, 2160},   {0, 0, 5120, 2880},      {0, 0, 6016, 3384},
      {7680, 0, 7680, 4320},   {1920, 0, 1080, 1920},   {0, 0, 1600, 2560},
      {3840, 0, 2160, 3840},
  };
  for (const auto& m : monitors) {
    const PixelSize out = fitSize({m.width, m.height});
    SCOPED_TRACE(::testing::Message() << m.width << "x" << m.height << "+" << m.x << "+" << m.y);
    exact(m.x, m.width, out.width);
    exact(m.y, m.height, out.height);
  }
}

// Not every ratio can be hit exactly in 16.16: a portrait 1440 x 2560
// monitor, for one, has four rows one off. Over every height of monitors of
// the usual widths, up to twice as tall as wide, no row is more than one
// off, and no more heights and rows are off than the transform achieves
// today (mostly portrait heights).
TEST(AxisTransformTest, EveryHeightIsAtMostOneRowOff) {
  int heights = 0, offHeights = 0, offRows = 0;
  for (int width : {1200, 1280, 1366, 1440, 1920, 2560, 3840}) {
    for (int height = 2; height <= 2 * width; ++height) {
      const int out = fitSize({width, height}).height;
      const Comparison c = compare(0, height, out);
      if (!c.transform || c.overflows || c.farthest > 1) {
        ADD_FAILURE() << width << "x" << height << " -> " << out << ": transform " << c.transform
                      << ", overflow " << c.overflows << ", off by up to " << c.farthest;
        return;
      }
      ++heights;
      offHeights += c.missed > 0;
      offRows += c.missed;
    }
  }
  EXPECT_LE(offHeights, 6378) << "of " << heights << " heights";
  EXPECT_LE(offRows, 20846);
}

// 16.16 fixed point reaches source pixel 32767 and no further: a monitor
// whose last picked pixel is 32767 gets an exact transform, one a pixel
// further gets none.
TEST(AxisTransformTest, TransformsReachTheLastFixedPointPixel) {
  const struct {
    int size, out;
  } shrinks[] = {{1920, 1024}, {1080, 576}, {3840, 1024}, {2160, 576}, {2, 1}};
  for (const auto& s : shrinks) {
    const int lastPick = static_cast<int>(shrinkPicks(s.size, s.out).back());
    const int limit = 32767 - lastPick;  // the last origin that fits
    for (int origin : {limit - 1000, limit - 1, limit}) exact(origin, s.size, s.out);
    for (int origin : {limit + 1, limit + 100}) {
      EXPECT_FALSE(axisTransform(origin, s.size, s.out).has_value())
          << s.size << " -> " << s.out << " at " << origin;
    }
  }
}

}  // namespace
}  // namespace morvek::platform
