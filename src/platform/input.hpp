// Input injection: carries out on this computer the mouse and keyboard events
// that the controlling viewer sends.
//
// Every event is checked and clamped here before anything reaches the
// system: positions to 0..1, the wheel to +-1200, key codes to 1..254. An
// event that cannot be carried out is dropped without a word; nothing here
// reports an error.
//
// Thread safety: callable from any thread; events are applied one at a time.
// These functions never take the capture lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "proto/wire.hpp"

namespace morvek::platform {

// Dispatches one "input" record by its action: "move", "down", "up", "wheel"
// or "key". Any other action is ignored.
void applyInput(const proto::wire& event);

// Moves the pointer to pixel (x * (w - 1), y * (h - 1)) of the primary
// monitor, the fractions clamped to 0..1. Does nothing when the primary
// monitor is smaller than 2 x 2.
void moveMouse(double x, double y);

// moveMouse(x, y), then presses or releases a button where the pointer now
// is. "right" and "middle" (exact, case included) name those buttons; any
// other text means the left button. The button acts even when the move
// could not.
void mouseButton(std::string_view button, bool down, double x, double y);

// Turns the vertical wheel by `d` wheel-delta units (120 per notch, positive
// away from the user), clamped to +-1200. Zero does nothing.
void mouseWheel(std::int64_t d);

// Presses or releases one key given by its Windows virtual-key code; `ext`
// marks an extended key (right Ctrl/Alt, keypad Enter, navigation keys).
// Codes outside 1..254 are dropped.
void keyTap(std::int64_t vk, bool down, bool ext);

// Releases every key and mouse button that the functions above pressed and
// have not released since, exactly as they were pressed (the same system key
// code, the same button), the last pressed first. Keys and buttons held by
// anyone else stay as they are. Does nothing when nothing is held, so it may
// be called any number of times: whenever control ends, for whatever reason,
// and before a new session starts.
void releaseAllInput();

}  // namespace morvek::platform
