// The page's access token: what the cookie of the program's own window
// holds. It is set before the UI server starts and replaced only when the
// window's way in turns out to have been used by someone else.
#pragma once

#include <string>

#include "app/lock.hpp"

namespace morvek::app {

class accessToken {
 public:
  accessToken() = default;
  accessToken(const accessToken&) = delete;
  accessToken& operator=(const accessToken&) = delete;

  // The token now. Any thread.
  std::string value() const EXCLUDES(mu_) {
    Lock g(mu_);
    return value_;
  }
  // Puts `fresh` in its place: every cookie handed out before stops working.
  void replace(std::string fresh) EXCLUDES(mu_) {
    Lock g(mu_);
    value_ = std::move(fresh);
  }

 private:
  mutable Mutex mu_;
  std::string value_ GUARDED_BY(mu_);
};

}  // namespace morvek::app
