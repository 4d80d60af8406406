/*
 * Tries nine neighbouring fixed-point scales for one axis, works out for each the range of start
 * positions that reads the wanted pixels, and keeps the scale with the widest range.
 */
#include "platform/shrink_transform.hpp"

#include <algorithm>
#include <limits>

namespace morvek::platform {

std::optional<AxisTransform> axisTransform(int origin, int size, int out) {
  constexpr std::int64_t one = 1 << 16;
  constexpr std::int64_t fixedMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t fixedMax = std::numeric_limits<std::int32_t>::max();
  const std::int64_t nearest = (std::int64_t{size} * one + out / 2) / out;
  std::optional<AxisTransform> best;
  std::int64_t bestSlack = 0;  // room left for u(0); negative when inexact
  for (int step = 0; step <= 8; ++step) {
    // nearest, nearest - 1, nearest + 1, nearest - 2, ...
    const std::int64_t scale = nearest + ((step & 1) ? -(step + 1) / 2 : step / 2);
    std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    for (int i = 0; i < out; ++i) {
      const std::int64_t k = origin + std::int64_t{i} * size / out;
      lo = std::max(lo, k * one + 1 - scale * i);
      hi = std::min(hi, (k + 1) * one - scale * i);
    }
    // Only a strictly wider range replaces the best, so a tie keeps the scale nearer to size/out.
    if (best && hi - lo <= bestSlack) continue;
    // The middle leaves equal room both ways: size 4, out 2, origin 0 gives scale 131072, range 1
    // to 65536, start 32768, offset -32768.
    const std::int64_t start = lo + (hi - lo) / 2;
    const std::int64_t offset = start - (scale + 1) / 2;
    const std::int64_t last = start + scale * (out - 1);
    // With a positive scale the last position is the greatest.
    if (scale <= 0 || scale > fixedMax || offset < fixedMin || offset > fixedMax || last > fixedMax) {
      continue;
    }
    best = AxisTransform{static_cast<std::int32_t>(scale), static_cast<std::int32_t>(offset)};
    bestSlack = hi - lo;
  }
  return best;
}

}  // namespace morvek::platform
