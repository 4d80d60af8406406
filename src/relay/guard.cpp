#include "relay/guard.hpp"

#include <algorithm>
#include <iterator>

namespace morvek::relay {

namespace {

std::size_t tagOf(const std::string& pw) { return std::hash<std::string>{}(pw); }

}  // namespace

Guard::Guard(GuardSettings s, SteadyClock clock) : s_(s), clock_(std::move(clock)) {}

Guard::time_point Guard::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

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

bool Guard::enterGreeting(std::uint32_t addr) {
  if (exempt(addr)) return true;
  auto [it, fresh] = addrs_.try_emplace(addr);
  if (fresh) it->second.refusals = {static_cast<double>(s_.refusalsPerAddress), now()};
  if (it->second.greetings >= s_.greetingsPerAddress) return false;
  ++it->second.greetings;
  return true;
}

void Guard::leaveGreeting(std::uint32_t addr) {
  auto it = addrs_.find(addr);
  if (it == addrs_.end()) return;
  if (it->second.greetings > 0) --it->second.greetings;
  const auto t = now();
  if (it->second.greetings == 0 && it->second.refusals.refill(t, s_.refusalsPerAddress, s_.refusalRefill)) {
    addrs_.erase(it);
  }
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
  auto [it, fresh] = addrs_.try_emplace(addr);
  if (fresh) it->second.refusals = {static_cast<double>(s_.refusalsPerAddress), t};
  it->second.refusals.refill(t, s_.refusalsPerAddress, s_.refusalRefill);
  it->second.refusals.tokens = std::max(0.0, it->second.refusals.tokens - 1);
  prune(t);
}

bool Guard::mayGuess(const std::string& id, const std::string& pw) {
  auto it = ids_.find(id);
  if (it == ids_.end()) return true;
  if (it->second.pwTag != tagOf(pw)) {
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

void Guard::wrongGuess(const std::string& id, const std::string& pw) {
  const auto t = now();
  auto [it, fresh] = ids_.try_emplace(id);
  auto& r = it->second;
  if (fresh || r.pwTag != tagOf(pw)) {
    r.guesses = {static_cast<double>(s_.freeGuesses), t};
    r.pwTag = tagOf(pw);
  }
  r.guesses.refill(t, s_.freeGuesses, s_.guessRefill);
  r.guesses.tokens = std::max(0.0, r.guesses.tokens - 1);
  prune(t);
}

void Guard::passwordSet(const std::string& id, const std::string& pw) {
  auto it = ids_.find(id);
  if (it != ids_.end() && it->second.pwTag != tagOf(pw)) ids_.erase(it);
}

// Full buckets are the same as no record: they are dropped once the tables
// have doubled since the last sweep, so the sweeps cost O(1) per record.
void Guard::prune(time_point t) {
  if (ids_.size() + addrs_.size() < pruneAt_) return;
  for (auto it = ids_.begin(); it != ids_.end();) {
    it = it->second.guesses.refill(t, s_.freeGuesses, s_.guessRefill) ? ids_.erase(it) : std::next(it);
  }
  for (auto it = addrs_.begin(); it != addrs_.end();) {
    const bool idle = it->second.greetings == 0 &&
                      it->second.refusals.refill(t, s_.refusalsPerAddress, s_.refusalRefill);
    it = idle ? addrs_.erase(it) : std::next(it);
  }
  pruneAt_ = std::max<std::size_t>(1024, 2 * (ids_.size() + addrs_.size()));
}

}  // namespace morvek::relay
