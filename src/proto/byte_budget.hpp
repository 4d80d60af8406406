// A shared allowance of memory for message payloads.
//
// Readers take bytes from it for a payload and give them back when the last
// copy of that payload is freed (a `Charge` travels with the bytes). When
// the allowance is spent, a reader waits instead of allocating, so it stops
// reading its connection and TCP flow control holds the sender back; it
// resumes, in the order of asking, as bytes are given back.
//
// Two tiers keep large messages from starving small ones: a message of at
// most `smallPart` bytes may use the whole limit, while a longer one is
// granted only while the total stays below limit - reserve. Ordinary traffic
// (control records, frames of a few hundred KiB) therefore keeps flowing
// while large messages hold everything they may.
//
// Accounts keep one group of readers (a connection, a client address) to
// its share: a request whose account would go past its limit waits in that
// account's own line until the group gives bytes back, and holds up no one
// outside the group meanwhile.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <list>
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

  // The share of the allowance that one group of readers may hold at once.
  // Made by `account`; its fields are guarded by the budget's lock.
  class Account;
  // The accounts one reader's bytes count against (either may be null).
  using Accounts = std::array<std::shared_ptr<Account>, 2>;
  std::shared_ptr<Account> account(std::size_t limit);

  // Bytes held for one payload; given back when the charge is destroyed.
  // Move-only; safe to destroy on any thread.
  class Charge {
   public:
    Charge() = default;
    Charge(Charge&& o) noexcept
        : budget_(std::move(o.budget_)), accounts_(std::move(o.accounts_)), bytes_(std::exchange(o.bytes_, 0)) {}
    Charge& operator=(Charge&& o) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { release(); }
    std::size_t bytes() const { return bytes_; }
    void release();

   private:
    friend class ByteBudget;
    std::shared_ptr<ByteBudget> budget_;
    Accounts accounts_;
    std::size_t bytes_ = 0;
  };

  // One reader waiting for bytes. `cancel` ends its wait with
  // operation_aborted; any thread, any number of times.
  class Waiter;
  static void cancel(const std::shared_ptr<Waiter>& w);

  static std::shared_ptr<ByteBudget> create(Settings s);
  explicit ByteBudget(Settings s) : settings_(s) {}

  const Settings& settings() const { return settings_; }
  // From now on bytes given back wake no waiting reader: for when the
  // readers' io_context has stopped and is about to be destroyed, which
  // destroys waiting readers and frees payloads in no particular order.
  void stopWaking();
  std::size_t used() const;
  // Readers waiting right now.
  std::size_t waiting() const;

  // Adds `n` bytes to `charge`, waiting until they may be held. `large`: the
  // bytes are for a message longer than `smallPart`. `waiter` is set
  // while the wait lasts, so the connection's closing can cancel it. The
  // bytes also count against `accounts` until the charge gives them back
  // (a charge keeps the accounts of its first take).
  boost::asio::awaitable<boost::system::error_code> take(Charge& charge, std::size_t n, bool large,
                                                         std::shared_ptr<Waiter>& waiter,
                                                         const Accounts& accounts = {});

 private:
  using Woken = std::vector<std::shared_ptr<Waiter>>;
  void give(std::size_t n, const Accounts& accounts);
  bool fitsLocked(std::size_t n, bool large) const;
  // The first of `w`'s accounts that cannot take its bytes now, or null.
  // `arriving`: a new request, which also waits while others of its
  // accounts wait.
  Account* blockingLocked(std::size_t n, const Accounts& accounts, bool arriving) const;
  // Moves `w` on once its accounts have room: counted in them, then granted
  // or queued for the allowance.
  void admitLocked(std::shared_ptr<Waiter> w, Woken& woken);
  // Moves the waiters at the front of `a`'s line on while they fit.
  void advanceLocked(Account& a, Woken& woken);
  void uncountLocked(std::size_t n, const Accounts& accounts, Woken& woken);
  void grantLocked(Woken& woken);
  // `wake`: wake those the withdrawal lets through; not while the waiters'
  // io_context is being torn down.
  void withdraw(Waiter& w, bool wake);

  const Settings settings_;
  mutable std::mutex m_;
  std::size_t used_ = 0;
  std::size_t inAccountLines_ = 0;
  bool stopped_ = false;
  std::deque<std::shared_ptr<Waiter>> small_, large_;
};

}  // namespace morvek::proto
