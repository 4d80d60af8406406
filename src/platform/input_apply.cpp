/*
 * Routes one input record to the function for its action; for a button, "down" means press and
 * "up" means release.
 */
#include "platform/input.hpp"

namespace morvek::platform {

void applyInput(const proto::wire& event) {
  const std::string& a = event.A;
  if (a == "move") {
    moveMouse(event.X, event.Y);
  } else if (a == "down" || a == "up") {
    mouseButton(event.B, a == "down", event.X, event.Y);
  } else if (a == "wheel") {
    mouseWheel(event.D);
  } else if (a == "key") {
    keyTap(event.Vk, event.Down, event.Ext);
  }
}

}  // namespace morvek::platform
