// Windows capture against the real screen (under Wine, its X server): frame
// size, what the frame shows and where, the pointer, concurrent grabs.
//
// A topmost window covers the primary monitor and paints known colours; the
// frame is compared with them, raw from captureScreen where exact pixels
// matter and decoded from grabJPEG with JPEG tolerance.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture.hpp"
#include "platform/capture_frame.hpp"
#include "win_test_support.hpp"

namespace morvek::platform {
namespace {

using testing::decodeJPEG;
using testing::DecodedImage;
using testing::closeTo;
using testing::Rgb;
using testing::SolidPointer;
using testing::TestWindow;

constexpr Rgb kRed{220, 30, 30};
constexpr Rgb kGreen{30, 200, 60};
constexpr Rgb kBlue{40, 60, 220};
constexpr Rgb kYellow{230, 220, 40};
constexpr Rgb kCyan{20, 210, 220};
constexpr Rgb kBackdrop{40, 40, 40};
constexpr Rgb kPointer{255, 0, 255};
constexpr int kTolerance = 28;  // JPEG at quality 42, well inside flat areas

Rgb pixelOf(const FrameImage& frame, int x, int y) {
  const std::size_t i = (std::size_t(y) * frame.width + x) * 4;
  const auto& p = frame.pixels;
  return frame.order == PixelOrder::rgbx ? Rgb{p[i], p[i + 1], p[i + 2]}
                                         : Rgb{p[i + 2], p[i + 1], p[i]};
}

PixelSize screenMetrics() { return {testing::screenWidth(), testing::screenHeight()}; }

class CaptureWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(window_.prepare()) << "the test window is not in front with the focus";
    ASSERT_NE(pointer_.handle(), nullptr);
  }
  // The pointer image is let go of before it is destroyed.
  void TearDown() override { window_.usePointer(nullptr); }

  // The primary monitor in four coloured quarters.
  bool paintQuarters() {
    const int w = testing::screenWidth(), h = testing::screenHeight();
    const int hw = w / 2, hh = h / 2;
    return window_.paint(kBackdrop, {{{0, 0, hw, hh}, kRed},
                                     {{hw, 0, w, hh}, kGreen},
                                     {{0, hh, hw, h}, kBlue},
                                     {{hw, hh, w, h}, kYellow}});
  }

  TestWindow& window_ = TestWindow::shared();
  SolidPointer pointer_{kPointer};
};

// The frame has fitSize of the primary monitor and shows all of it, shrunk
// to fit: the quarters, the monitor's own corners, and a block placed off
// the middle lands at its scaled place.
TEST_F(CaptureWinTest, FrameShowsTheWholeScreenAtItsFittedSize) {
  const PixelSize screen = screenMetrics();
  ASSERT_GT(screen.width, kMaxFrameWidth) << "a screen this narrow would not exercise the shrink";
  const int w = screen.width, h = screen.height;
  const int hw = w / 2, hh = h / 2;
  const RECT block{w * 5 / 8, h / 8, w * 5 / 8 + 160, h / 8 + 120};
  ASSERT_TRUE(window_.paint(kBackdrop, {{{0, 0, hw, hh}, kRed},
                                        {{hw, 0, w, hh}, kGreen},
                                        {{0, hh, hw, h}, kBlue},
                                        {{hw, hh, w, h}, kYellow},
                                        {block, kCyan}}));

  EXPECT_EQ(screenSize(), screen);
  const PixelSize frame = fitSize(screen);
  auto jpeg = grabJPEG();
  ASSERT_TRUE(jpeg.ok()) << jpeg.err->Error();
  EXPECT_GE(jpeg.value.capacity(), kJPEGReserve);
  auto image = decodeJPEG(jpeg.value);
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->width, frame.width);
  ASSERT_EQ(image->height, frame.height);

  const int fw = frame.width, fh = frame.height;
  auto scaleX = [&](int x) { return x * fw / w; };
  auto scaleY = [&](int y) { return y * fh / h; };
  struct Probe {
    int x, y;
    Rgb colour;
  };
  const Probe probes[] = {
      {fw / 4, 3 * fh / 8, kRed},          {7 * fw / 8, 3 * fh / 8, kGreen},
      {fw / 4, 3 * fh / 4, kBlue},         {3 * fw / 4, 3 * fh / 4, kYellow},
      {3, 3, kRed},                        {fw - 4, 3, kGreen},
      {3, fh - 4, kBlue},                  {fw - 4, fh - 4, kYellow},
      {scaleX((block.left + block.right) / 2), scaleY((block.top + block.bottom) / 2), kCyan},
      {scaleX(block.left) + 6, scaleY(block.top) + 6, kCyan},
      {scaleX(block.right) - 7, scaleY(block.bottom) - 7, kCyan},
      {scaleX(block.left) - 8, scaleY(block.top) + 6, kGreen},
      {scaleX(block.right) + 8, scaleY(block.bottom) - 7, kGreen},
      {scaleX(block.left) + 6, scaleY(block.bottom) + 8, kGreen},
  };
  for (const auto& p : probes) {
    const Rgb got = image->at(p.x, p.y);
    EXPECT_TRUE(closeTo(got, p.colour, kTolerance))
        << "at " << p.x << "," << p.y << " got " << got.r << "," << got.g << "," << got.b;
  }
}

// A colour for every screen pixel from which the pixel's position can be
// read back. Each byte is bit-reversed, so neighbouring pixels differ in
// their high bits and a blend of two of them reads back as a far-away
// position; red and blue carry different bits, so swapped channels do too.
std::uint8_t reverseBits(std::uint8_t v) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = std::uint8_t(r << 1 | ((v >> i) & 1));
  return r;
}

Rgb positionColour(int x, int y) {
  const std::uint32_t v = std::uint32_t(x) | std::uint32_t(y) << 11;
  return {reverseBits(v & 0xFF), reverseBits((v >> 8) & 0xFF), reverseBits((v >> 16) & 0xFF)};
}

PixelPoint positionOf(Rgb c) {
  const std::uint32_t v = reverseBits(std::uint8_t(c.r)) | reverseBits(std::uint8_t(c.g)) << 8 |
                          std::uint32_t(reverseBits(std::uint8_t(c.b))) << 16;
  return {int(v & 0x7FF), int(v >> 11)};
}

// Output pixel (x, y) is the screen pixel (x * w / ow, y * h / oh), taken
// whole: shrinking drops pixels and never blends them. Row order, channel
// order and the full extent of the screen are checked with it. The blit
// may pick a neighbour of that pixel, never more than one away, and never
// the same column or row twice.
TEST_F(CaptureWinTest, FramePixelsAreScreenPixelsDroppedNotBlended) {
  const PixelSize screen = screenMetrics();
  ASSERT_LT(screen.width, 2048);
  ASSERT_LT(screen.height, 1024);
  ASSERT_TRUE(window_.paintPixels(positionColour));

  auto captured = captureScreen();
  ASSERT_TRUE(captured.ok()) << captured.err->Error();
  const FrameImage& frame = captured.value;
  const PixelSize out = fitSize(screen);
  ASSERT_EQ(frame.width, out.width);
  ASSERT_EQ(frame.height, out.height);
  ASSERT_EQ(frame.pixels.size(), std::size_t(out.width) * out.height * 4);

  int wrong = 0;
  for (int y = 0; y < out.height; ++y) {
    int previousColumn = -1;
    for (int x = 0; x < out.width; ++x) {
      const PixelPoint source = positionOf(pixelOf(frame, x, y));
      const int ex = x * screen.width / out.width, ey = y * screen.height / out.height;
      const bool ok = std::abs(source.x - ex) <= 1 && std::abs(source.y - ey) <= 1 &&
                      source.x > previousColumn;
      previousColumn = source.x;
      if (!ok && ++wrong <= 5) {
        ADD_FAILURE() << "output " << x << "," << y << " shows screen " << source.x << ","
                      << source.y << ", expected about " << ex << "," << ey;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(positionOf(pixelOf(frame, 0, 0)), (PixelPoint{0, 0}));
  const PixelPoint last = positionOf(pixelOf(frame, out.width - 1, out.height - 1));
  EXPECT_GE(last.x, screen.width - 2);
  EXPECT_GE(last.y, screen.height - 2);
}

struct PointerCase {
  const char* name;
  // The pointer's screen position from the screen size.
  int (*x)(int w);
  int (*y)(int h);
};

void PrintTo(const PointerCase& c, std::ostream* os) { *os << c.name; }

class CapturePointerTest : public CaptureWinTest, public ::testing::WithParamInterface<PointerCase> {};

// The pointer image keeps its own 16 pixels in the shrunk frame, with its
// top-left corner (not its hot spot) at the scaled pointer position, and is
// clipped by the frame's edges. Nothing else in the frame has its colour.
TEST_P(CapturePointerTest, PointerIsDrawnUnscaledAtItsScaledPosition) {
  const PixelSize screen = screenMetrics();
  const PixelSize out = fitSize(screen);
  ASSERT_TRUE(window_.paint(kBackdrop, {}));
  window_.usePointer(pointer_.handle());
  const int px = GetParam().x(screen.width), py = GetParam().y(screen.height);
  ASSERT_TRUE(SetCursorPos(px, py));
  TestWindow::pump();

  auto captured = captureScreen();
  ASSERT_TRUE(captured.ok()) << captured.err->Error();
  const FrameImage& frame = captured.value;
  ASSERT_EQ(frame.width, out.width);
  ASSERT_EQ(frame.height, out.height);

  const int sx = out.width * px / screen.width, sy = out.height * py / screen.height;
  int pointerPixels = 0, misplaced = 0;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const Rgb c = pixelOf(frame, x, y);
      const bool inside = x >= sx && x < sx + SolidPointer::kSide && y >= sy &&
                          y < sy + SolidPointer::kSide;
      if (c == kPointer) ++pointerPixels;
      if (c != (inside ? kPointer : kBackdrop) && ++misplaced <= 5) {
        ADD_FAILURE() << "at " << x << "," << y << " got " << c.r << "," << c.g << "," << c.b
                      << (inside ? ", inside" : ", outside") << " the pointer at " << sx << ","
                      << sy;
      }
    }
  }
  const int visibleWidth = std::min(SolidPointer::kSide, out.width - sx);
  const int visibleHeight = std::min(SolidPointer::kSide, out.height - sy);
  EXPECT_EQ(pointerPixels, visibleWidth * visibleHeight);
  EXPECT_EQ(misplaced, 0);

  // The same pointer, as the encoded frame shows it, where enough of it is
  // in the frame to outlast the encoding.
  if (visibleWidth < 8 || visibleHeight < 8) return;
  auto image = decodeJPEG(grabJPEG().value);
  ASSERT_TRUE(image.has_value());
  const int cx = sx + visibleWidth / 2, cy = sy + visibleHeight / 2;
  const Rgb got = image->at(cx, cy);
  EXPECT_TRUE(closeTo(got, kPointer, 60)) << "at " << cx << "," << cy << " got " << got.r << ","
                                       << got.g << "," << got.b;
}

INSTANTIATE_TEST_SUITE_P(
    Positions, CapturePointerTest,
    ::testing::Values(PointerCase{"at 500,300", [](int) { return 500; }, [](int) { return 300; }},
                      PointerCase{"at the origin", [](int) { return 0; }, [](int) { return 0; }},
                      PointerCase{"in the middle", [](int w) { return w / 2; },
                                  [](int h) { return h / 2; }},
                      PointerCase{"near the right edge", [](int w) { return w - 6; },
                                  [](int) { return 40; }},
                      PointerCase{"at the last pixel", [](int w) { return w - 1; },
                                  [](int h) { return h - 1; }}),
    [](const auto& info) {
      std::string name;
      for (const char* c = info.param.name; *c; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

// A pointer that is hidden, or has no image, leaves no trace in the frame.
TEST_F(CaptureWinTest, HiddenPointerIsNotDrawn) {
  ASSERT_TRUE(window_.paint(kBackdrop, {}));
  window_.usePointer(pointer_.handle());
  ASSERT_TRUE(SetCursorPos(200, 200));
  TestWindow::pump();

  auto countPointerPixels = [] {
    auto captured = captureScreen();
    EXPECT_TRUE(captured.ok());
    int n = 0;
    for (int y = 0; y < captured.value.height; ++y)
      for (int x = 0; x < captured.value.width; ++x) n += pixelOf(captured.value, x, y) == kPointer;
    return n;
  };
  ASSERT_EQ(countPointerPixels(), SolidPointer::kSide * SolidPointer::kSide);

  ShowCursor(FALSE);
  const int whileHidden = countPointerPixels();
  ShowCursor(TRUE);
  EXPECT_EQ(whileHidden, 0) << "drawn while hidden";

  window_.usePointer(nullptr);
  EXPECT_EQ(countPointerPixels(), 0) << "drawn with no image";
}

// Two grabs at once both produce whole frames: the second waits its turn.
TEST_F(CaptureWinTest, ConcurrentGrabsBothSucceed) {
  ASSERT_TRUE(paintQuarters());
  const PixelSize out = fitSize(screenMetrics());
  std::vector<std::vector<std::uint8_t>> frames(6);
  std::vector<char> ok(6);  // not vector<bool>: each thread writes its own bytes
  auto grab = [&](int first) {
    for (int i = first; i < first + 3; ++i) {
      auto r = grabJPEG();
      ok[i] = r.ok();
      frames[i] = std::move(r.value);
    }
  };
  std::thread a(grab, 0), b(grab, 3);
  a.join();
  b.join();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(ok[i]) << i;
    auto image = decodeJPEG(frames[i]);
    ASSERT_TRUE(image.has_value()) << i;
    EXPECT_EQ(image->width, out.width);
    EXPECT_EQ(image->height, out.height);
    EXPECT_TRUE(closeTo(image->at(out.width / 4, out.height / 4), kRed, kTolerance)) << i;
    EXPECT_TRUE(closeTo(image->at(3 * out.width / 4, 3 * out.height / 4), kYellow, kTolerance)) << i;
  }
}

// Capturing threads end one after another (as the pool's threads do when
// the program closes), each after a grab; the process lives on and a later
// grab still works.
TEST_F(CaptureWinTest, ThreadsThatCapturedEndCleanly) {
  ASSERT_TRUE(paintQuarters());
  for (int i = 0; i < 40; ++i) {
    bool ok = false;
    std::thread t([&ok] { ok = grabJPEG().ok(); });
    t.join();
    ASSERT_TRUE(ok) << i;
  }
  auto image = decodeJPEG(grabJPEG().value);
  ASSERT_TRUE(image.has_value());
  const PixelSize out = fitSize(screenMetrics());
  EXPECT_TRUE(closeTo(image->at(out.width / 4, out.height / 4), kRed, kTolerance));
}

// Where the screen cannot report its changes the capture loop looks every
// period: an unchanged screen then costs a capture and a compare and gives
// no frame, a changed one gives one frame of what it shows now.
TEST_F(CaptureWinTest, AnUnchangedScreenGivesNoFrameAndAChangedOneGivesOne) {
  ASSERT_TRUE(paintQuarters());
  const auto forced = grabChangedJPEG(true);
  ASSERT_TRUE(forced.ok()) << forced.err->Error();
  EXPECT_FALSE(forced.value.empty());
  for (int i = 0; i < 3; ++i) {
    const auto same = grabChangedJPEG(false);
    ASSERT_TRUE(same.ok()) << same.err->Error();
    EXPECT_TRUE(same.value.empty()) << "look " << i;
  }
  const int w = testing::screenWidth(), h = testing::screenHeight();
  ASSERT_TRUE(window_.paint(kCyan, {}));
  const auto changed = grabChangedJPEG(false);
  ASSERT_TRUE(changed.ok()) << changed.err->Error();
  ASSERT_FALSE(changed.value.empty());
  auto image = decodeJPEG(changed.value);
  ASSERT_TRUE(image.has_value());
  const PixelSize frame = fitSize({w, h});
  EXPECT_TRUE(closeTo(image->at(frame.width / 4, frame.height / 4), kCyan, kTolerance));
  EXPECT_TRUE(grabChangedJPEG(false).value.empty());
}

}  // namespace
}  // namespace morvek::platform
