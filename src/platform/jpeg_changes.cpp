#include "platform/jpeg_changes.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace morvek::platform {

namespace {

// A rectangle of blocks, first and last column and row included.
struct blockRect {
  int c0 = 0;
  int c1 = 0;
  int r0 = 0;
  int r1 = 0;
};

// Runs of changed blocks this close in a row, or rectangles this close to
// each other, are joined: their crops would overlap anyway, as each crop
// takes one more block on every side.
constexpr int kJoinGap = 2;

bool nearby(const blockRect& a, const blockRect& b) {
  return a.c0 <= b.c1 + kJoinGap && b.c0 <= a.c1 + kJoinGap && a.r0 <= b.r1 + kJoinGap &&
         b.r0 <= a.r1 + kJoinGap;
}

blockRect joined(const blockRect& a, const blockRect& b) {
  return {std::min(a.c0, b.c0), std::max(a.c1, b.c1), std::min(a.r0, b.r0), std::max(a.r1, b.r1)};
}

// Rectangles that together cover every changed block, few and without
// near neighbours: row by row, each run of changed blocks extends the
// rectangle it touches, then rectangles that come near each other are
// joined until none do.
std::vector<blockRect> rectangles(const changeMap& m) {
  std::vector<blockRect> rects;
  for (int r = 0; r < m.rows; ++r) {
    const std::uint8_t* row = m.changed.data() + static_cast<std::size_t>(r) * m.cols;
    for (int c = 0; c < m.cols;) {
      if (row[c] == 0) {
        ++c;
        continue;
      }
      blockRect run{c, c, r, r};
      // The run goes on across gaps of up to kJoinGap blocks.
      int gap = 0;
      for (++c; c < m.cols && gap <= kJoinGap; ++c) {
        if (row[c] != 0) {
          run.c1 = c;
          gap = 0;
        } else {
          ++gap;
        }
      }
      auto into = std::find_if(rects.begin(), rects.end(), [&](const blockRect& b) {
        return b.r1 >= r - 1 && nearby(b, run);
      });
      if (into == rects.end()) {
        rects.push_back(run);
      } else {
        *into = joined(*into, run);
      }
    }
  }
  for (bool again = true; again;) {
    again = false;
    for (std::size_t i = 0; i < rects.size() && !again; ++i) {
      for (std::size_t j = i + 1; j < rects.size(); ++j) {
        if (nearby(rects[i], rects[j])) {
          rects[i] = joined(rects[i], rects[j]);
          rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
          again = true;
          break;
        }
      }
    }
  }
  return rects;
}

// The first and one-past-last pixel of blocks first..last of `block` pixels
// each, on a side of `size` pixels, widened by `more` pixels each way.
std::pair<int, int> span(int first, int last, int block, int size, int more) {
  return {std::max(0, first * block - more), std::min(size, (last + 1) * block + more)};
}

struct jpegHeader {
  int width = 0;
  int height = 0;
  int subsamp = 0;
};

// The size and chroma layout of `jpeg`, when it has a usable one.
std::optional<jpegHeader> readHeader(tjhandle handle, std::span<const std::uint8_t> jpeg) {
  jpegHeader h;
  int colorspace = 0;
  if (handle == nullptr || jpeg.empty() ||
      tjDecompressHeader3(handle, const_cast<unsigned char*>(jpeg.data()),
                          static_cast<unsigned long>(jpeg.size()), &h.width, &h.height, &h.subsamp,
                          &colorspace) != 0 ||
      h.width <= 0 || h.height <= 0 || h.subsamp < 0 || h.subsamp >= TJ_NUMSAMP) {
    return std::nullopt;
  }
  return h;
}

}  // namespace

void changeMap::merge(const changeMap& later) {
  if (later.whole || whole || later.width != width || later.height != height ||
      later.blockW != blockW || later.blockH != blockH || later.changed.size() != changed.size()) {
    *this = later;
    whole = true;
    return;
  }
  for (std::size_t i = 0; i < changed.size(); ++i) changed[i] |= later.changed[i];
}

bool changeMap::any() const {
  return whole || std::any_of(changed.begin(), changed.end(), [](std::uint8_t f) { return f != 0; });
}

ChangeFinder::~ChangeFinder() {
  if (handle_ != nullptr) tjDestroy(handle_);
}

void ChangeFinder::reset() { subsamp_ = -1; }

changeMap ChangeFinder::add(std::span<const std::uint8_t> jpeg) {
  changeMap m;
  if (handle_ == nullptr) handle_ = tjInitDecompress();
  const auto header = readHeader(handle_, jpeg);
  if (!header) {
    reset();
    return m;
  }
  const auto [width, height, subsamp] = *header;
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxComparedPixels) {
    reset();
    return m;
  }
  auto* data = const_cast<unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  const int planes = subsamp == TJSAMP_GRAY ? 1 : 3;
  int w[3] = {};
  int h[3] = {};
  std::size_t offset[3] = {};
  std::size_t total = 0;
  for (int p = 0; p < planes; ++p) {
    w[p] = tjPlaneWidth(p, width, subsamp);
    h[p] = tjPlaneHeight(p, height, subsamp);
    offset[p] = total;
    total += static_cast<std::size_t>(w[p]) * h[p];
  }
  // After a frame far larger than this one, its buffer is given back.
  if (next_.capacity() > 4 * total) std::vector<std::uint8_t>().swap(next_);
  next_.resize(total);
  unsigned char* dst[3] = {};
  for (int p = 0; p < planes; ++p) dst[p] = next_.data() + offset[p];
  if (tjDecompressToYUVPlanes(handle_, data, size, dst, width, nullptr, height,
                              TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
    reset();
    return m;
  }

  m.width = width;
  m.height = height;
  m.blockW = tjMCUWidth[subsamp];
  m.blockH = tjMCUHeight[subsamp];
  m.cols = (width + m.blockW - 1) / m.blockW;
  m.rows = (height + m.blockH - 1) / m.blockH;
  m.changed.assign(static_cast<std::size_t>(m.cols) * m.rows, 1);
  m.whole = !(subsamp == subsamp_ && width == width_ && height == height_ && prev_.size() == total);
  if (!m.whole) {
    // A block is one MCU: the whole MCU of the full-size plane, and of each
    // subsampled plane its one 8x8 block.
    for (int r = 0; r < m.rows; ++r) {
      for (int c = 0; c < m.cols; ++c) {
        bool same = true;
        for (int p = 0; p < planes && same; ++p) {
          const int bw = p == 0 ? m.blockW : 8;
          const int bh = p == 0 ? m.blockH : 8;
          const int x0 = c * bw;
          const int x1 = std::min(x0 + bw, w[p]);
          const int y1 = std::min((r + 1) * bh, h[p]);
          if (x0 >= x1) continue;
          for (int y = r * bh; y < y1 && same; ++y) {
            const std::size_t at = offset[p] + static_cast<std::size_t>(y) * w[p] + x0;
            same = std::memcmp(prev_.data() + at, next_.data() + at, x1 - x0) == 0;
          }
        }
        m.changed[static_cast<std::size_t>(r) * m.cols + c] = same ? 0 : 1;
      }
    }
  }
  prev_.swap(next_);
  width_ = width;
  height_ = height;
  subsamp_ = subsamp;
  return m;
}

std::optional<std::vector<framePiece>> cutPieces(std::span<const std::uint8_t> jpeg,
                                                 const changeMap& changes,
                                                 const pieceLimits& limits) {
  if (changes.whole || changes.cols <= 0 || changes.rows <= 0) return std::nullopt;
  std::vector<framePiece> pieces;
  std::vector<blockRect> rects = rectangles(changes);
  if (rects.empty()) return pieces;
  if (rects.size() > limits.maxPieces) {
    blockRect all = rects.front();
    for (const auto& r : rects) all = joined(all, r);
    rects.assign(1, all);
  }

  double area = 0;
  std::vector<tjtransform> cuts(rects.size());
  pieces.resize(rects.size());
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const blockRect& b = rects[i];
    // One block more on every side for the crop; half a block more for the
    // part drawn, which stays well inside the crop's exact pixels.
    const auto [x0, x1] = span(b.c0, b.c1, changes.blockW, changes.width, changes.blockW);
    const auto [y0, y1] = span(b.r0, b.r1, changes.blockH, changes.height, changes.blockH);
    const auto [dx0, dx1] = span(b.c0, b.c1, changes.blockW, changes.width, changes.blockW / 2);
    const auto [dy0, dy1] = span(b.r0, b.r1, changes.blockH, changes.height, changes.blockH / 2);
    pieces[i].crop = {x0, y0, x1 - x0, y1 - y0};
    pieces[i].draw = {dx0, dy0, dx1 - dx0, dy1 - dy0};
    area += static_cast<double>(x1 - x0) * (y1 - y0);
    cuts[i] = tjtransform{};
    cuts[i].r = tjregion{x0, y0, x1 - x0, y1 - y0};
    cuts[i].op = TJXOP_NONE;
    cuts[i].options = TJXOPT_CROP | TJXOPT_COPYNONE;
  }
  if (area > limits.maxShare * changes.width * changes.height) return std::nullopt;

  tjhandle t = tjInitTransform();
  if (t == nullptr) return std::nullopt;
  std::vector<unsigned char*> out(cuts.size(), nullptr);
  std::vector<unsigned long> outSize(cuts.size(), 0);
  const auto header = readHeader(t, jpeg);
  const bool ok = header && header->width == changes.width && header->height == changes.height &&
                  tjMCUWidth[header->subsamp] == changes.blockW &&
                  tjMCUHeight[header->subsamp] == changes.blockH &&
                  tjTransform(t, const_cast<unsigned char*>(jpeg.data()),
                              static_cast<unsigned long>(jpeg.size()), static_cast<int>(cuts.size()),
                              out.data(), outSize.data(), cuts.data(), TJFLAG_LIMITSCANS) == 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == nullptr) continue;
    if (ok) pieces[i].jpeg.assign(out[i], out[i] + outSize[i]);
    tjFree(out[i]);
  }
  tjDestroy(t);
  if (!ok) return std::nullopt;
  return pieces;
}

}  // namespace morvek::platform
