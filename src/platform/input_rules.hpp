// The checks and arithmetic of input injection, kept apart from the system
// calls so they can be tested without a display.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace morvek::platform {

inline constexpr std::int64_t kWheelLimit = 1200;  // ten notches either way
inline constexpr std::int64_t kWheelNotch = 120;

// A fraction of the screen clamped to 0..1; anything that is not a number
// counts as 0.
double clampUnit(double fraction);

// The pixel a fraction points at on a side of `extent` pixels:
// clampUnit(fraction) * (extent - 1), truncated. `extent` must be at least 2.
int targetPixel(double fraction, int extent);

std::int64_t clampWheel(std::int64_t d);

// Wheel clicks for an already clamped amount: one per notch, rounded toward
// zero, but at least one for any amount that is not zero.
int wheelClicks(std::int64_t clamped);

// Windows virtual-key codes that may be injected: 1..254.
bool validVk(std::int64_t vk);

enum class MouseButton { left, middle, right };

// "right" and "middle", compared exactly; any other text is the left button.
MouseButton buttonOf(std::string_view name);

// One key or button as the system was told to press it: an X keycode or
// button number, or a Windows virtual-key code with its KEYEVENTF_EXTENDEDKEY
// flag or a MouseButton. Releasing it means sending exactly this again as a
// release.
struct HeldInput {
  enum class Kind : std::uint8_t { key, button };
  Kind kind = Kind::key;
  std::uint32_t code = 0;
  std::uint32_t flags = 0;
  bool operator==(const HeldInput&) const = default;
};

// The keys and buttons the input layer holds down: each one it pressed and
// has not released since, in the order pressed. Not thread-safe: a backend
// keeps it under the lock it injects under, so that what it holds and what
// the system was told stay in step.
class HeldInputs {
 public:
  // Notes one press (added unless already held) or release (dropped).
  void note(HeldInput input, bool down);
  // Everything held, the last pressed first; forgets it all.
  std::vector<HeldInput> takeAll();
  bool empty() const { return held_.empty(); }

 private:
  std::vector<HeldInput> held_;
};

// --- Windows SendInput encodings -------------------------------------------

inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;

// The button flag of one press or release.
std::uint32_t buttonFlag(MouseButton button, bool down);

// KEYEVENTF flags of one key event: extended and/or key-up.
std::uint32_t keyFlags(bool down, bool ext);

// A rectangle of the Windows virtual desktop, in physical pixels.
struct DeskRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct AbsoluteMove {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t flags = 0;
  bool operator==(const AbsoluteMove&) const = default;
};

// SendInput's absolute coordinates (0..65535) that put the pointer on pixel
// (px, py) of the primary monitor, whose top-left corner is the desktop
// origin (0, 0). `virtualDesk` is the virtual desktop as the system reports
// it; a side below 2 is replaced by the primary monitor's. When it is just
// the primary monitor, the coordinates are relative to that monitor;
// otherwise they are relative to the whole virtual desktop, and the
// virtual-desk flag tells the system so.
AbsoluteMove absoluteMove(int px, int py, int primaryWidth, int primaryHeight, DeskRect virtualDesk);

}  // namespace morvek::platform
