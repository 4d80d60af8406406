// The arithmetic of the server-side shrink in the X11 capture: the RENDER
// transform along one axis that makes the server's nearest-neighbour sampling
// pick the same pixels as shrinkPixels. Plain integers in the protocol's 16.16
// fixed point, without Xlib, so that it can be checked on its own.
#pragma once

#include <cstdint>
#include <optional>

namespace morvek::platform {

// One axis of the scaling transform, in 16.16 fixed point: the matrix entry
// (source pixels per output pixel) and the translation.
struct AxisTransform {
  std::int32_t scale = 0;
  std::int32_t offset = 0;
  bool operator==(const AxisTransform&) const = default;
};

// The transform for one axis such that output index i (0 <= i < out) reads
// source index origin + floor(i * size / out), the same pixels shrinkPixels
// picks.
//
// The server samples the output pixel's centre, i + 1/2: with scale s and
// offset t the source position is u(i) = s * i + u(0), u(0) = t + s/2 rounded
// up, and the nearest filter reads source pixel floor(u(i) - 1/65536). So
// every i bounds u(0) to an interval; their intersection gives the offsets
// that reproduce the mapping exactly. The scale nearest to size/out usually
// leaves one; otherwise a few neighbouring scales are tried. Should none
// fit, the scale that comes closest is used, and a row or column may land
// one pixel off. Nothing when the positions do not fit 16.16.
std::optional<AxisTransform> axisTransform(int origin, int size, int out);

}  // namespace morvek::platform
