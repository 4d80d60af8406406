// One real run on a private Xvfb: the host registered with the relay, a raw
// protocol viewer allowed in, real JPEG frames of the X screen arriving when
// it changes and not while it is still, and a viewer's input record moving
// the X pointer.
#include <gtest/gtest.h>

#include "host_support.hpp"
#include "jpeg_test_support.hpp"
#include "proto/wire.hpp"
#include "xvfb_server.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>

namespace morvek::test {
namespace {

TEST(HostOnX11, StreamsTheScreenAndMovesThePointer) {
  testing::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.start({"-screen", "0", "1280x800x24", "-nolisten", "tcp"}));
  Display* d = XOpenDisplay(xvfb.name().c_str());
  ASSERT_NE(d, nullptr);
  // A known colour over the whole screen.
  const Window root = DefaultRootWindow(d);
  XSetWindowBackground(d, root, 0x3070c0);
  XClearWindow(d, root);
  XSync(d, False);

  auto relay = localRelay(0, 3s);
  HostRig rig(relay->port());
  rig.app->screen = app::systemScreen();
  rig.start();
  ASSERT_TRUE(rig.watch->status("Online. Menunggu di-remote."));

  Peer viewer(loopback(relay->port()));
  ASSERT_FALSE(viewer.sendWire(conn(rig.id(), rig.password(), "Penonton")));
  ASSERT_EQ(viewer.readWire().T, "wait");
  ASSERT_TRUE(rig.watch->status("Penonton meminta izin remote"));
  ASSERT_TRUE(rig.app->host().answer(true));
  ASSERT_EQ(viewer.readWire().T, "ok");
  // This viewer offers no encryption; the user goes on in clear.
  ASSERT_TRUE(goOnInClear(rig));

  // The first frame at once, then none while the screen stays still.
  auto first = viewer.read(3s);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->kind, proto::kKindFrame);
  auto img = testing::decodeJPEG(first->payload);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 1024);
  EXPECT_EQ(img->height, 640);
  EXPECT_TRUE(testing::closeTo(img->at(100, 500), {0x30, 0x70, 0xc0}, 12));
  EXPECT_FALSE(viewer.read(1s));

  // Drawing into a window yields a frame that shows it.
  const Window w = XCreateSimpleWindow(d, root, 0, 400, 400, 400, 0, 0, 0xd02020);
  XMapWindow(d, w);
  XSync(d, False);
  auto drawn = viewer.read(3s);
  ASSERT_TRUE(drawn);
  ASSERT_EQ(drawn->kind, proto::kKindFrame);
  // Frames taken while the window was still being mapped may come first.
  for (auto more = viewer.read(500ms); more; more = viewer.read(500ms)) drawn = std::move(more);
  img = testing::decodeJPEG(drawn->payload);
  ASSERT_TRUE(img);
  EXPECT_TRUE(testing::closeTo(img->at(100, 500), {0xd0, 0x20, 0x20}, 12));

  // The viewer's move moves the X pointer, and the move yields a frame.
  ASSERT_FALSE(viewer.sendWire(inputMove(0.5, 0.25)));
  EXPECT_TRUE(eventually([&] {
    Window r, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask);
    return rx == 639 && ry == 199;
  }));
  auto moved = viewer.read(3s);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->kind, proto::kKindFrame);

  ASSERT_FALSE(viewer.sendType("bye"));
  ASSERT_TRUE(rig.watch->status("Online. Menunggu di-remote."));
  EXPECT_TRUE(rig.stop());
  XCloseDisplay(d);
}

}  // namespace
}  // namespace morvek::test
