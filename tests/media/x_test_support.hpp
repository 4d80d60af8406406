// Helpers for the tests that run against a private Xvfb.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "jpeg_test_support.hpp"
#include "platform/x11_display.hpp"
#include "xvfb_server.hpp"

namespace morvek::testing {

// Wide enough for a 1920-pixel primary monitor beside a 1366-pixel one.
inline const std::vector<std::string> kScreenOptions{"-screen", "0", "3400x1200x24"};

// The process's own Xvfb, started with kScreenOptions on first use; $DISPLAY
// points at it. Stopped when the process exits.
XvfbServer& sharedXvfb();

// Makes `monitor` the primary RandR monitor (replacing the one set before).
void setPrimaryMonitor(Display* display, platform::ScreenRect monitor);

// Maps an unmanaged window filled with `colour`, selecting `events` on it.
// It lives as long as the connection.
Window showRect(Display* display, platform::ScreenRect rect, Rgb colour, long events = 0);

// Moves the pointer to a root-window position and waits for the server.
void warpPointer(Display* display, int x, int y);

}  // namespace morvek::testing
