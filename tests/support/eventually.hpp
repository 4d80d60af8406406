// Waiting in tests for something another thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace morvek::test {

// True as soon as `cond()` holds, looked at every 5 ms; false once `limit`
// has passed without it.
template <class Cond>
bool eventually(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace morvek::test
