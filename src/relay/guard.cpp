/*
 * Keeps token buckets and counts in two maps, one by host ID and one by address, and says whether
 * a request may go on. mayGuess, addressBlocked and mayAddHost only ask; wrongGuess, refused and
 * hostAdded charge afterwards, so a caller needs both halves. enterGreeting checks and counts in
 * one step. A missing record stands for a full budget and zero counts, so a record in that state
 * can be erased.
 */
#include "relay/guard.hpp"

#include <algorithm>
#include <iterator>

namespace morvek::relay {

Guard::Guard(GuardSettings s, SteadyClock clock) : s_(s), clock_(std::move(clock)) {}

Guard::time_point Guard::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

// Tokens are fractional: with a period of 120 s, 30 s of waiting adds 0.25. A time not later than
// `at` adds nothing, and a period of zero or less means a bucket that is full at every call.
bool Guard::Bucket::refill(time_point t, double cap, std::chrono::milliseconds period) {
  if (t > at && period.count() > 0) {
    tokens += std::chrono::duration<double>(t - at) / period;
  }
  if (t > at) at = t;
  if (period.count() <= 0 || tokens >= cap) {
    tokens = cap;
    return true;
  }
  return false;
}

Guard::AddrRecord& Guard::record(std::uint32_t addr, time_point t) {
  auto [it, fresh] = addrs_.try_emplace(addr);
  // A new Bucket holds 0 tokens, which would read as blocked, so a fresh record is filled here.
  if (fresh) it->second.refusals = {static_cast<double>(s_.refusalsPerAddress), t};
  return it->second;
}

bool Guard::idle(AddrRecord& r, time_point t) {
  return r.greetings == 0 && r.hosts == 0 && r.refusals.refill(t, s_.refusalsPerAddress, s_.refusalRefill);
}

void Guard::dropIfIdle(std::unordered_map<std::uint32_t, AddrRecord>::iterator it, time_point t) {
  if (idle(it->second, t)) addrs_.erase(it);
}

bool Guard::enterGreeting(std::uint32_t addr) {
  if (exempt(addr)) return true;
  AddrRecord& r = record(addr, now());
  if (r.greetings >= s_.greetingsPerAddress) return false;
  ++r.greetings;
  return true;
}

// Needs no exempt check: exempt addresses get no record, so the lookup finds nothing.
void Guard::leaveGreeting(std::uint32_t addr) {
  auto it = addrs_.find(addr);
  if (it == addrs_.end()) return;
  if (it->second.greetings > 0) --it->second.greetings;
  dropIfIdle(it, now());
}

bool Guard::mayAddHost(std::uint32_t addr) {
  if (exempt(addr)) return true;
  auto it = addrs_.find(addr);
  return it == addrs_.end() || it->second.hosts < s_.hostsPerAddress;
}

void Guard::hostAdded(std::uint32_t addr) {
  if (exempt(addr)) return;
  ++record(addr, now()).hosts;
}

void Guard::hostLeft(std::uint32_t addr) {
  auto it = addrs_.find(addr);
  if (it == addrs_.end()) return;
  if (it->second.hosts > 0) --it->second.hosts;
  dropIfIdle(it, now());
}

bool Guard::addressBlocked(std::uint32_t addr) {
  if (exempt(addr)) return false;
  auto it = addrs_.find(addr);
  if (it == addrs_.end()) return false;
  it->second.refusals.refill(now(), s_.refusalsPerAddress, s_.refusalRefill);
  return it->second.refusals.tokens < 1;
}

void Guard::refused(std::uint32_t addr) {
  if (exempt(addr)) return;
  const auto t = now();
  Bucket& b = record(addr, t).refusals;
  b.refill(t, s_.refusalsPerAddress, s_.refusalRefill);
  // The floor keeps a burst of refusals from building up debt: 0.4 tokens become 0, not -0.6, and
  // one refill period gives a whole token again.
  b.tokens = std::max(0.0, b.tokens - 1);
  // Last, because the sweep may erase the record that `b` refers to.
  prune(t);
}

bool Guard::mayGuess(const std::string& id, const PasswordTag& owner) {
  auto it = ids_.find(id);
  if (it == ids_.end()) return true;
  if (it->second.owner != owner) {
    ids_.erase(it);
    return true;
  }
  const auto t = now();
  if (it->second.guesses.refill(t, s_.freeGuesses, s_.guessRefill)) {
    ids_.erase(it);
    return true;
  }
  return it->second.guesses.tokens >= 1;
}

void Guard::wrongGuess(const std::string& id, const PasswordTag& owner) {
  const auto t = now();
  auto [it, fresh] = ids_.try_emplace(id);
  auto& r = it->second;
  if (fresh || r.owner != owner) {
    r.guesses = {static_cast<double>(s_.freeGuesses), t};
    r.owner = owner;
  }
  r.guesses.refill(t, s_.freeGuesses, s_.guessRefill);
  r.guesses.tokens = std::max(0.0, r.guesses.tokens - 1);
  prune(t);
}

// Full buckets are the same as no record: they are dropped once the tables
// have doubled since the last sweep, so the sweeps cost O(1) per record.
void Guard::prune(time_point t) {
  if (ids_.size() + addrs_.size() < pruneAt_) return;
  for (auto it = ids_.begin(); it != ids_.end();) {
    it = it->second.guesses.refill(t, s_.freeGuesses, s_.guessRefill) ? ids_.erase(it) : std::next(it);
  }
  for (auto it = addrs_.begin(); it != addrs_.end();) {
    it = idle(it->second, t) ? addrs_.erase(it) : std::next(it);
  }
  // With 3000 records left the next sweep comes at 6000; with 400 left, at 1024.
  pruneAt_ = std::max<std::size_t>(1024, 2 * (ids_.size() + addrs_.size()));
}

}  // namespace morvek::relay
