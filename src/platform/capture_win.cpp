// Windows capture: a GDI blit of the primary monitor into a bitmap of the
// output size (COLORONCOLOR drops pixels when shrinking), the pointer drawn
// with DrawIconEx, the pixels read back with GetDIBits.
//
// Nothing is kept between captures: every handle is created for one frame
// and released, in reverse order, on every way out of captureScreen.

#include "platform/capture_win.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/capture.hpp"
#include "platform/capture_frame.hpp"
#include "platform/win32_api.hpp"

namespace morvek::platform {

namespace {

constexpr int kCxScreen = 0;              // SM_CXSCREEN
constexpr int kCyScreen = 1;              // SM_CYSCREEN
constexpr int kColorOnColor = 3;          // COLORONCOLOR
constexpr DWORD kSrcCopy = 0x00CC0020;    // SRCCOPY
constexpr UINT kDibRgbColors = 0;         // DIB_RGB_COLORS
constexpr DWORD kCursorShowing = 1;       // CURSOR_SHOWING
constexpr UINT kDiNormal = 3;             // DI_NORMAL

// Our mirror of BITMAPINFOHEADER, as GetDIBits reads it.
struct bitmapInfoHeader {
  std::uint32_t Size = 40;
  std::int32_t Width = 0;
  std::int32_t Height = 0;  // negative: rows come top row first
  std::uint16_t Planes = 1;
  std::uint16_t BitCount = 32;
  std::uint32_t Compression = 0;  // BI_RGB
  std::uint32_t SizeImage = 0;
  std::int32_t XPelsPerMeter = 0;
  std::int32_t YPelsPerMeter = 0;
  std::uint32_t ClrUsed = 0;
  std::uint32_t ClrImportant = 0;
};
static_assert(sizeof(bitmapInfoHeader) == sizeof(BITMAPINFOHEADER));
static_assert(sizeof(bitmapInfoHeader) == 40);

// Our mirror of CURSORINFO (24 bytes on 64-bit Windows).
struct cursorInfo {
  std::uint32_t CbSize = 24;
  std::uint32_t Flags = 0;
  HCURSOR HCursor = nullptr;
  std::int32_t PtX = 0;
  std::int32_t PtY = 0;
};
static_assert(sizeof(cursorInfo) == sizeof(CURSORINFO));
static_assert(offsetof(cursorInfo, HCursor) == offsetof(CURSORINFO, hCursor));
static_assert(offsetof(cursorInfo, PtX) == offsetof(CURSORINFO, ptScreenPos));

// One owner per GDI handle, each paired with its release. Move-only.
template <class Handle, class Release>
class Owned {
 public:
  Owned() = default;
  explicit Owned(Handle h, Release release = {}) : h_(h), release_(std::move(release)) {}
  Owned(Owned&& o) noexcept : h_(std::exchange(o.h_, Handle{})), release_(std::move(o.release_)) {}
  Owned& operator=(Owned&& o) noexcept {
    std::swap(h_, o.h_);
    std::swap(release_, o.release_);
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (h_) release_(h_);
  }
  Handle get() const { return h_; }
  explicit operator bool() const { return h_ != Handle{}; }

 private:
  Handle h_{};
  Release release_{};
};

struct ReleaseScreenDC {
  void operator()(HDC dc) const { win32::ReleaseDC(nullptr, dc); }
};
struct DeleteMemoryDC {
  void operator()(HDC dc) const { win32::DeleteDC(dc); }
};
struct DeleteBitmap {
  void operator()(HBITMAP bitmap) const { win32::DeleteObject(bitmap); }
};

using ScreenDC = Owned<HDC, ReleaseScreenDC>;    // GetDC(NULL)
using MemoryDC = Owned<HDC, DeleteMemoryDC>;     // CreateCompatibleDC
using Bitmap = Owned<HBITMAP, DeleteBitmap>;     // CreateCompatibleBitmap

// A bitmap selected into a DC; the previous selection comes back on release,
// whatever SelectObject returned.
class Selection {
 public:
  Selection(HDC dc, HGDIOBJ object) : dc_(dc), previous_(win32::SelectObject(dc, object)) {}
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  ~Selection() { win32::SelectObject(dc_, previous_); }

 private:
  HDC dc_;
  HGDIOBJ previous_;
};

Outcome<FrameImage> failed() {
  Outcome<FrameImage> result;
  result.err = errString(std::string(kCaptureFailed));
  return result;
}

Outcome<FrameImage> captureFresh();

}  // namespace

int metric(int index) { return win32::GetSystemMetrics(index); }

PixelSize screenSize() { return {metric(kCxScreen), metric(kCyScreen)}; }

// Draws the pointer at its own size, its image's top-left corner at the
// scaled pointer position. Never fails: trouble leaves the frame without it.
void drawCursor(HDC memoryDC, int w, int h, int ow, int oh) {
  cursorInfo info;
  if (!win32::GetCursorInfo(reinterpret_cast<PCURSORINFO>(&info))) return;
  if ((info.Flags & kCursorShowing) == 0 || info.HCursor == nullptr) return;
  const auto spot = cursorSpot({info.PtX, info.PtY}, {w, h}, {ow, oh});
  if (!spot) return;
  win32::DrawIconEx(memoryDC, spot->x, spot->y, info.HCursor, 0, 0, 0, nullptr, kDiNormal);
}

// Every capture builds its own bitmap and pixel buffer; the frame handed in
// is simply replaced.
std::optional<errString> captureScreenInto(FrameImage& frame) {
  auto result = captureFresh();
  frame = std::move(result.value);
  return std::move(result.err);
}

namespace {

Outcome<FrameImage> captureFresh() {
  std::lock_guard lock(captureLock());
  const PixelSize screen = screenSize();
  if (screen.width < 2 || screen.height < 2) return failed();
  const PixelSize out = fitSize(screen);

  ScreenDC screenDC(win32::GetDC(nullptr));
  if (!screenDC) return failed();
  MemoryDC memoryDC(win32::CreateCompatibleDC(screenDC.get()));
  if (!memoryDC) return failed();
  Bitmap bitmap(win32::CreateCompatibleBitmap(screenDC.get(), out.width, out.height));
  if (!bitmap) return failed();
  Selection selected(memoryDC.get(), bitmap.get());
  win32::SetStretchBltMode(memoryDC.get(), kColorOnColor);
  // Also for a 1:1 size: the same call copies unchanged.
  if (!win32::StretchBlt(memoryDC.get(), 0, 0, out.width, out.height, screenDC.get(), 0, 0,
                         screen.width, screen.height, kSrcCopy)) {
    return failed();
  }
  drawCursor(memoryDC.get(), screen.width, screen.height, out.width, out.height);

  // Room for a colour table after the header, which 32-bit BI_RGB never has;
  // kept so GetDIBits can never write past what we own.
  struct {
    bitmapInfoHeader header;
    RGBQUAD colours[3];
  } info{};
  info.header.Width = out.width;
  info.header.Height = -out.height;
  Outcome<FrameImage> result;
  FrameImage& image = result.value;
  image.width = out.width;
  image.height = out.height;
  image.order = PixelOrder::rgbx;
  image.pixels.resize(std::size_t(out.width) * out.height * 4);
  if (win32::GetDIBits(memoryDC.get(), bitmap.get(), 0, static_cast<UINT>(out.height),
                       image.pixels.data(), reinterpret_cast<LPBITMAPINFO>(&info),
                       kDibRgbColors) == 0) {
    return failed();
  }
  // BGRA as GDI writes it, to RGBA, in place.
  auto& px = image.pixels;
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) std::swap(px[i], px[i + 2]);
  return result;
}

}  // namespace

}  // namespace morvek::platform
