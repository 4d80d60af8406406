// What the viewer lets through to the page as a frame. A partner's frame is
// handed to the web view's image decoder, so only what a host of ours sends
// passes: one baseline or progressive JPEG of a sane size. Anything else
// (another image format the browser would sniff and decode, a truncated
// picture, or one that declares more pixels than a screen has, which would
// cost its decoders hundreds of megabytes) never reaches it.
#pragma once

#include <cstdint>
#include <span>

namespace morvek::app {

// The largest frame side accepted, in pixels.
inline constexpr unsigned kMaxFrameSide = 8192;
// The most pixels a frame may have: more than any partner's screen
// (4096x4096, or 8192x2048).
inline constexpr std::uint64_t kMaxFramePixels = 16u * 1024 * 1024;

// What checkFrame makes of a frame.
enum class FrameVerdict {
  ok,        // a JPEG the page may show
  notJPEG,   // not a complete JPEG of an accepted coding
  tooLarge,  // a JPEG whose declared size is over the limits
};
struct frameCheck {
  FrameVerdict verdict = FrameVerdict::notJPEG;
  unsigned width = 0;  // as declared, when a frame header was read
  unsigned height = 0;
};

// ok for a complete JPEG: starts with SOI (FF D8), ends with EOI (FF D9),
// and its first frame header, found before the first scan, is baseline,
// extended sequential or progressive (Huffman-coded), with a width and a
// height of 1 to kMaxFrameSide and at most kMaxFramePixels in all. Reads
// the markers only, never the picture.
frameCheck checkFrame(std::span<const std::uint8_t> jpeg);

// checkFrame's verdict is ok.
bool acceptableFrame(std::span<const std::uint8_t> jpeg);

}  // namespace morvek::app
