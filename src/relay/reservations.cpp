/*
 * Keeps each reservation in a list ordered by expiry, with a map from ID to list position and, for
 * limited ones, counts per address and per /24. reserve() and find() first drop what has run out,
 * from the front of the list. Removals go through erase(), which keeps list, map and counts in
 * step.
 */
#include "relay/reservations.hpp"

#include <algorithm>

namespace morvek::relay {

namespace {

int countOf(const std::unordered_map<std::uint32_t, int>& m, std::uint32_t key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

void drop(std::unordered_map<std::uint32_t, int>& m, std::uint32_t key) {
  auto it = m.find(key);
  if (it != m.end() && --it->second <= 0) m.erase(it);
}

}  // namespace

bool Reservations::reserve(std::uint32_t id, const Owner& owner, std::uint32_t addr, bool limited,
                           time_point now) {
  expire(now);
  // Done before the limits are checked, so that renewing an ID does not count its old entry
  // against itself.
  release(id);
  if (s_.hold.count() <= 0) return false;
  // The network's share is never below an address's: with perAddress 64 and perSubnet 16, it is
  // 64.
  const bool overShare = limited && (countOf(perAddr_, addr) >= s_.perAddress ||
                                     countOf(perSubnet_, subnetOf(addr)) >= std::max(s_.perSubnet, s_.perAddress));
  if (overShare || byId_.size() >= s_.cap) {
    ++refused_;
    return false;
  }
  order_.push_back({id, addr, limited, owner, now + s_.hold});
  byId_.emplace(id, std::prev(order_.end()));
  if (limited) {
    ++perAddr_[addr];
    ++perSubnet_[subnetOf(addr)];
  }
  return true;
}

const Reservations::Owner* Reservations::find(std::uint32_t id, time_point now) {
  expire(now);
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &it->second->owner;
}

void Reservations::release(std::uint32_t id) {
  if (auto it = byId_.find(id); it != byId_.end()) erase(it->second);
}

void Reservations::expire(time_point now) {
  while (!order_.empty() && order_.front().until <= now) erase(order_.begin());
}

void Reservations::erase(Order::iterator it) {
  if (it->limited) {
    drop(perAddr_, it->addr);
    drop(perSubnet_, subnetOf(it->addr));
  }
  byId_.erase(it->id);
  order_.erase(it);
}

}  // namespace morvek::relay
