// The launch secrets: what gets the page's access cookie to the program's
// own window and to nothing else.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace morvek::ui {

// One-time secrets that hand out the access cookie. The instance opens its
// window at "/?launch=<secret>" (in its own web view, or through a launcher
// file only this account can read); the first request that presents a
// secret spends it, and only a fresh one counts. The same secret presented
// once more means it reached someone besides the window, and whoever came
// first may not have been the window: the caller revokes what was given.
class launchGate {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr auto kLifetime = std::chrono::seconds(60);
  // Unspent secrets kept at most, and spent ones remembered; minting (or
  // spending) more forgets the oldest.
  static constexpr std::size_t kKept = 4;

  enum class use {
    fresh,    // spent now: the presenter gets the cookie
    again,    // spent before: someone else has had it
    invalid,  // never minted here, forgotten, or too old
  };

  // A new secret: 32 hexadecimal characters from the random source.
  std::string mint(clock::time_point now = clock::now());
  // Spends the secret: `fresh` exactly once for a secret minted here less
  // than kLifetime ago, `again` once for one that was spent before (then it
  // is forgotten).
  use redeem(std::string_view secret, clock::time_point now = clock::now());

 private:
  struct entry {
    std::string secret;
    clock::time_point made;
  };
  std::mutex m_;
  std::vector<entry> live_;   // m_
  std::vector<entry> spent_;  // m_: the last kKept spent, oldest first
};

}  // namespace morvek::ui
