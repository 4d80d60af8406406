// How `closeWindow`, `windowEntryUsed` and `renewWindowEntry` reach whatever
// window is open: the web view and the fallback's browser each register what
// they do for them while they are up. Internal to the window seam.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace morvek::platform {

// Registered for its lifetime; at most one at a time (the main thread shows
// one window at a time). The actions are called under the registry's lock,
// from the thread that calls the public function: they must only post,
// signal or start something, never wait for the window. Any may be empty.
class WindowHook {
 public:
  struct actions {
    std::function<void()> close;
    std::function<void()> entryUsed;
    std::function<void(const std::string& url)> renew;
  };
  explicit WindowHook(actions a);
  ~WindowHook();
  WindowHook(const WindowHook&) = delete;
  WindowHook& operator=(const WindowHook&) = delete;

  // Whether closeWindow has been called for this window, including a call
  // that came before it opened (the window should then close at once).
  bool requested() const { return requested_; }

 private:
  friend void closeWindow();
  friend void windowEntryUsed();
  friend void renewWindowEntry(const std::string& url);
  actions act_;
  std::atomic<bool> requested_{false};
};

}  // namespace morvek::platform
