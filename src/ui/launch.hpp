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
// window at "/?launch=<secret>"; the first request that presents a secret
// spends it, and only a fresh one counts. A browser's command line is
// readable by every user of the computer, so a secret that stood there must
// be worth nothing once the window has used it, and soon anyway.
class launchGate {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr auto kLifetime = std::chrono::seconds(60);
  // Unspent secrets kept at most; minting more forgets the oldest.
  static constexpr std::size_t kKept = 4;

  // A new secret: 32 hexadecimal characters from the random source.
  std::string mint(clock::time_point now = clock::now());
  // True exactly once for a secret minted here less than kLifetime ago.
  bool redeem(std::string_view secret, clock::time_point now = clock::now());

 private:
  struct entry {
    std::string secret;
    clock::time_point made;
  };
  std::mutex m_;
  std::vector<entry> live_;  // m_
};

}  // namespace morvek::ui
