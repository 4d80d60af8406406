// The page's access token: what the cookie of the program's own window
// holds. It is set before the UI server starts and replaced only when the
// window's way in turns out to have been used by someone else.
#pragma once

#include <string>
#include <string_view>

#include "app/lock.hpp"
#include "proto/rules.hpp"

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
  // Whether `presented` is the token now, compared in time independent of
  // where the two differ. An empty token matches nothing. Any thread.
  bool matches(std::string_view presented) const EXCLUDES(mu_) {
    Lock g(mu_);
    return !value_.empty() && proto::pwMatch(value_, presented);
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
