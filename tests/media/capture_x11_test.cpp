// Capture against a private Xvfb: frame sizes, colours and placement of what
// is on the primary monitor, the pointer, a lost display, concurrent grabs.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/capture.hpp"
#include "platform/input.hpp"
#include "platform/x11_display.hpp"
#include "x_test_support.hpp"

namespace morvek::platform {
namespace {

using testing::decodeJPEG;
using testing::DecodedImage;
using testing::closeTo;
using testing::Rgb;
using testing::sharedXvfb;
using testing::showRect;
using testing::warpPointer;

constexpr Rgb kDecoy{90, 90, 90};  // everything outside the primary monitor
constexpr Rgb kRed{220, 30, 30};
constexpr Rgb kGreen{30, 200, 60};
constexpr Rgb kBlue{40, 60, 220};
constexpr Rgb kYellow{230, 220, 40};
constexpr Rgb kBackdrop{40, 40, 40};
constexpr Rgb kPointer{255, 0, 255};
constexpr int kTolerance = 28;  // JPEG at quality 42, well inside flat areas

class CaptureX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(sharedXvfb().running()); }

  void SetUp() override { open(); }
  void TearDown() override { close(); }

  void open() {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
  }
  // Windows and cursors made here vanish with the connection.
  void close() {
    if (display_ != nullptr) XCloseDisplay(display_);
    display_ = nullptr;
  }

  // A screen-wide decoy and the primary monitor in four coloured quarters,
  // the pointer parked off the primary monitor.
  void paintQuarters(ScreenRect m) {
    const int w = DisplayWidth(display_, 0), h = DisplayHeight(display_, 0);
    showRect(display_, {0, 0, w, h}, kDecoy);
    const int hw = m.width / 2, hh = m.height / 2;
    showRect(display_, {m.x, m.y, hw, hh}, kRed);
    showRect(display_, {m.x + hw, m.y, m.width - hw, hh}, kGreen);
    showRect(display_, {m.x, m.y + hh, hw, m.height - hh}, kBlue);
    showRect(display_, {m.x + hw, m.y + hh, m.width - hw, m.height - hh}, kYellow);
    warpPointer(display_, m.x > 0 ? 0 : w - 1, m.y > 0 ? 0 : h - 1);
  }

  // A solid 16 x 16 pointer with its hot spot in the middle.
  void useSolidPointer() {
    const Window root = DefaultRootWindow(display_);
    const Pixmap bits = XCreatePixmap(display_, root, 16, 16, 1);
    const GC gc = XCreateGC(display_, bits, 0, nullptr);
    XSetForeground(display_, gc, 1);
    XFillRectangle(display_, bits, gc, 0, 0, 16, 16);
    XColor fg{}, bg{};
    fg.red = 0xFFFF, fg.green = 0, fg.blue = 0xFFFF;
    fg.flags = bg.flags = DoRed | DoGreen | DoBlue;
    const Cursor cursor = XCreatePixmapCursor(display_, bits, bits, &fg, &bg, 8, 8);
    XDefineCursor(display_, root, cursor);
    XFreeGC(display_, gc);
    XFreePixmap(display_, bits);
    XSync(display_, False);
  }

  static DecodedImage grabDecoded() {
    auto jpeg = grabJPEG();
    EXPECT_TRUE(jpeg.ok()) << (jpeg.err ? jpeg.err->Error() : "");
    auto image = decodeJPEG(jpeg.value);
    EXPECT_TRUE(image.has_value());
    return image.value_or(DecodedImage{});
  }

  Display* display_ = nullptr;
};

struct LayoutCase {
  ScreenRect monitor;
  PixelSize frame;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.monitor.width << "x" << c.monitor.height << "+" << c.monitor.x << "+" << c.monitor.y;
}

class CaptureLayoutTest : public CaptureX11Test,
                          public ::testing::WithParamInterface<LayoutCase> {};

// The frame has fitSize of the primary monitor and shows exactly that
// monitor, wherever it sits on the root window.
TEST_P(CaptureLayoutTest, FrameShowsThePrimaryMonitorAtItsFittedSize) {
  const auto [monitor, frame] = GetParam();
  testing::setPrimaryMonitor(display_, monitor);
  paintQuarters(monitor);

  EXPECT_EQ(screenSize(), (PixelSize{monitor.width, monitor.height}));
  auto jpeg = grabJPEG();
  ASSERT_TRUE(jpeg.ok());
  EXPECT_GE(jpeg.value.capacity(), kJPEGReserve);
  auto image = decodeJPEG(jpeg.value);
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->width, frame.width);
  ASSERT_EQ(image->height, frame.height);

  const int w = frame.width, h = frame.height;
  struct Probe {
    int x, y;
    Rgb colour;
  };
  const Probe probes[] = {
      {w / 4, h / 4, kRed},         {3 * w / 4, h / 4, kGreen},
      {w / 4, 3 * h / 4, kBlue},    {3 * w / 4, 3 * h / 4, kYellow},
      {3, 3, kRed},                 {w - 4, 3, kGreen},  // the monitor's own corners:
      {3, h - 4, kBlue},            {w - 4, h - 4, kYellow},  // no decoy at the edges
  };
  for (const auto& p : probes) {
    const Rgb got = image->at(p.x, p.y);
    EXPECT_TRUE(closeTo(got, p.colour, kTolerance))
        << "at " << p.x << "," << p.y << " got " << got.r << "," << got.g << "," << got.b;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CaptureLayoutTest,
    ::testing::Values(LayoutCase{{0, 0, 1920, 1080}, {1024, 576}},
                      LayoutCase{{1920, 100, 1366, 768}, {1024, 575}},
                      LayoutCase{{2000, 300, 1024, 768}, {1024, 768}}));

bool isPointer(Rgb c) { return c.r > 170 && c.b > 170 && c.g < 110; }

struct PointerCase {
  int x, y;   // root-window position of the pointer
  bool shown;
};

void PrintTo(const PointerCase& c, std::ostream* os) {
  *os << "pointer at " << c.x << "," << c.y << (c.shown ? ", shown" : ", not shown");
}

class CapturePointerTest : public CaptureX11Test,
                           public ::testing::WithParamInterface<PointerCase> {};

// Primary monitor 1366 x 768 at (1920, 100), frame 1024 x 575: the pointer
// image keeps its 16 pixels, its top-left corner (not its hot spot) at the
// scaled position; off the primary monitor there is no pointer at all.
TEST_P(CapturePointerTest, PointerIsDrawnUnscaledAtItsScaledPosition) {
  const ScreenRect monitor{1920, 100, 1366, 768};
  testing::setPrimaryMonitor(display_, monitor);
  const int w = DisplayWidth(display_, 0), h = DisplayHeight(display_, 0);
  showRect(display_, {0, 0, w, h}, kBackdrop);
  useSolidPointer();
  const auto [px, py, shown] = GetParam();
  warpPointer(display_, px, py);

  const DecodedImage image = grabDecoded();
  ASSERT_EQ(image.width, 1024);
  ASSERT_EQ(image.height, 575);
  if (!shown) {
    int pointerPixels = 0;
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) pointerPixels += isPointer(image.at(x, y));
    EXPECT_EQ(pointerPixels, 0);
    return;
  }
  const int sx = 1024 * (px - monitor.x) / monitor.width;
  const int sy = 575 * (py - monitor.y) / monitor.height;
  EXPECT_TRUE(isPointer(image.at(sx + 3, sy + 3)));
  EXPECT_TRUE(isPointer(image.at(sx + 12, sy + 12)));  // would be gone if shrunk
  EXPECT_FALSE(isPointer(image.at(sx + 20, sy + 20)));
  if (sx >= 4 && sy >= 4) {
    EXPECT_FALSE(isPointer(image.at(sx - 4, sy - 4)));
  }
}

INSTANTIATE_TEST_SUITE_P(Positions, CapturePointerTest,
                         ::testing::Values(PointerCase{1920 + 500, 100 + 300, true},
                                           PointerCase{1920, 100, true},
                                           PointerCase{1920 + 1000, 100 + 700, true},
                                           PointerCase{300, 400, false},           // left monitor
                                           PointerCase{1920 + 600, 100 + 768, false},  // below
                                           PointerCase{1919, 500, false}));

// Two grabs at once both produce whole frames: the second waits its turn.
TEST_F(CaptureX11Test, ConcurrentGrabsBothSucceed) {
  testing::setPrimaryMonitor(display_, {0, 0, 1920, 1080});
  paintQuarters({0, 0, 1920, 1080});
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
    EXPECT_EQ(image->width, 1024);
    EXPECT_EQ(image->height, 576);
    EXPECT_TRUE(closeTo(image->at(256, 144), kRed, kTolerance)) << i;
  }
}

// A colour that names its root-window position: x in red and the low half of
// green, y in blue and the high half of green. Unique up to 4096 x 4096.
std::uint32_t positionPixel(int x, int y) {
  return std::uint32_t(x & 0xFF) << 16 | std::uint32_t((x >> 8 & 0xF) | (y >> 8 & 0xF) << 4) << 8 |
         std::uint32_t(y & 0xFF);
}

struct ShrinkCase {
  ScreenRect monitor;
  const char* without = nullptr;  // an extension the server is started without
};

void PrintTo(const ShrinkCase& c, std::ostream* os) {
  *os << c.monitor.width << "x" << c.monitor.height << "+" << c.monitor.x << "+" << c.monitor.y;
  if (c.without != nullptr) *os << " without " << c.without;
}

class CaptureShrinkTest : public CaptureX11Test, public ::testing::WithParamInterface<ShrinkCase> {
 protected:
  void TearDown() override {
    CaptureX11Test::TearDown();
    // Back to the server every other test expects.
    if (restarted_) {
      EXPECT_TRUE(sharedXvfb().restart(testing::kScreenOptions));
    }
  }

  void restartWithout(const char* extension) {
    close();
    restarted_ = true;
    ASSERT_TRUE(sharedXvfb().restart({"-screen", "0", "3400x1200x24", "-extension", extension}));
    open();
    int opcode = 0, event = 0, error = 0;
    ASSERT_FALSE(XQueryExtension(display_, extension, &opcode, &event, &error));
  }

  // Covers the root window with a window whose background names every
  // pixel's position, so that any exposure repaints the same picture.
  void paintPositions() {
    const int screen = DefaultScreen(display_);
    const Window root = RootWindow(display_, screen);
    const int w = DisplayWidth(display_, screen), h = DisplayHeight(display_, screen);
    ASSERT_EQ(DefaultDepth(display_, screen), 24);
    std::vector<std::uint32_t> pixels(std::size_t(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) pixels[std::size_t(y) * w + x] = positionPixel(x, y);
    XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(w),
                                 static_cast<unsigned>(h), 32, 0);
    ASSERT_NE(image, nullptr);
    const Pixmap picture = XCreatePixmap(display_, root, static_cast<unsigned>(w),
                                         static_cast<unsigned>(h), 24);
    const GC gc = XCreateGC(display_, picture, 0, nullptr);
    XPutImage(display_, picture, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w),
              static_cast<unsigned>(h));
    image->data = nullptr;  // ours
    XDestroyImage(image);
    XFreeGC(display_, gc);

    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixmap = picture;
    const Window cover = XCreateWindow(display_, root, 0, 0, static_cast<unsigned>(w),
                                       static_cast<unsigned>(h), 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attrs);
    XFreePixmap(display_, picture);  // the window keeps its own reference
    XMapRaised(display_, cover);
    XSync(display_, False);
  }

  bool restarted_ = false;
};

// Whether the server shrinks the picture itself (RENDER) or we do, frame
// pixel (x, y) is exactly root pixel (m.x + x * m.width / ow,
// m.y + y * m.height / oh): the pixels shrinkPixels drops to. Every pixel is
// checked, on monitors at the origin and away from it, also when the server
// lacks RENDER (the full-size read) or MIT-SHM (reads through the socket).
// The cases run one after the other on the same capture connection where the
// server stays, so each also changes the layout under the previous one's
// kept state.
TEST_P(CaptureShrinkTest, FrameHoldsTheSamePixelsWithOrWithoutRender) {
  const auto [monitor, without] = GetParam();
  if (without != nullptr) {
    ASSERT_NO_FATAL_FAILURE(restartWithout(without));
  }
  testing::setPrimaryMonitor(display_, monitor);
  paintPositions();
  // The pointer off the primary monitor, so that nothing covers the picture.
  const int w = DisplayWidth(display_, 0), h = DisplayHeight(display_, 0);
  warpPointer(display_, monitor.x > 0 ? 0 : w - 1, monitor.y > 0 ? 0 : h - 1);

  auto captured = captureScreen();
  ASSERT_TRUE(captured.ok()) << captured.err->Error();
  const FrameImage& frame = captured.value;
  const PixelSize out = fitSize({monitor.width, monitor.height});
  ASSERT_EQ(frame.width, out.width);
  ASSERT_EQ(frame.height, out.height);
  ASSERT_EQ(frame.order, PixelOrder::bgrx);
  ASSERT_EQ(frame.pixels.size(), std::size_t(out.width) * out.height * 4);

  int wrong = 0;
  for (int y = 0; y < out.height; ++y) {
    const int sy = monitor.y + static_cast<int>(std::int64_t{y} * monitor.height / out.height);
    for (int x = 0; x < out.width; ++x) {
      const int sx = monitor.x + static_cast<int>(std::int64_t{x} * monitor.width / out.width);
      const std::uint8_t* p = frame.pixels.data() + (std::size_t(y) * out.width + x) * 4;
      const std::uint32_t got = std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
      const std::uint32_t want = positionPixel(sx, sy);
      if (got != want && wrong++ < 5) {
        ADD_FAILURE() << "frame " << x << "," << y << ": got " << std::hex << got << ", want "
                      << want << " (root " << std::dec << sx << "," << sy << ")";
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shrink, CaptureShrinkTest,
    ::testing::Values(ShrinkCase{{0, 0, 1920, 1080}},
                      ShrinkCase{{1920, 100, 1366, 768}},
                      ShrinkCase{{100, 50, 1920, 1080}},
                      ShrinkCase{{7, 3, 1366, 768}},
                      ShrinkCase{{2000, 300, 1024, 768}},
                      ShrinkCase{{0, 0, 1920, 1080}, "RENDER"},
                      ShrinkCase{{1920, 100, 1366, 768}, "RENDER"},
                      ShrinkCase{{7, 3, 1366, 768}, "RENDER"},
                      ShrinkCase{{0, 0, 1920, 1080}, "MIT-SHM"},
                      ShrinkCase{{1920, 100, 1366, 768}, "MIT-SHM"}));

// A server that goes away fails captures with the one failure text, and
// captures come back by themselves with the server; without RandR the whole
// root window is the primary monitor.
TEST_F(CaptureX11Test, LostDisplayFailsAndRecovers) {
  ASSERT_TRUE(grabJPEG().ok());
  close();
  sharedXvfb().stop();

  for (int i = 0; i < 2; ++i) {
    auto r = grabJPEG();
    EXPECT_FALSE(r.ok());
    ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(r.err->Error(), "gagal mengambil gambar layar");
    EXPECT_TRUE(r.value.empty());
  }
  EXPECT_EQ(screenSize(), (PixelSize{0, 0}));
  proto::wire move;
  move.A = "move";
  move.X = move.Y = 0.5;
  applyInput(move);  // dropped, harmlessly

  ASSERT_TRUE(sharedXvfb().restart({"-screen", "0", "1024x768x24", "-extension", "RANDR"}));
  EXPECT_EQ(screenSize(), (PixelSize{1024, 768}));
  DecodedImage image = grabDecoded();
  EXPECT_EQ(image.width, 1024);
  EXPECT_EQ(image.height, 768);

  ASSERT_TRUE(sharedXvfb().restart(testing::kScreenOptions));
  image = grabDecoded();
  EXPECT_EQ(image.width, 1024);
  EXPECT_EQ(image.height, 1200 * 1024 / 3400);
  open();
}

}  // namespace
}  // namespace morvek::platform
