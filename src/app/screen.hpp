// The host's screen and input devices, as the host loop and the capture loop
// use them. The instance holds the real one; tests hand in their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/capture.hpp"
#include "platform/screen_changes.hpp"
#include "proto/wire.hpp"

namespace morvek::app {

class screenIO {
 public:
  virtual ~screenIO() = default;
  // One frame of the primary monitor as a baseline JPEG, or the capture
  // failure. Blocks; any thread.
  virtual platform::Outcome<std::vector<std::uint8_t>> grabJPEG() = 0;
  // grabJPEG for the capture loop: an empty frame (nothing to send) when the
  // source can tell that the picture is the one it handed out last, unless
  // `force`. Blocks; any thread.
  virtual platform::Outcome<std::vector<std::uint8_t>> grabChangedJPEG(bool force) { return grabJPEG(); }
  // Starts watching the screen: `onChange` is called, on any thread and
  // possibly without a visible change, whenever the picture may have
  // changed (drawing, a pointer move, a new pointer shape). Nothing when
  // this source cannot tell: the capture loop then looks every period.
  virtual std::unique_ptr<platform::ScreenWatch> watchChanges(std::function<void()> onChange) {
    return nullptr;
  }
  // Carries out one viewer input record. Blocks; any thread.
  virtual void applyInput(const proto::wire& event) = 0;
  // Releases every key and button that input records pressed and did not
  // release. Blocks; any thread.
  virtual void releaseInput() = 0;
};

// This computer's own screen and input (X11 or GDI capture, XTest or
// SendInput).
std::shared_ptr<screenIO> systemScreen();

}  // namespace morvek::app
