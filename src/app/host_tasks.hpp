// Building blocks of the host side's tasks: cancellation derived from a
// parent token, waits that end at once on cancellation, work handed to the
// blocking threads, and the count of running host tasks.
#pragma once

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

#include "app/app.hpp"

namespace morvek::app {

// Counts one running host task for as long as it lives (App::hostTasks).
class hostTask {
 public:
  explicit hostTask(App& a) : a_(a) { a_.hostTasks_.fetch_add(1); }
  ~hostTask() { a_.hostTasks_.fetch_sub(1); }
  hostTask(const hostTask&) = delete;
  hostTask& operator=(const hostTask&) = delete;

 private:
  App& a_;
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

}  // namespace morvek::app
