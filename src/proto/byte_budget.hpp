// A shared allowance of memory for message payloads.
//
// Readers take bytes from it as a payload's buffer grows and give them back
// when the last copy of that payload is freed (a `Charge` travels with the
// bytes). When the allowance is spent, a reader waits instead of allocating,
// so it stops reading its connection and TCP flow control holds the sender
// back; it resumes, in the order of asking, as bytes are given back.
//
// Two tiers keep large messages from starving small ones: a message of at
// most `smallPart` bytes may use the whole limit, while a longer one is
// granted only while the total stays below limit - reserve. Ordinary traffic
// (control records, frames of a few hundred KiB) therefore keeps flowing
// while large messages hold everything they may.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace morvek::proto {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  struct Settings {
    std::size_t limit = std::size_t{256} << 20;
    std::size_t reserve = std::size_t{32} << 20;
    std::size_t smallPart = std::size_t{1} << 20;
  };

  // Bytes held for one payload; given back when the charge is destroyed.
  // Move-only; safe to destroy on any thread.
  class Charge {
   public:
    Charge() = default;
    Charge(Charge&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
    Charge& operator=(Charge&& o) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { release(); }
    std::size_t bytes() const { return bytes_; }
    void release();

   private:
    friend class ByteBudget;
    std::shared_ptr<ByteBudget> budget_;
    std::size_t bytes_ = 0;
  };

  // One reader waiting for bytes. `cancel` ends its wait with
  // operation_aborted; any thread, any number of times.
  class Waiter;
  static void cancel(const std::shared_ptr<Waiter>& w);

  static std::shared_ptr<ByteBudget> create(Settings s);
  explicit ByteBudget(Settings s) : settings_(s) {}

  const Settings& settings() const { return settings_; }
  std::size_t used() const;
  // Readers waiting right now.
  std::size_t waiting() const;

  // Adds `n` bytes to `charge`, waiting until they may be held. `large`: the
  // bytes are for a message longer than `smallPart`. `waiter` is set
  // while the wait lasts, so the connection's closing can cancel it.
  boost::asio::awaitable<boost::system::error_code> take(Charge& charge, std::size_t n, bool large,
                                                         std::shared_ptr<Waiter>& waiter);

 private:
  void give(std::size_t n);
  bool fitsLocked(std::size_t n, bool large) const;
  void grantLocked(std::vector<std::shared_ptr<Waiter>>& woken);
  void withdraw(Waiter& w);

  const Settings settings_;
  mutable std::mutex m_;
  std::size_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> small_, large_;
};

}  // namespace morvek::proto
