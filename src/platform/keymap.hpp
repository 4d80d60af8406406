// Windows virtual-key codes to X keysyms of the US layout. Pure table, no
// display needed; the X11 input backend turns the keysym into a keycode of
// the display it types on.
#pragma once

#include <cstdint>

namespace morvek::platform {

// The keysym for a virtual-key code, or 0 when the key has none. `ext` (the
// extended-key mark) tells keypad Enter from Enter and the right Ctrl and
// Alt from the left ones when the code itself does not.
std::uint32_t vkToKeysym(std::int64_t vk, bool ext);

}  // namespace morvek::platform
