// Reports when the screen may have changed, so that a controlled host takes
// a frame only then: drawing anywhere on the screen, a pointer move, a new
// pointer shape.
#pragma once

#include <functional>
#include <memory>

namespace morvek::platform {

// Watching ends when the object goes; its destructor waits until `onChange`
// is no longer running.
class ScreenWatch {
 public:
  virtual ~ScreenWatch() = default;
};

// Starts watching: `onChange` runs on a thread of the watch's own, possibly
// more often than the picture really changes. Nothing when this system
// cannot report changes (the caller then looks for itself).
std::unique_ptr<ScreenWatch> watchScreen(std::function<void()> onChange);

}  // namespace morvek::platform
