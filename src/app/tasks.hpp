// Building blocks of the instance's tasks. One way to stop a task: a
// std::stop_token, because the instance is stopped from threads outside its
// executors (the window's thread, a signal) and a token composes with the
// token of the task that started it (childStop) without a strand. Waits end
// at once on cancellation (stopNotice, sleepFor); work is handed to the
// blocking threads with runOn; every task is counted in one counter
// (countedTask) so that shutdown can show that none is left.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/framing.hpp"

namespace morvek::app {

namespace asio = boost::asio;

// Counts one running task for as long as it lives: from its spawning until
// its frame is gone, whether it ran to the end or was destroyed unstarted.
class countedTask {
 public:
  explicit countedTask(std::atomic<std::size_t>& n) : n_(&n) { n_->fetch_add(1); }
  countedTask(countedTask&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  countedTask(const countedTask&) = delete;
  countedTask& operator=(const countedTask&) = delete;
  countedTask& operator=(countedTask&&) = delete;
  ~countedTask() {
    if (n_) n_->fetch_sub(1);
  }

 private:
  std::atomic<std::size_t>* n_;
};

// A cancellation of its own, also cancelled when `parent` is. Not movable:
// the link to the parent refers to it.
class childStop {
 public:
  explicit childStop(std::stop_token parent) : link_(std::move(parent), Cancel{src_}) {}
  std::stop_token token() const { return src_.get_token(); }
  void cancel() { src_.request_stop(); }

 private:
  struct Cancel {
    std::stop_source src;
    void operator()() { src.request_stop(); }
  };
  std::stop_source src_;
  std::stop_callback<Cancel> link_;
};

// Lets a coroutine wait for a timer or a token's cancellation, whichever
// comes first. Cancellation may come from any thread; it closes a channel,
// which is safe to do from anywhere, and the waiting coroutine resumes on
// its own executor.
class stopNotice {
 public:
  stopNotice(asio::any_io_executor ex, std::stop_token token)
      : ch_(std::make_shared<Channel>(std::move(ex), 0)),
        token_(token),
        cb_(std::move(token), Close{ch_}) {}

  bool stopped() const { return token_.stop_requested(); }

  // True when `timer` ran out, false when the token was cancelled first (or
  // already).
  asio::awaitable<bool> until(asio::steady_timer& timer) {
    using namespace asio::experimental::awaitable_operators;
    if (stopped()) co_return false;
    auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                       ch_->async_receive(asio::as_tuple(asio::use_awaitable)));
    co_return r.index() == 0 && !stopped();
  }

  // Waits until the token is cancelled.
  asio::awaitable<void> wait() {
    if (stopped()) co_return;
    co_await ch_->async_receive(asio::as_tuple(asio::use_awaitable));
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Close {
    std::shared_ptr<Channel> ch;
    void operator()() { ch->close(); }
  };
  std::shared_ptr<Channel> ch_;
  std::stop_token token_;
  std::stop_callback<Close> cb_;
};

// Waits `d`; false when `token` was cancelled first.
inline asio::awaitable<bool> sleepFor(std::chrono::steady_clock::duration d,
                                      std::stop_token token) {
  auto ex = co_await asio::this_coro::executor;
  stopNotice notice(ex, std::move(token));
  asio::steady_timer timer(ex, d);
  co_return co_await notice.until(timer);
}

namespace detail {
template <class F>
asio::awaitable<std::invoke_result_t<F&>> callHere(F f) {
  co_return f();
}
}  // namespace detail

// Runs `f` on `ex` (the blocking threads) and resumes the caller on its own
// executor with the result.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> runOn(asio::any_io_executor ex, F f) {
  return asio::co_spawn(std::move(ex), detail::callHere(std::move(f)), asio::use_awaitable);
}

// Runs `task` with cancellation reported by the operations' error codes
// instead of thrown from the next co_await, then gives the calling coroutine
// its own setting back. For work that a request's task calls and that must
// clean up (close a connection, say goodbye) however it ends.
template <class T>
asio::awaitable<T> quietly(asio::awaitable<T> task) {
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_await asio::this_coro::throw_if_cancelled(throwing);
  } else {
    T result = co_await std::move(task);
    co_await asio::this_coro::throw_if_cancelled(throwing);
    co_return result;
  }
}

// Runs `task` while `count` counts it; the frame holds the count, so a task
// that is destroyed unstarted is uncounted too.
inline asio::awaitable<void> counted(asio::awaitable<void> task, countedTask count) {
  co_await std::move(task);
}

// Runs `step` every `period` until `stop` is cancelled or a step returns
// false. Ticks missed while a step was slow are dropped, not made up for.
template <class Step>
asio::awaitable<void> everyPeriod(std::chrono::steady_clock::duration period, std::stop_token stop,
                                  Step step) {
  using clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  stopNotice notice(ex, std::move(stop));
  asio::steady_timer ticker(ex);
  auto next = clock::now();
  for (;;) {
    next += period;
    if (const auto now = clock::now(); next <= now) {
      while (next <= now) next += period;
    }
    ticker.expires_at(next);
    if (!co_await notice.until(ticker)) co_return;
    if (!co_await step()) co_return;
  }
}

// Sends a "ping" on `c` every `period` until `stop` is cancelled or a ping
// fails, which closes the connection (its reader then ends the session).
// Ticks missed while a ping was stuck are dropped, not made up for.
asio::awaitable<void> keepAlive(std::shared_ptr<proto::Conn> c, std::chrono::milliseconds period,
                                std::stop_token stop);

}  // namespace morvek::app
