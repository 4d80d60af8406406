#include "proto/byte_budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvek::proto {

namespace asio = boost::asio;
using boost::system::error_code;

class ByteBudget::Waiter {
 public:
  Waiter(asio::any_io_executor ex, std::weak_ptr<ByteBudget> b, std::size_t n, bool large)
      : budget(std::move(b)), bytes(n), large(large), wake(std::move(ex), 1) {}
  // Bytes granted to a wait that never saw them (its coroutine was destroyed)
  // go back to the budget.
  ~Waiter() {
    if (granted && !claimed) {
      if (auto b = budget.lock()) b->give(bytes);
    }
  }

  void cancel() {
    if (auto b = budget.lock()) b->withdraw(*this);
    wake.try_send(asio::error::operation_aborted);
  }

  const std::weak_ptr<ByteBudget> budget;
  const std::size_t bytes;
  const bool large;
  bool queued = false;   // guarded by the budget's lock
  bool granted = false;  // guarded by the budget's lock
  bool claimed = false;  // the waiting coroutine's own
  asio::experimental::concurrent_channel<void(error_code)> wake;
};

void ByteBudget::cancel(const std::shared_ptr<Waiter>& w) {
  if (w) w->cancel();
}

ByteBudget::Charge& ByteBudget::Charge::operator=(Charge&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = std::move(o.budget_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void ByteBudget::Charge::release() {
  if (budget_ && bytes_) budget_->give(bytes_);
  bytes_ = 0;
  budget_.reset();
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
  return small_.size() + large_.size();
}

bool ByteBudget::fitsLocked(std::size_t n, bool large) const {
  const std::size_t cap = large ? settings_.limit - settings_.reserve : settings_.limit;
  // A request larger than the whole allowance is let through alone rather
  // than never.
  return used_ + n <= cap || used_ == 0;
}

asio::awaitable<error_code> ByteBudget::take(Charge& charge, std::size_t n, bool large,
                                             std::shared_ptr<Waiter>& waiter) {
  if (n == 0) co_return error_code{};
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard g(m_);
    const bool ahead = large ? (!large_.empty() || !small_.empty()) : !small_.empty();
    if (!ahead && fitsLocked(n, large)) {
      used_ += n;
    } else {
      w = std::make_shared<Waiter>(co_await asio::this_coro::executor, weak_from_this(), n, large);
      w->queued = true;
      (large ? large_ : small_).push_back(w);
    }
  }
  if (w) {
    waiter = w;
    auto [ec] = co_await w->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    waiter.reset();
    if (ec) co_return ec;
    w->claimed = true;
  }
  if (!charge.budget_) charge.budget_ = shared_from_this();
  charge.bytes_ += n;
  co_return error_code{};
}

void ByteBudget::give(std::size_t n) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard g(m_);
    used_ -= std::min(n, used_);
    grantLocked(woken);
  }
  for (auto& w : woken) w->wake.try_send(error_code{});
}

// Small requests first, each queue in the order of asking; a request that
// does not fit holds back those behind it in its own queue.
void ByteBudget::grantLocked(std::vector<std::shared_ptr<Waiter>>& woken) {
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

void ByteBudget::withdraw(Waiter& w) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard g(m_);
    if (!w.queued) return;
    auto& q = w.large ? large_ : small_;
    std::erase_if(q, [&](const std::shared_ptr<Waiter>& x) { return x.get() == &w; });
    w.queued = false;
    // The withdrawn request may have been holding back smaller ones.
    grantLocked(woken);
  }
  for (auto& x : woken) x->wake.try_send(error_code{});
}

}  // namespace morvek::proto
