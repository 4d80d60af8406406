/*
 * Looks keys up in a 256-entry table that the compiler builds, so a call costs one range check and
 * one array read. Three codes are settled by the extended-key mark before the table is consulted;
 * for the others the mark changes nothing.
 */
#include "platform/keymap.hpp"

#include <X11/keysym.h>

#include <array>

namespace morvek::platform {

namespace {

// Index: virtual-key code. Codes whose key depends on `ext` are decided in
// vkToKeysym before this table is read.
constexpr std::array<std::uint32_t, 256> buildTable() {
  // The braces zero the whole table, so a code with no assignment below yields 0, the value for
  // "no key".
  std::array<std::uint32_t, 256> t{};
  t[0x08] = XK_BackSpace;
  t[0x09] = XK_Tab;
  t[0x0D] = XK_Return;
  t[0x10] = XK_Shift_L;
  t[0x11] = XK_Control_L;
  t[0x12] = XK_Alt_L;
  t[0x13] = XK_Pause;
  t[0x14] = XK_Caps_Lock;
  t[0x1B] = XK_Escape;
  t[0x20] = XK_space;
  t[0x21] = XK_Prior;
  t[0x22] = XK_Next;
  t[0x23] = XK_End;
  t[0x24] = XK_Home;
  t[0x25] = XK_Left;
  t[0x26] = XK_Up;
  t[0x27] = XK_Right;
  t[0x28] = XK_Down;
  t[0x2C] = XK_Print;
  t[0x2D] = XK_Insert;
  t[0x2E] = XK_Delete;
  for (int i = 0; i < 10; ++i) t[0x30 + i] = XK_0 + i;
  // Letters become lower-case keysyms, 0x43 giving XK_c; the table carries no shift state.
  for (int i = 0; i < 26; ++i) t[0x41 + i] = XK_a + i;
  t[0x5B] = XK_Super_L;
  t[0x5C] = XK_Super_R;
  t[0x5D] = XK_Menu;
  for (int i = 0; i < 10; ++i) t[0x60 + i] = XK_KP_0 + i;
  t[0x6A] = XK_KP_Multiply;
  t[0x6B] = XK_KP_Add;
  t[0x6D] = XK_KP_Subtract;
  t[0x6E] = XK_KP_Decimal;
  t[0x6F] = XK_KP_Divide;
  for (int i = 0; i < 24; ++i) t[0x70 + i] = XK_F1 + i;
  t[0x90] = XK_Num_Lock;
  t[0x91] = XK_Scroll_Lock;
  t[0xA0] = XK_Shift_L;
  t[0xA1] = XK_Shift_R;
  t[0xA2] = XK_Control_L;
  t[0xA3] = XK_Control_R;
  t[0xA4] = XK_Alt_L;
  t[0xA5] = XK_Alt_R;
  t[0xBA] = XK_semicolon;
  t[0xBB] = XK_equal;
  t[0xBC] = XK_comma;
  t[0xBD] = XK_minus;
  t[0xBE] = XK_period;
  t[0xBF] = XK_slash;
  t[0xC0] = XK_grave;
  t[0xDB] = XK_bracketleft;
  t[0xDC] = XK_backslash;
  t[0xDD] = XK_bracketright;
  t[0xDE] = XK_apostrophe;
  return t;
}

constexpr auto kTable = buildTable();

}  // namespace

std::uint32_t vkToKeysym(std::int64_t vk, bool ext) {
  // Checked on the full 64-bit value before the cast below, which would turn a negative code into
  // a huge index.
  if (vk < 1 || vk > 254) return 0;
  if (ext) {
    switch (vk) {
      case 0x0D: return XK_KP_Enter;
      case 0x11: return XK_Control_R;
      case 0x12: return XK_Alt_R;
      default: break;
    }
  }
  // Unextended 0x0D arrives here and gives XK_Return; an extended 0x25 also arrives here and gives
  // the same XK_Left as a plain one.
  return kTable[static_cast<std::size_t>(vk)];
}

}  // namespace morvek::platform
