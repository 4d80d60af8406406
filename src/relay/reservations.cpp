#include "relay/reservations.hpp"

namespace morvek::relay {

void Reservations::reserve(std::uint32_t id, const PasswordTag& tag, std::uint32_t addr, bool limited,
                           time_point now) {
  expire(now);
  release(id);
  if (s_.hold.count() <= 0 || s_.cap == 0) return;
  if (auto a = perAddr_.find(addr); limited && a != perAddr_.end() && a->second >= s_.perAddress) {
    ++dropped_;
    return;
  }
  if (byId_.size() >= s_.cap) {
    erase(order_.begin());
    ++dropped_;
  }
  order_.push_back({id, addr, limited, tag, now + s_.hold});
  byId_.emplace(id, std::prev(order_.end()));
  if (limited) ++perAddr_[addr];
}

const PasswordTag* Reservations::find(std::uint32_t id, time_point now) {
  expire(now);
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &it->second->tag;
}

void Reservations::release(std::uint32_t id) {
  if (auto it = byId_.find(id); it != byId_.end()) erase(it->second);
}

void Reservations::expire(time_point now) {
  while (!order_.empty() && order_.front().until <= now) erase(order_.begin());
}

void Reservations::erase(Order::iterator it) {
  if (it->limited) {
    auto a = perAddr_.find(it->addr);
    if (--a->second == 0) perAddr_.erase(a);
  }
  byId_.erase(it->id);
  order_.erase(it);
}

}  // namespace morvek::relay
