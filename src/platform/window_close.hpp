// How `closeWindow` reaches whatever window is open: the web view and the
// fallback's browser each register a way to close themselves while they are
// up. Internal to the window seam.
#pragma once

#include <atomic>
#include <functional>

namespace morvek::platform {

// Registered for its lifetime; at most one at a time (the main thread shows
// one window at a time). `close` is called under the registry's lock, from
// the thread that calls closeWindow: it must only post or signal, never wait.
class CloseHook {
 public:
  explicit CloseHook(std::function<void()> close);
  ~CloseHook();
  CloseHook(const CloseHook&) = delete;
  CloseHook& operator=(const CloseHook&) = delete;

  // Whether closeWindow has been called for this window, including a call
  // that came before it opened (the window should then close at once).
  bool requested() const { return requested_; }

 private:
  friend void closeWindow();
  std::function<void()> close_;
  std::atomic<bool> requested_{false};
};

}  // namespace morvek::platform
