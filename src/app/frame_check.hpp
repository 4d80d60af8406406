// What the viewer lets through to the page as a frame. A partner's frame is
// handed to the web view's image decoder, so only what a host of ours sends
// passes: one baseline or progressive JPEG of a sane size. Anything else
// (another image format the browser would sniff and decode, a truncated or
// oversized picture) never reaches it.
#pragma once

#include <cstdint>
#include <span>

namespace morvek::app {

// The largest frame side accepted, in pixels.
inline constexpr unsigned kMaxFrameSide = 8192;

// True for a complete JPEG: starts with SOI (FF D8), ends with EOI (FF D9),
// and its first frame header, found before the first scan, is baseline,
// extended sequential or progressive (Huffman-coded), with a width and a
// height of 1 to kMaxFrameSide.
bool acceptableFrame(std::span<const std::uint8_t> jpeg);

}  // namespace morvek::app
