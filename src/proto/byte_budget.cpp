#include "proto/byte_budget.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvek::proto {

namespace asio = boost::asio;
using boost::system::error_code;

class ByteBudget::Account {
 public:
  explicit Account(std::size_t l) : limit(l) {}
  // Whether `n` more bytes may be held; a request larger than the whole
  // share is let through alone rather than never.
  bool fits(std::size_t n) const { return used + n <= limit || used == 0; }

  const std::size_t limit;
  std::size_t used = 0;
  // Requests that found the share spent, in the order of asking. A list: an
  // account that never waits holds no memory for its line.
  std::list<std::shared_ptr<Waiter>> line;
};

class ByteBudget::Waiter {
 public:
  Waiter(asio::any_io_executor ex, std::weak_ptr<ByteBudget> b, std::size_t n, bool large, Accounts acc)
      : budget(std::move(b)), bytes(n), large(large), accounts(std::move(acc)), wake(std::move(ex), 1) {}
  // Bytes granted to a wait that never saw them (its coroutine was destroyed)
  // go back to the budget.
  ~Waiter() {
    if (granted && !claimed) {
      if (auto b = budget.lock()) b->give(bytes, accounts);
    }
  }

  void cancel() {
    if (auto b = budget.lock()) b->withdraw(*this, true);
    wake.try_send(asio::error::operation_aborted);
  }

  const std::weak_ptr<ByteBudget> budget;
  const std::size_t bytes;
  const bool large;
  const Accounts accounts;
  // Where the request waits; guarded by the budget's lock.
  Account* inLine = nullptr;  // an account's line
  bool queued = false;        // the allowance's queue (its accounts counted)
  bool granted = false;
  bool claimed = false;  // the waiting coroutine's own
  asio::experimental::concurrent_channel<void(error_code)> wake;
};

void ByteBudget::cancel(const std::shared_ptr<Waiter>& w) {
  if (w) w->cancel();
}

std::shared_ptr<ByteBudget::Account> ByteBudget::account(std::size_t limit) {
  return std::make_shared<Account>(limit);
}

ByteBudget::Charge& ByteBudget::Charge::operator=(Charge&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = std::move(o.budget_);
    accounts_ = std::move(o.accounts_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void ByteBudget::Charge::release() {
  if (budget_ && bytes_) budget_->give(bytes_, accounts_);
  bytes_ = 0;
  budget_.reset();
  accounts_ = {};
}

std::shared_ptr<ByteBudget> ByteBudget::create(Settings s) {
  if (s.reserve > s.limit) s.reserve = s.limit;
  return std::make_shared<ByteBudget>(s);
}

std::size_t ByteBudget::used() const {
  std::lock_guard g(m_);
  return used_;
}

std::size_t ByteBudget::waiting() const {
  std::lock_guard g(m_);
  return small_.size() + large_.size() + inAccountLines_;
}

bool ByteBudget::fitsLocked(std::size_t n, bool large) const {
  const std::size_t cap = large ? settings_.limit - settings_.reserve : settings_.limit;
  // A request larger than the whole allowance is let through alone rather
  // than never.
  return used_ + n <= cap || used_ == 0;
}

ByteBudget::Account* ByteBudget::blockingLocked(std::size_t n, const Accounts& accounts, bool arriving) const {
  for (const auto& a : accounts) {
    if (!a) continue;
    // A new request waits behind those of its group that asked first; one
    // that has come to the front of a line keeps its turn in the others.
    const bool behind = arriving && !a->line.empty();
    if (behind || !a->fits(n)) return a.get();
  }
  return nullptr;
}

void ByteBudget::admitLocked(std::shared_ptr<Waiter> w, Woken& woken) {
  for (const auto& a : w->accounts) {
    if (a) a->used += w->bytes;
  }
  const bool ahead = w->large ? (!large_.empty() || !small_.empty()) : !small_.empty();
  if (!ahead && fitsLocked(w->bytes, w->large)) {
    used_ += w->bytes;
    w->granted = true;
    woken.push_back(std::move(w));
    return;
  }
  w->queued = true;
  (w->large ? large_ : small_).push_back(std::move(w));
}

void ByteBudget::advanceLocked(Account& a, Woken& woken) {
  while (!a.line.empty()) {
    auto w = a.line.front();
    Account* blocker = blockingLocked(w->bytes, w->accounts, false);
    if (blocker == &a) return;
    a.line.pop_front();
    if (blocker) {
      // This share has room now, another of its accounts has not: it waits
      // there, at the front, for that one to give bytes back.
      w->inLine = blocker;
      blocker->line.push_front(std::move(w));
      continue;
    }
    w->inLine = nullptr;
    --inAccountLines_;
    admitLocked(std::move(w), woken);
  }
}

asio::awaitable<error_code> ByteBudget::take(Charge& charge, std::size_t n, bool large,
                                             std::shared_ptr<Waiter>& waiter, const Accounts& accounts) {
  if (n == 0) co_return error_code{};
  const Accounts& counted = charge.budget_ ? charge.accounts_ : accounts;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard g(m_);
    Account* blocker = blockingLocked(n, counted, true);
    const bool ahead = large ? (!large_.empty() || !small_.empty()) : !small_.empty();
    if (!blocker && !ahead && fitsLocked(n, large)) {
      // The common case: no wait, nothing to wake.
      used_ += n;
      for (const auto& a : counted) {
        if (a) a->used += n;
      }
    } else {
      w = std::make_shared<Waiter>(co_await asio::this_coro::executor, weak_from_this(), n, large, counted);
      if (blocker) {
        w->inLine = blocker;
        blocker->line.push_back(w);
        ++inAccountLines_;
      } else {
        Woken none;
        admitLocked(w, none);  // queued: it did not fit
      }
    }
  }
  if (w) {
    waiter = w;
    // Should this coroutine be destroyed while it waits (its io_context
    // going away), the request leaves its line with it: nobody may wake a
    // channel whose services are gone.
    struct LeaveIfDestroyed {
      Waiter* w;
      ~LeaveIfDestroyed() {
        if (!w) return;
        if (auto b = w->budget.lock()) b->withdraw(*w, false);
      }
    } leave{w.get()};
    auto [ec] = co_await w->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    leave.w = nullptr;
    waiter.reset();
    if (ec) co_return ec;
    w->claimed = true;
  }
  if (!charge.budget_) {
    charge.budget_ = shared_from_this();
    charge.accounts_ = counted;
  }
  charge.bytes_ += n;
  co_return error_code{};
}

void ByteBudget::uncountLocked(std::size_t n, const Accounts& accounts, Woken& woken) {
  for (const auto& a : accounts) {
    if (!a) continue;
    a->used -= std::min(n, a->used);
    advanceLocked(*a, woken);
  }
}

void ByteBudget::give(std::size_t n, const Accounts& accounts) {
  Woken woken;
  {
    std::lock_guard g(m_);
    used_ -= std::min(n, used_);
    uncountLocked(n, accounts, woken);
    grantLocked(woken);
    if (stopped_) return;
  }
  for (auto& w : woken) w->wake.try_send(error_code{});
}

void ByteBudget::stopWaking() {
  std::lock_guard g(m_);
  stopped_ = true;
}

// Small requests first, each queue in the order of asking; a request that
// does not fit holds back those behind it in its own queue.
void ByteBudget::grantLocked(Woken& woken) {
  for (auto* q : {&small_, &large_}) {
    while (!q->empty() && fitsLocked(q->front()->bytes, q->front()->large)) {
      auto w = std::move(q->front());
      q->pop_front();
      used_ += w->bytes;
      w->queued = false;
      w->granted = true;
      woken.push_back(std::move(w));
    }
    if (!q->empty()) break;  // large requests wait while small ones do
  }
}

void ByteBudget::withdraw(Waiter& w, bool wake) {
  Woken woken;
  {
    std::lock_guard g(m_);
    if (Account* a = w.inLine) {
      std::erase_if(a->line, [&](const std::shared_ptr<Waiter>& x) { return x.get() == &w; });
      w.inLine = nullptr;
      --inAccountLines_;
      // The withdrawn request may have been holding back its group.
      advanceLocked(*a, woken);
    } else if (w.queued) {
      auto& q = w.large ? large_ : small_;
      std::erase_if(q, [&](const std::shared_ptr<Waiter>& x) { return x.get() == &w; });
      w.queued = false;
      uncountLocked(w.bytes, w.accounts, woken);
    } else {
      return;
    }
    // The withdrawn request may have been holding back smaller ones.
    grantLocked(woken);
  }
  // Those not woken keep their grant until they are destroyed too, which
  // gives it back (~Waiter).
  if (!wake) return;
  {
    std::lock_guard g(m_);
    if (stopped_) return;
  }
  for (auto& x : woken) x->wake.try_send(error_code{});
}

}  // namespace morvek::proto
