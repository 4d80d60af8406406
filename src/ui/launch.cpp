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

launchGate::use launchGate::redeem(std::string_view secret, clock::time_point now) {
  std::lock_guard g(m_);
  // Told once for each secret: whoever holds a spent one cannot make the
  // window renew again and again.
  for (auto it = spent_.begin(); it != spent_.end(); ++it) {
    if (!proto::pwMatch(it->secret, secret)) continue;
    spent_.erase(it);
    return use::again;
  }
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    if (!proto::pwMatch(it->secret, secret)) continue;
    const bool fresh = now >= it->made && now - it->made < kLifetime;
    if (spent_.size() >= kKept) spent_.erase(spent_.begin());
    spent_.push_back(std::move(*it));
    live_.erase(it);
    return fresh ? use::fresh : use::invalid;
  }
  return use::invalid;
}

}  // namespace morvek::ui
