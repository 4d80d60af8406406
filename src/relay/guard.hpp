// The relay's defence against password guessing and scanning.
//
// Per host ID, wrong passwords are budgeted: `freeGuesses` of them at once,
// then one more every `guessRefill`. While an ID's budget is spent, requests
// for it are refused before the password is compared, so a guess made then
// tells the guesser nothing. The budget starts afresh when the host's
// password changes.
//
// Per source address, connections that have not finished their first
// message are capped, and refused requests are budgeted the same way as
// guesses (`refusalsPerAddress`, one more every `refusalRefill`), so one
// machine can neither hold many half-open greetings nor scan many IDs.
//
// Not thread-safe: the relay calls it under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace morvek::relay {

struct GuardSettings {
  int freeGuesses = 5;
  std::chrono::milliseconds guessRefill{120'000};
  int greetingsPerAddress = 64;
  int refusalsPerAddress = 30;
  std::chrono::milliseconds refusalRefill{2'000};
  // Whether the per-address limits apply to 127.0.0.0/8 too. Off by default:
  // callers on the relay's own machine are its operator's (monitoring, local
  // tests, a proxy in front of it), and one address stands for all of them.
  bool limitLoopback = false;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class Guard {
 public:
  // `clock` may be empty: the steady clock is used.
  Guard(GuardSettings s, SteadyClock clock);

  // One more connection from `addr` waiting for its first message; false
  // (and nothing counted) when the address already has its share.
  bool enterGreeting(std::uint32_t addr);
  void leaveGreeting(std::uint32_t addr);

  // Whether the address has spent its budget of refused requests.
  bool addressBlocked(std::uint32_t addr);
  // One request from `addr` refused.
  void refused(std::uint32_t addr);

  // Whether `id` may still have its password compared; `pw` is the host's
  // current password (a budget kept for an older password is dropped).
  bool mayGuess(const std::string& id, const std::string& pw);
  // A wrong password given for `id`, whose current password is `pw`.
  void wrongGuess(const std::string& id, const std::string& pw);
  // The host of `id` now has password `pw`: a budget kept for another
  // password starts afresh.
  void passwordSet(const std::string& id, const std::string& pw);

  // Records kept right now (for tests: they do not pile up).
  std::size_t records() const { return ids_.size() + addrs_.size(); }

 private:
  using time_point = std::chrono::steady_clock::time_point;
  struct Bucket {
    double tokens = 0;
    time_point at;
    // Refills by elapsed time up to `cap`; true when full.
    bool refill(time_point now, double cap, std::chrono::milliseconds period);
  };
  struct IdRecord {
    Bucket guesses;
    std::size_t pwTag = 0;
  };
  struct AddrRecord {
    Bucket refusals;
    int greetings = 0;
  };

  time_point now() const;
  bool exempt(std::uint32_t addr) const { return !s_.limitLoopback && (addr >> 24) == 127; }
  void prune(time_point now);

  GuardSettings s_;
  SteadyClock clock_;
  std::unordered_map<std::string, IdRecord> ids_;
  std::unordered_map<std::uint32_t, AddrRecord> addrs_;
  std::size_t pruneAt_ = 1024;
};

}  // namespace morvek::relay
