// Real, fully decodable JPEG frames of any size without encoding their
// pixels: a mid-grey picture codes every block to the same few bits (a DC
// difference of 0, then end of block, with the standard Huffman tables), so
// its scan is one bit pattern repeated. An 8192x8192 frame at 4:4:4 costs a
// few milliseconds to build and is 1.8 MB, as a partner would send it.
// Header-only, for tests and benchmarks that link the media library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/capture.hpp"
#include "platform/jpeg_encoder.hpp"

namespace morvek::test {

// The two chroma layouts: 4:2:0 as the host encodes its frames, 4:4:4 (a
// full-size plane per colour) as another encoder may.
enum class Chroma { half, full };

namespace detail {

// Appends bits, most significant first, with the byte stuffing of a scan.
class scanBits {
 public:
  void put(unsigned bits, int count) {
    for (int i = count - 1; i >= 0; --i) {
      acc_ = static_cast<unsigned>((acc_ << 1) | ((bits >> i) & 1u));
      if (++n_ == 8) flush();
    }
  }
  // Pads the last byte with 1 bits.
  std::vector<std::uint8_t> done() {
    if (n_ > 0) put(0xFF, 8 - n_);
    return std::move(out_);
  }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  void flush() {
    out_.push_back(static_cast<std::uint8_t>(acc_));
    if (acc_ == 0xFF) out_.push_back(0x00);
    acc_ = 0;
    n_ = 0;
  }
  std::vector<std::uint8_t> out_;
  unsigned acc_ = 0;
  int n_ = 0;
};

inline std::size_t markerAt(const std::vector<std::uint8_t>& b, std::uint8_t marker) {
  for (std::size_t i = 2; i + 1 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == marker) return i;
  }
  return b.size();
}

}  // namespace detail

// The entropy-coded scan of a mid-grey picture of `mcus` blocks (MCUs): per
// luma block DC "00" and EOB "1010", per chroma block DC "00" and EOB "00".
inline std::vector<std::uint8_t> flatScan(std::size_t mcus, Chroma chroma) {
  const int lumaBlocks = chroma == Chroma::full ? 1 : 4;
  detail::scanBits bits;
  bits.reserve(mcus * (lumaBlocks * 6 + 8) / 8 + 16);
  for (std::size_t m = 0; m < mcus; ++m) {
    for (int y = 0; y < lumaBlocks; ++y) bits.put(0b001010, 6);
    bits.put(0b0000, 4);  // Cb
    bits.put(0b0000, 4);  // Cr
  }
  return bits.done();
}

// The host encoder's frame of a 16x16 mid-grey picture: its tables and
// headers are those of every frame below.
inline std::vector<std::uint8_t> greyTemplate() {
  platform::FrameImage im{16, 16, platform::PixelOrder::bgrx,
                          std::vector<std::uint8_t>(16 * 16 * 4, 0x80)};
  platform::JpegEncoder encoder;
  std::vector<std::uint8_t> out;
  if (encoder.encode(im, platform::kJPEGQuality, out)) out.clear();
  return out;
}

// A mid-grey JPEG of `width` x `height` (1..65535 each), baseline, with the
// host encoder's tables: its frame header changed to the size and layout,
// its scan replaced by flatScan. Empty if the template is not as expected.
inline std::vector<std::uint8_t> flatJPEG(int width, int height, Chroma chroma) {
  std::vector<std::uint8_t> t = greyTemplate();
  const std::size_t sof = detail::markerAt(t, 0xC0);
  const std::size_t sos = detail::markerAt(t, 0xDA);
  if (sof + 13 >= t.size() || sos + 4 >= t.size() || t[sof + 9] != 3) return {};
  t[sof + 5] = static_cast<std::uint8_t>(height >> 8);
  t[sof + 6] = static_cast<std::uint8_t>(height);
  t[sof + 7] = static_cast<std::uint8_t>(width >> 8);
  t[sof + 8] = static_cast<std::uint8_t>(width);
  t[sof + 11] = chroma == Chroma::full ? 0x11 : 0x22;  // luma sampling factors
  const int block = chroma == Chroma::full ? 8 : 16;
  const std::size_t mcus = static_cast<std::size_t>((width + block - 1) / block) *
                           static_cast<std::size_t>((height + block - 1) / block);
  const std::size_t scanStart = sos + 2 + ((std::size_t{t[sos + 2]} << 8) | t[sos + 3]);
  t.resize(scanStart);
  const std::vector<std::uint8_t> scan = flatScan(mcus, chroma);
  t.insert(t.end(), scan.begin(), scan.end());
  t.push_back(0xFF);
  t.push_back(0xD9);
  return t;
}

}  // namespace morvek::test
