// The host's screen and input devices, as the host loop and the capture loop
// use them. The instance holds the real one; tests hand in their own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/capture.hpp"
#include "proto/wire.hpp"

namespace morvek::app {

class screenIO {
 public:
  virtual ~screenIO() = default;
  // One frame of the primary monitor as a baseline JPEG, or the capture
  // failure. Blocks; any thread.
  virtual platform::Outcome<std::vector<std::uint8_t>> grabJPEG() = 0;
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
