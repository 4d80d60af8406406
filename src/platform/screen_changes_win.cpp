// GDI has no change notification: the capture loop looks every period and
// compares the picture instead.
#include "platform/screen_changes.hpp"

namespace morvek::platform {

std::unique_ptr<ScreenWatch> watchScreen(std::function<void()>) { return nullptr; }

}  // namespace morvek::platform
