// Windows input: each event is one or two SendInput calls of one record.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/capture.hpp"
#include "platform/capture_win.hpp"
#include "platform/input.hpp"
#include "platform/input_rules.hpp"
#include "platform/win32_api.hpp"

namespace morvek::platform {

namespace {

constexpr int kXVirtualScreen = 76;   // SM_XVIRTUALSCREEN
constexpr int kYVirtualScreen = 77;   // SM_YVIRTUALSCREEN
constexpr int kCxVirtualScreen = 78;  // SM_CXVIRTUALSCREEN
constexpr int kCyVirtualScreen = 79;  // SM_CYVIRTUALSCREEN

// Our mirror of INPUT holding a MOUSEINPUT. Starts zeroed.
struct mouseIn {
  std::uint32_t Type = 0;  // INPUT_MOUSE
  // Fills the four bytes before the union, which is aligned to 8 because its records contain a
  // pointer-sized member.
  std::uint32_t gap0 = 0;
  std::int32_t Dx = 0;
  std::int32_t Dy = 0;
  std::uint32_t MouseData = 0;
  std::uint32_t Flags = 0;
  std::uint32_t Time = 0;
  std::uint32_t gap1 = 0;
  std::uintptr_t Extra = 0;
};

// Our mirror of INPUT holding a KEYBDINPUT, padded to the same size.
struct keyIn {
  std::uint32_t Type = 1;  // INPUT_KEYBOARD
  std::uint32_t gap0 = 0;
  std::uint16_t Vk = 0;
  std::uint16_t Scan = 0;
  std::uint32_t Flags = 0;
  std::uint32_t Time = 0;
  std::uint32_t gap1 = 0;
  std::uintptr_t Extra = 0;
  // The keyboard fields end at byte 32 and the mouse fields at 40; these eight bytes let send()
  // copy a full INPUT from either.
  std::uint64_t gap2 = 0;
};

// Holds only with 8-byte pointers, so a 32-bit build stops here. send() copies raw bytes, so a
// misplaced field would reach the system as a different one.
static_assert(sizeof(mouseIn) == 40 && sizeof(keyIn) == 40 && sizeof(INPUT) == 40);
static_assert(offsetof(mouseIn, Dx) == offsetof(INPUT, mi.dx));
static_assert(offsetof(mouseIn, MouseData) == offsetof(INPUT, mi.mouseData));
static_assert(offsetof(mouseIn, Flags) == offsetof(INPUT, mi.dwFlags));
static_assert(offsetof(mouseIn, Extra) == offsetof(INPUT, mi.dwExtraInfo));
static_assert(offsetof(keyIn, Vk) == offsetof(INPUT, ki.wVk));
static_assert(offsetof(keyIn, Flags) == offsetof(INPUT, ki.dwFlags));
static_assert(offsetof(keyIn, Extra) == offsetof(INPUT, ki.dwExtraInfo));

// SendInput of one record; its result is ignored.
template <class Record>
void send(const Record& record) {
  INPUT input;
  std::memcpy(&input, &record, sizeof input);
  win32::SendInput(1, &input, sizeof input);
}

void sendMouse(const mouseIn& m) { send(m); }
void sendKey(const keyIn& k) { send(k); }

// Serialises the presses and releases with what `held` says about them.
std::mutex& heldLock() {
  static std::mutex lock;
  return lock;
}

// Keys as (virtual-key code, KEYEVENTF_EXTENDEDKEY) exactly as sent, buttons
// as MouseButton. Guarded by heldLock().
HeldInputs& held() {
  static HeldInputs inputs;
  return inputs;
}

void sendButton(MouseButton button, bool down) {
  mouseIn m;
  m.Flags = buttonFlag(button, down);
  sendMouse(m);
}

void sendKeyEvent(std::uint16_t vk, bool ext, bool down) {
  keyIn k;
  k.Vk = vk;
  k.Flags = keyFlags(down, ext);
  sendKey(k);
}

}  // namespace

void moveMouse(double x, double y) {
  const PixelSize screen = screenSize();
  // targetPixel() needs a side of at least 2. Below that nothing moves, though mouseButton() still
  // sends its press or release, wherever the pointer is.
  if (screen.width < 2 || screen.height < 2) return;
  const int px = targetPixel(x, screen.width);
  const int py = targetPixel(y, screen.height);
  const DeskRect desk{metric(kXVirtualScreen), metric(kYVirtualScreen), metric(kCxVirtualScreen),
                      metric(kCyVirtualScreen)};
  const AbsoluteMove move = absoluteMove(px, py, screen.width, screen.height, desk);
  mouseIn m;
  m.Dx = move.dx;
  m.Dy = move.dy;
  m.Flags = move.flags;
  sendMouse(m);
}

void mouseButton(std::string_view button, bool down, double x, double y) {
  moveMouse(x, y);
  const MouseButton b = buttonOf(button);
  // Covers both the send and the note, so releaseAllInput() on another thread can't run between
  // them and miss a button that just went down.
  std::lock_guard lock(heldLock());
  sendButton(b, down);
  held().note({HeldInput::Kind::button, static_cast<std::uint32_t>(b), 0}, down);
}

void mouseWheel(std::int64_t d) {
  const std::int64_t amount = clampWheel(d);
  if (amount == 0) return;
  mouseIn m;
  // The amount is signed but travels in an unsigned field: -120 goes out as 0xFFFFFF88, which the
  // system reads back as -120.
  m.MouseData = static_cast<std::uint32_t>(static_cast<std::int32_t>(amount));
  m.Flags = kMouseWheel;
  sendMouse(m);
}

void keyTap(std::int64_t vk, bool down, bool ext) {
  // Checked before the cast to 16 bits, which would turn 65601 into 65, a valid key.
  if (!validVk(vk)) return;
  std::lock_guard lock(heldLock());
  sendKeyEvent(static_cast<std::uint16_t>(vk), ext, down);
  // Notes the flags of the press even on a release: HeldInput equality covers flags, so with
  // kKeyUp included a release would not equal its press.
  held().note({HeldInput::Kind::key, static_cast<std::uint32_t>(vk), keyFlags(true, ext)}, down);
}

void releaseAllInput() {
  std::lock_guard lock(heldLock());
  // The last pressed goes up first: after Ctrl then C, C is released before Ctrl. takeAll()
  // empties the list, so a repeated call releases nothing twice.
  for (const HeldInput& input : held().takeAll()) {
    if (input.kind == HeldInput::Kind::key) {
      sendKeyEvent(static_cast<std::uint16_t>(input.code), input.flags & kKeyExtended, false);
    } else {
      sendButton(static_cast<MouseButton>(input.code), false);
    }
  }
}

}  // namespace morvek::platform
