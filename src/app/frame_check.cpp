#include "app/frame_check.hpp"

#include <cstddef>

namespace morvek::app {

namespace {

constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kSOI = 0xD8;
constexpr std::uint8_t kEOI = 0xD9;
constexpr std::uint8_t kSOS = 0xDA;
// Frame headers: baseline, extended sequential and progressive.
constexpr std::uint8_t kSOF0 = 0xC0;
constexpr std::uint8_t kSOF2 = 0xC2;

bool isFrameHeader(std::uint8_t m) {
  // C0..CF except DHT (C4), JPG (C8) and DAC (CC) start a frame of some
  // coding; only C0..C2 are accepted.
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Markers that stand alone, without a length: TEM and RST0..RST7.
bool standsAlone(std::uint8_t m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD7); }

unsigned be16(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<unsigned>(b[at]) << 8) | b[at + 1];
}

}  // namespace

frameCheck checkFrame(std::span<const std::uint8_t> b) {
  frameCheck out;
  const std::size_t n = b.size();
  if (n < 4 || b[0] != kMarker || b[1] != kSOI || b[n - 2] != kMarker || b[n - 1] != kEOI) {
    return out;
  }
  // The segments before the first scan, one marker and its length at a time.
  std::size_t at = 2;
  while (at + 4 <= n - 2) {
    if (b[at] != kMarker) return out;
    std::uint8_t m = b[at + 1];
    if (m == kMarker) {  // fill byte
      ++at;
      continue;
    }
    if (standsAlone(m)) {
      at += 2;
      continue;
    }
    if (m == kSOI || m == kEOI || m == kSOS) return out;  // no frame header came first
    const unsigned len = be16(b, at + 2);
    if (len < 2 || at + 2 + len > n - 2) return out;
    if (isFrameHeader(m)) {
      if (m < kSOF0 || m > kSOF2 || len < 8) return out;
      out.height = be16(b, at + 5);
      out.width = be16(b, at + 7);
      if (out.height < 1 || out.width < 1) return out;
      const bool fits = out.height <= kMaxFrameSide && out.width <= kMaxFrameSide &&
                        std::uint64_t{out.width} * out.height <= kMaxFramePixels;
      out.verdict = fits ? FrameVerdict::ok : FrameVerdict::tooLarge;
      return out;
    }
    at += 2 + len;
  }
  return out;
}

bool acceptableFrame(std::span<const std::uint8_t> b) { return checkFrame(b).verdict == FrameVerdict::ok; }

}  // namespace morvek::app
