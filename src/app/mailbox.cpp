// The frame mailbox: one slot with the newest frame, its number, and the
// requests waiting for the next one.
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"

namespace morvek::app {

void App::publishFrame(std::span<const std::uint8_t> jpeg) {
  // The one copy of the frame, made before the lock; from here on the bytes
  // are shared read-only by the slot and every note.
  auto copy = std::make_shared<const proto::Payload>(jpeg.begin(), jpeg.end());
  std::vector<std::shared_ptr<frameSlot>> waiters;
  std::uint64_t seq = 0;
  {
    std::lock_guard g(mu);
    seq = ++frameSeq;
    frameJPEG = copy;
    // Each waiter gets at most one note: a request that registers after this
    // waits for the next frame.
    waiters.swap(frameWaiters);
  }
  for (const auto& w : waiters) {
    // A slot that already holds a note (a request that returned at once and
    // has not left the list yet) drops this one.
    w->try_send(error_code{}, frameNote{seq, copy});
  }
}

asio::awaitable<std::pair<error_code, frameNote>> App::waitFrame(std::uint64_t after) {
  using Result = std::pair<error_code, frameNote>;
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<frameSlot> slot;
  {
    std::lock_guard g(mu);
    // The newest frame at once, skipping whatever came between `after` and
    // it; an empty slot means nothing to show yet.
    if (after < frameSeq && frameJPEG && !frameJPEG->empty()) {
      co_return Result{error_code{}, frameNote{frameSeq, frameJPEG}};
    }
    slot = std::make_shared<frameSlot>(ex, 1);
    frameWaiters.push_back(slot);
  }
  // Out of the list on every way out, the frame's destruction included.
  struct Leave {
    App& app;
    const std::shared_ptr<frameSlot>& slot;
    ~Leave() { app.removeWaiter(slot); }
  } leave{*this, slot};

  // A cancellation that arrived before this point is reported by the
  // co_await as an exception: it ends the wait the same way.
  try {
    auto [ec, note] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
    // The only error of the slot is its receive being cancelled.
    if (!ec) co_return Result{error_code{}, std::move(note)};
  } catch (const std::exception&) {
  }
  co_return Result{asio::error::operation_aborted, frameNote{}};
}

void App::removeWaiter(const std::shared_ptr<frameSlot>& q) {
  std::lock_guard g(mu);
  std::erase(frameWaiters, q);
}

}  // namespace morvek::app
