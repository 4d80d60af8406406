// Helpers for the Windows capture and input tests: a window that covers the
// primary monitor, shows what a test paints and records the input it gets,
// a pointer image of our own, and JPEG decoding.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "jpeg_test_support.hpp"
namespace morvek::testing {

// The primary monitor's size as the system reports it.
int screenWidth();
int screenHeight();

// A topmost borderless window over the whole primary monitor, owned by the
// thread that makes it. It paints either solid rectangles or, per pixel, a
// colour given by a function of the screen position; it shows the pointer
// it is given; it keeps the button, wheel and key messages it receives.
//
// Tests share one window (see shared()): under Wine, destroying a window
// that has the focus costs seconds.
class TestWindow {
 public:
  struct Fill {
    RECT rect;
    Rgb colour;
  };
  // A message as the window received it.
  struct Received {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  };

  TestWindow();
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  // The process's one test window, made on first use on the calling thread
  // and kept until the process ends.
  static TestWindow& shared();

  HWND handle() const { return window_; }
  // Whether the window is shown, in front, and has the keyboard focus.
  bool ready() const;
  // Brings the window to the front with the focus, shows no pointer, and
  // forgets the messages received so far. Returns ready().
  bool prepare();

  // Repaints with `fills`, later ones over earlier ones, over `backdrop`, and
  // waits until the screen itself shows each fill. False if it never does.
  bool paint(Rgb backdrop, std::vector<Fill> fills);
  // Repaints every screen pixel with colourAt(x, y) and waits until the
  // screen shows the corners and the middle. False if it never does.
  bool paintPixels(std::function<Rgb(int x, int y)> colourAt);

  // The pointer image while the pointer is over the window; null hides it.
  void usePointer(HCURSOR cursor);

  // Every button, wheel and key message received up to now. Sends a marker
  // of its own (a horizontal wheel turn) through SendInput and collects
  // messages until the marker arrives, so whatever was injected before is
  // in; the marker itself is left out.
  std::vector<Received> drain();

  // Handles whatever is queued for this thread.
  static void pump();

 private:
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
  void draw(HDC dc);
  bool waitForScreen(const std::vector<std::pair<POINT, Rgb>>& probes);

  HWND window_ = nullptr;
  HCURSOR cursor_ = nullptr;
  Rgb backdrop_{};
  std::vector<Fill> fills_;
  std::vector<std::uint32_t> pixels_;  // BGRX, whole screen, when painting per pixel
  std::vector<Received> received_;
};

// A 32 x 32 pointer whose top-left 16 x 16 pixels are opaque `colour` and
// the rest transparent, hot spot at (8, 8). Destroyed with the object.
class SolidPointer {
 public:
  explicit SolidPointer(Rgb colour);
  ~SolidPointer();
  SolidPointer(const SolidPointer&) = delete;
  SolidPointer& operator=(const SolidPointer&) = delete;
  HCURSOR handle() const { return cursor_; }

  static constexpr int kSide = 16;
  static constexpr int kHotSpot = 8;

 private:
  HCURSOR cursor_ = nullptr;
};

}  // namespace morvek::testing
