#include "platform/capture_frame.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/jpeg_encoder.hpp"

namespace morvek::platform {

std::mutex& captureLock() {
  static std::mutex lock;
  return lock;
}

PixelSize fitSize(PixelSize screen) {
  if (screen.width <= kMaxFrameWidth) return screen;
  const auto height =
      static_cast<std::int64_t>(screen.height) * kMaxFrameWidth / screen.width;
  return {kMaxFrameWidth, height <= 0 ? 1 : static_cast<int>(height)};
}

std::optional<PixelPoint> cursorSpot(PixelPoint pointer, PixelSize screen, PixelSize out) {
  if (pointer.x < 0 || pointer.y < 0 || pointer.x >= screen.width || pointer.y >= screen.height) {
    return std::nullopt;
  }
  return PixelPoint{
      static_cast<int>(static_cast<std::int64_t>(out.width) * pointer.x / screen.width),
      static_cast<int>(static_cast<std::int64_t>(out.height) * pointer.y / screen.height)};
}

void shrinkPixels(const std::uint8_t* source, std::size_t stride, PixelSize size, FrameImage& frame) {
  const int ow = frame.width;
  const int oh = frame.height;
  const std::size_t rowBytes = static_cast<std::size_t>(ow) * 4;
  std::uint8_t* out = frame.pixels.data();
  if (ow == size.width && oh == size.height) {
    for (int y = 0; y < oh; ++y) std::memcpy(out + y * rowBytes, source + y * stride, rowBytes);
    return;
  }
  // Source column of each output column, computed once per frame.
  std::vector<std::uint32_t> columns(static_cast<std::size_t>(ow));
  for (int x = 0; x < ow; ++x) {
    columns[x] = static_cast<std::uint32_t>(static_cast<std::int64_t>(x) * size.width / ow);
  }
  for (int y = 0; y < oh; ++y) {
    const auto sy = static_cast<std::int64_t>(y) * size.height / oh;
    const std::uint8_t* src = source + static_cast<std::size_t>(sy) * stride;
    std::uint8_t* dst = out + y * rowBytes;
    for (int x = 0; x < ow; ++x) {
      std::uint32_t px;
      std::memcpy(&px, src + std::size_t{columns[x]} * 4, 4);
      std::memcpy(dst + std::size_t(x) * 4, &px, 4);
    }
  }
}

void blendCursor(FrameImage& frame, const CursorImage& cursor, PixelPoint at) {
  const int x0 = std::max(at.x, 0);
  const int y0 = std::max(at.y, 0);
  const int x1 = std::min(at.x + cursor.width, frame.width);
  const int y1 = std::min(at.y + cursor.height, frame.height);
  if (cursor.argb.size() < static_cast<std::size_t>(cursor.width) * cursor.height) return;
  const bool bgr = frame.order == PixelOrder::bgrx;
  for (int y = y0; y < y1; ++y) {
    const std::uint32_t* src = cursor.argb.data() + std::size_t(y - at.y) * cursor.width;
    std::uint8_t* dst = frame.pixels.data() + (std::size_t(y) * frame.width) * 4;
    for (int x = x0; x < x1; ++x) {
      const std::uint32_t p = src[x - at.x];
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      const std::uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      std::uint8_t* d = dst + std::size_t(x) * 4;
      const std::uint32_t keep = 255 - a;
      // Premultiplied "over": colour + destination * (1 - alpha), rounded.
      auto over = [keep](std::uint32_t c, std::uint8_t under) {
        return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, c + (under * keep + 127) / 255));
      };
      d[0] = over(bgr ? b : r, d[0]);
      d[1] = over(g, d[1]);
      d[2] = over(bgr ? r : b, d[2]);
    }
  }
}

Outcome<FrameImage> captureScreen() {
  Outcome<FrameImage> result;
  result.err = captureScreenInto(result.value);
  return result;
}

namespace {

// A frame buffer and an encoder, kept between captures so that neither is
// built again for every frame.
struct Workspace {
  FrameImage frame;
  JpegEncoder encoder;
};

// Workspaces not in use. They are held here rather than in thread_local
// objects: with MinGW's emulated TLS a thread's storage can be freed before
// the destructors of its thread_local objects run, and an encoder destroyed
// that way hands a dangling handle to the library as the thread ends.
struct WorkspacePool {
  std::mutex mu;
  std::vector<std::unique_ptr<Workspace>> idle;

  std::unique_ptr<Workspace> take() {
    std::lock_guard g(mu);
    if (idle.empty()) return std::make_unique<Workspace>();
    auto w = std::move(idle.back());
    idle.pop_back();
    return w;
  }
  void give(std::unique_ptr<Workspace> w) {
    std::lock_guard g(mu);
    idle.push_back(std::move(w));
  }
};

WorkspacePool& workspaces() {
  static WorkspacePool pool;
  return pool;
}

}  // namespace

Outcome<std::vector<std::uint8_t>> grabChangedJPEG(bool force) {
  // The picture last encoded: its size and pixels.
  static std::mutex lastMu;
  static FrameImage last;
  auto& pool = workspaces();
  auto w = pool.take();
  Outcome<std::vector<std::uint8_t>> result;
  result.err = captureScreenInto(w->frame);
  if (!result.err) {
    std::lock_guard g(lastMu);
    const bool same = !force && last.width == w->frame.width && last.height == w->frame.height &&
                      last.pixels == w->frame.pixels;
    if (!same) {
      result.value.reserve(kJPEGReserve);
      result.err = w->encoder.encode(w->frame, kJPEGQuality, result.value);
      if (result.err) {
        result.value.clear();
        last = FrameImage{};
      } else {
        last.width = w->frame.width;
        last.height = w->frame.height;
        last.order = w->frame.order;
        last.pixels.assign(w->frame.pixels.begin(), w->frame.pixels.end());
      }
    }
  }
  pool.give(std::move(w));
  return result;
}

Outcome<std::vector<std::uint8_t>> grabJPEG() {
  auto& pool = workspaces();
  auto w = pool.take();
  Outcome<std::vector<std::uint8_t>> result;
  result.err = captureScreenInto(w->frame);
  if (!result.err) {
    result.value.reserve(kJPEGReserve);
    result.err = w->encoder.encode(w->frame, kJPEGQuality, result.value);
    if (result.err) result.value.clear();
  }
  pool.give(std::move(w));
  return result;
}

}  // namespace morvek::platform
