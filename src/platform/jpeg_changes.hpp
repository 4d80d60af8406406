// Which blocks of a stream of JPEG frames changed from one frame to the next,
// and lossless pieces of a frame that carry only those blocks, so that a
// page holding an earlier frame can be brought up to date by drawing the
// pieces over it. The library's header and handles stay behind these names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace morvek::platform {

// A rectangle of a frame, in pixels.
struct pixelRect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  friend bool operator==(const pixelRect&, const pixelRect&) = default;
};

// The blocks (the JPEG's MCUs) of a frame that differ from the frame before
// it. `whole` stands for a change of everything: the first frame, one of
// another size or layout, or one that did not decode.
struct changeMap {
  int width = 0;   // frame size in pixels
  int height = 0;
  int blockW = 0;  // block size in pixels: 8 or 16, 32 wide for 4:1:1
  int blockH = 0;
  int cols = 0;    // blocks across and down, partial ones included
  int rows = 0;
  bool whole = true;
  std::vector<std::uint8_t> changed;  // cols * rows flags, row by row

  // Adds the changes of the frame that followed: the result leads from this
  // map's earlier frame to `later`'s frame.
  void merge(const changeMap& later);
  // True when some block changed (always for `whole`).
  bool any() const;
};

// A piece of a frame: a baseline JPEG of the frame's blocks inside `crop`,
// cut out without decoding them again. Only `draw` (frame coordinates,
// inside `crop`) is to be drawn, at the same place: the outermost pixels of
// a piece decoded on its own differ slightly from the whole frame's, where
// the chroma upsampling misses the neighbours outside the crop.
struct framePiece {
  pixelRect crop;
  pixelRect draw;
  std::vector<std::uint8_t> jpeg;
};

// Frames of more pixels than this are not decoded for their changes. Their
// planes and the previous frame's would take up to 24 MB at this size (at
// 4:4:4); our host's frames are at most 1024 pixels wide.
inline constexpr std::uint64_t kMaxComparedPixels = 4u * 1024 * 1024;

// Finds the changed blocks of each frame against the one before. Decodes
// every frame up to kMaxComparedPixels without colour conversion or
// upsampling (the planes as they are coded) into buffers kept from frame to
// frame, which shrink again after a much larger frame. The decode stops at
// the first fault in the data and reads at most the library's limit of
// progressive scans, so a frame made to be costly to decode costs at most
// one ordinary decode of its size. Not thread-safe.
class ChangeFinder {
 public:
  ChangeFinder() = default;
  ChangeFinder(const ChangeFinder&) = delete;
  ChangeFinder& operator=(const ChangeFinder&) = delete;
  ~ChangeFinder();

  // The changes of `jpeg` against the frame added before it. A frame that
  // does not decode, or is larger than kMaxComparedPixels (then it is not
  // decoded at all), gives `whole` and is forgotten: the next one is whole
  // too.
  changeMap add(std::span<const std::uint8_t> jpeg);
  // Forgets the frames added: the next one is whole.
  void reset();

 private:
  void* handle_ = nullptr;  // tjhandle
  int width_ = 0;
  int height_ = 0;
  int subsamp_ = -1;        // of the frame in prev_; -1: none kept
  std::vector<std::uint8_t> prev_;
  std::vector<std::uint8_t> next_;
};

// When pieces are worth sending rather than the whole frame.
struct pieceLimits {
  std::size_t maxPieces = 16;  // more rectangles than this become one
  double maxShare = 0.5;       // of the frame's area, the crops together
};

// Cuts from `jpeg`, the frame `changes` leads to, the pieces that together
// cover every changed block: an empty list when nothing changed. Nothing
// when the whole frame is the better answer: a `whole` map, crops that
// would cover more than `limits.maxShare` of the frame, or a frame the
// library cannot cut or whose size is not the map's.
std::optional<std::vector<framePiece>> cutPieces(std::span<const std::uint8_t> jpeg,
                                                 const changeMap& changes,
                                                 const pieceLimits& limits = {});

}  // namespace morvek::platform
