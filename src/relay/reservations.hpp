// IDs kept for the hosts that left them.
//
// When a registered host goes, its ID stays reserved for its password for
// `hold`: in that time only a "reg" with that password takes it (a host that
// reboots or changes network comes back to its own ID), and anyone else
// hears that the ID is taken. The password is kept only as its tag.
//
// Memory is bounded twice over: at most `cap` reservations, the oldest
// dropped to make room for a new one; and one source address holds at most
// `perAddress` of them, beyond which its leaving hosts' IDs are not
// reserved, so one machine that registers and leaves in a loop cannot push
// out the reservations of others.
//
// Not thread-safe: the relay calls it under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "relay/password_tag.hpp"

namespace morvek::relay {

struct ReservationSettings {
  // How long a left ID stays reserved; zero reserves nothing.
  std::chrono::milliseconds hold{600'000};
  std::size_t cap = 65'536;
  int perAddress = 64;
};

class Reservations {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit Reservations(ReservationSettings s) : s_(s) {}

  // Reserves `id` (its nine digits as a number) for `tag` until `now + hold`,
  // replacing a reservation it has. `limited`: the reservation counts
  // against `addr`'s share.
  void reserve(std::uint32_t id, const PasswordTag& tag, std::uint32_t addr, bool limited, time_point now);
  // The tag `id` is reserved for right now, or null. Valid until the next
  // call on this object.
  const PasswordTag* find(std::uint32_t id, time_point now);
  // The ID's owner has taken it back.
  void release(std::uint32_t id);

  std::size_t size() const { return byId_.size(); }
  // Reservations dropped for room or not made for the address's share.
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Entry {
    std::uint32_t id;
    std::uint32_t addr;
    bool limited;
    PasswordTag tag;
    time_point until;
  };
  using Order = std::list<Entry>;

  void expire(time_point now);
  void erase(Order::iterator it);

  ReservationSettings s_;
  // Oldest first. Every reservation is held equally long, so this is also
  // the order in which they run out.
  Order order_;
  std::unordered_map<std::uint32_t, Order::iterator> byId_;
  std::unordered_map<std::uint32_t, int> perAddr_;
  std::uint64_t dropped_ = 0;
};

}  // namespace morvek::relay
