#include "ui/launch.hpp"

#include "app/config.hpp"
#include "proto/rules.hpp"

namespace morvek::ui {

std::string launchGate::mint(clock::time_point now) {
  std::string secret = app::newToken();
  std::lock_guard g(m_);
  if (live_.size() >= kKept) live_.erase(live_.begin());
  live_.push_back({secret, now});
  return secret;
}

bool launchGate::redeem(std::string_view secret, clock::time_point now) {
  std::lock_guard g(m_);
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    if (!proto::pwMatch(it->secret, secret)) continue;
    const bool fresh = now >= it->made && now - it->made < kLifetime;
    live_.erase(it);
    return fresh;
  }
  return false;
}

}  // namespace morvek::ui
