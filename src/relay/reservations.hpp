// IDs kept for the hosts that left them.
//
// When a registered host goes, its ID stays reserved for `hold`: in that
// time only that host takes it back (a host that reboots or changes network
// comes back to its own ID), and anyone else hears that the ID is taken. An
// ID is reserved for its host's key when the host proved one, otherwise for
// its password; either is kept only as its tag.
//
// A reservation, once made, stays for its whole hold: memory is bounded by
// refusing new ones, never by dropping old ones, so nobody can push a
// host's reservation out by leaving many of their own. At most `cap` are
// kept; one source address holds at most `perAddress` of them and one /24
// network at most `perSubnet`, beyond which its leaving hosts' IDs are not
// reserved, so a few machines cannot fill the table for everyone.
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
  int perSubnet = 256;
};

class Reservations {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // What an ID is reserved for.
  struct Owner {
    PasswordTag tag;  // of the host's key if `keyed`, else of its password
    bool keyed = false;
  };

  explicit Reservations(ReservationSettings s) : s_(s) {}

  // Reserves `id` (its nine digits as a number) for `owner` until
  // `now + hold`, replacing a reservation it has; false (and counted in
  // refused()) when there is no room for it. `limited`: the reservation
  // counts against the shares of `addr` and its /24.
  bool reserve(std::uint32_t id, const Owner& owner, std::uint32_t addr, bool limited, time_point now);
  // What `id` is reserved for right now, or null. Valid until the next
  // call on this object.
  const Owner* find(std::uint32_t id, time_point now);
  // The ID's owner has taken it back.
  void release(std::uint32_t id);

  std::size_t size() const { return byId_.size(); }
  // Reservations not made: the table was full, or the address's or its
  // network's share.
  std::uint64_t refused() const { return refused_; }

 private:
  struct Entry {
    std::uint32_t id;
    std::uint32_t addr;
    bool limited;
    Owner owner;
    time_point until;
  };
  using Order = std::list<Entry>;

  void expire(time_point now);
  void erase(Order::iterator it);
  static std::uint32_t subnetOf(std::uint32_t addr) { return addr >> 8; }

  ReservationSettings s_;
  // Oldest first. Every reservation is held equally long, so this is also
  // the order in which they run out.
  Order order_;
  std::unordered_map<std::uint32_t, Order::iterator> byId_;
  std::unordered_map<std::uint32_t, int> perAddr_, perSubnet_;
  std::uint64_t refused_ = 0;
};

}  // namespace morvek::relay
