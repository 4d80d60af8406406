// The relay's defence against password guessing and scanning.
//
// Per host ID, wrong passwords are budgeted: `freeGuesses` of them at once,
// then one more every `guessRefill`. While an ID's budget is spent, requests
// for it are refused before the password is compared, so a guess made then
// tells the guesser nothing. The budget starts afresh when the host's
// password changes.
//
// Per source address, connections that have not finished their first
// message and registered hosts are capped, and refused requests are
// budgeted the same way as guesses (`refusalsPerAddress`, one more every
// `refusalRefill`), so one machine can neither hold many half-open greetings
// or hosts nor scan many IDs.
//
// Not thread-safe: the relay calls it under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "relay/password_tag.hpp"

namespace morvek::relay {

struct GuardSettings {
  int freeGuesses = 5;
  std::chrono::milliseconds guessRefill{120'000};
  int greetingsPerAddress = 64;
  int refusalsPerAddress = 30;
  std::chrono::milliseconds refusalRefill{2'000};
  int hostsPerAddress = 64;
  // Whether 127.0.0.0/8 is exempt from the per-address limits. Off by
  // default: behind a local reverse proxy or tunnel every client comes from
  // loopback, and the limits would vanish (such a proxy can name the client
  // instead, see RelayOptions::proxyFrom). For tests and benchmarks that
  // play many clients from one machine.
  bool exemptLoopback = false;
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

  // Whether `addr` may register one more host.
  bool mayAddHost(std::uint32_t addr);
  // A host from `addr` registered, or gone (each hostAdded is matched by
  // one hostLeft).
  void hostAdded(std::uint32_t addr);
  void hostLeft(std::uint32_t addr);

  // Whether `id` may still have a password compared with its owner's;
  // `owner` is the tag of the owner's current password (a budget kept for an
  // older password is dropped).
  bool mayGuess(const std::string& id, const PasswordTag& owner);
  // A wrong password given for `id`, whose owner's password has tag `owner`.
  void wrongGuess(const std::string& id, const PasswordTag& owner);

  // Whether the per-address limits apply to `addr`.
  bool limited(std::uint32_t addr) const { return s_.exemptLoopback ? (addr >> 24) != 127 : true; }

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
    PasswordTag owner{};
  };
  struct AddrRecord {
    Bucket refusals;
    int greetings = 0;
    int hosts = 0;
  };

  time_point now() const;
  bool exempt(std::uint32_t addr) const { return !limited(addr); }
  // The address's record, made with a full budget if it has none.
  AddrRecord& record(std::uint32_t addr, time_point now);
  // Drops the record if it holds nothing: no greetings, no hosts, a full budget.
  void dropIfIdle(std::unordered_map<std::uint32_t, AddrRecord>::iterator it, time_point now);
  bool idle(AddrRecord& r, time_point now);
  void prune(time_point now);

  GuardSettings s_;
  SteadyClock clock_;
  std::unordered_map<std::string, IdRecord> ids_;
  std::unordered_map<std::uint32_t, AddrRecord> addrs_;
  std::size_t pruneAt_ = 1024;
};

}  // namespace morvek::relay
