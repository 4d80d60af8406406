// Our X connections beside another client of the same display in the same
// process that installs Xlib's process-wide handlers for itself, the way a
// toolkit does when its window opens (GTK ignores protocol errors on displays
// it did not open and ends the process on any I/O error). Here the other
// client's handlers only record what reaches them, so that a wrong delivery
// shows as a failure instead of ending the test run.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <vector>

#include "platform/capture.hpp"
#include "platform/input.hpp"
#include "platform/x11_display.hpp"
#include "x_test_support.hpp"

namespace morvek::platform {
namespace {

using testing::closeTo;
using testing::decodeJPEG;
using testing::Rgb;
using testing::sharedXvfb;
using testing::showRect;

constexpr XID kNoSuchPixmap = 1;  // never a pixmap: freeing it is BadPixmap
constexpr Rgb kOtherClientColour{30, 160, 200};

// The other client: its connection and what its handlers received. All on
// the test's thread.
struct OtherClient {
  static inline Display* display = nullptr;
  static inline std::vector<Display*> protocolErrors;  // the display of each
  static inline std::vector<Display*> ioErrors;
  static inline int exits = 0;  // its connection's lost-connection callback

  static int onProtocolError(Display* d, XErrorEvent*) {
    protocolErrors.push_back(d);
    return 0;
  }
  static int onIOError(Display* d) {
    ioErrors.push_back(d);
    return 0;
  }
  static void onExit(Display*, void*) { ++exits; }

  static void open() {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // Returning from its I/O handler must not end the process either.
    XSetIOErrorExitHandler(display, &onExit, nullptr);
  }
  static void installHandlers() {
    XSetErrorHandler(&onProtocolError);
    XSetIOErrorHandler(&onIOError);
  }
  static void close() {
    if (display != nullptr) XCloseDisplay(display);
    display = nullptr;
  }
  static void reset() {
    protocolErrors.clear();
    ioErrors.clear();
    exits = 0;
  }
};

class XHandlersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(sharedXvfb().running()); }

  void SetUp() override {
    OtherClient::reset();
    // Put back whatever handled errors before, so that the tests after this
    // one see the process as it was.
    savedError_ = XSetErrorHandler(nullptr);
    XSetErrorHandler(savedError_);
    savedIOError_ = XSetIOErrorHandler(nullptr);
    XSetIOErrorHandler(savedIOError_);
  }
  void TearDown() override {
    OtherClient::close();
    XSetErrorHandler(savedError_);
    XSetIOErrorHandler(savedIOError_);
    if (!sharedXvfb().running()) {
      ASSERT_TRUE(sharedXvfb().restart(testing::kScreenOptions));
    }
  }

  XErrorHandler savedError_ = nullptr;
  XIOErrorHandler savedIOError_ = nullptr;
};

enum class Order { otherClientFirst, oursFirst };

class XHandlersOrderTest : public XHandlersTest, public ::testing::WithParamInterface<Order> {};

// Whichever client took the handlers last, a protocol error on our connection
// is caught by our trap and never reaches the other client, whose own errors
// still reach its handler; its connection keeps working.
TEST_P(XHandlersOrderTest, ErrorsGoToTheClientWhoseConnectionCausedThem) {
  std::optional<X11Display> ours;
  if (GetParam() == Order::oursFirst) ours = X11Display::open();
  ASSERT_NO_FATAL_FAILURE(OtherClient::open());
  OtherClient::installHandlers();
  if (GetParam() == Order::otherClientFirst) ours = X11Display::open();
  ASSERT_TRUE(ours.has_value());

  {
    XErrorTrap trap(ours->get());
    XFreePixmap(ours->get(), kNoSuchPixmap);
    EXPECT_TRUE(trap.syncFailed());
  }
  EXPECT_TRUE(OtherClient::protocolErrors.empty());
  EXPECT_FALSE(ours->lost());

  XFreePixmap(OtherClient::display, kNoSuchPixmap);
  XSync(OtherClient::display, False);
  EXPECT_EQ(OtherClient::protocolErrors, std::vector<Display*>{OtherClient::display});

  // Its windows still show: the capture sees one over the whole screen
  // (away from the pointer, which starts in the middle).
  const int w = DisplayWidth(OtherClient::display, 0);
  const int h = DisplayHeight(OtherClient::display, 0);
  showRect(OtherClient::display, {0, 0, w, h}, kOtherClientColour);
  auto jpeg = grabJPEG();
  ASSERT_TRUE(jpeg.ok()) << (jpeg.err ? jpeg.err->Error() : "");
  auto image = decodeJPEG(jpeg.value);
  ASSERT_TRUE(image.has_value());
  const Rgb seen = image->at(image->width / 4, image->height / 4);
  EXPECT_TRUE(closeTo(seen, kOtherClientColour, 28)) << seen.r << "," << seen.g << "," << seen.b;
  EXPECT_TRUE(OtherClient::ioErrors.empty());
}

INSTANTIATE_TEST_SUITE_P(Orders, XHandlersOrderTest,
                         ::testing::Values(Order::otherClientFirst, Order::oursFirst),
                         [](const auto& info) {
                           return info.param == Order::oursFirst ? std::string("OursFirst")
                                                                 : std::string("OtherClientFirst");
                         });

// The server goes away while the other client holds the handlers: captures
// fail with the one failure text and the process lives on; the other client's
// handler hears of its own connection only; captures come back with the
// server.
TEST_F(XHandlersTest, LostServerFailsCapturesAndSparesTheOtherClient) {
  ASSERT_TRUE(grabJPEG().ok());
  ASSERT_GT(screenSize().width, 0);
  ASSERT_NO_FATAL_FAILURE(OtherClient::open());
  OtherClient::installHandlers();

  sharedXvfb().stop();
  for (int i = 0; i < 2; ++i) {
    auto r = grabJPEG();
    EXPECT_FALSE(r.ok());
    ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(r.err->Error(), "gagal mengambil gambar layar");
  }
  EXPECT_EQ(screenSize(), (PixelSize{0, 0}));
  proto::wire move;
  move.A = "move";
  move.X = move.Y = 0.5;
  applyInput(move);
  EXPECT_TRUE(OtherClient::ioErrors.empty());
  EXPECT_EQ(OtherClient::exits, 0);

  // Its own connection's loss still reaches it.
  XSync(OtherClient::display, False);
  EXPECT_EQ(OtherClient::ioErrors, std::vector<Display*>{OtherClient::display});
  EXPECT_EQ(OtherClient::exits, 1);

  ASSERT_TRUE(sharedXvfb().restart(testing::kScreenOptions));
  auto jpeg = grabJPEG();
  EXPECT_TRUE(jpeg.ok()) << (jpeg.err ? jpeg.err->Error() : "");
  EXPECT_GT(screenSize().width, 0);
  EXPECT_EQ(OtherClient::ioErrors.size(), 1u);
}

}  // namespace
}  // namespace morvek::platform
