#include "app/frame_mailbox.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/tasks.hpp"

namespace morvek::app {

void FrameMailbox::publish(std::span<const std::uint8_t> jpeg) {
  // The one copy of the frame, made before the lock; from here on the bytes
  // are shared read-only by the slot and every note.
  auto copy = std::make_shared<const proto::Payload>(jpeg.begin(), jpeg.end());
  std::uint64_t generation = 0;
  {
    Lock g(mu_);
    generation = generation_;
  }
  publishFrame(std::move(copy), generation);
}

void FrameMailbox::publishFrame(Frame frame, std::uint64_t generation) {
  std::vector<std::shared_ptr<slot>> waiters;
  std::uint64_t seq = 0;
  {
    Lock p(publishMu_);
    // Nothing of a viewing that has ended is compared with the next one.
    if (finderGeneration_ != generation) {
      finder_.reset();
      finderGeneration_ = generation;
    }
    platform::changeMap changed = finder_.add(*frame);
    Lock g(mu_);
    if (generation != generation_) return;  // cleared while it was decoded
    seq = ++seq_;
    frame_ = frame;
    changes_.emplace_back(seq, std::move(changed));
    if (changes_.size() > kChangesKept) changes_.pop_front();
    // Each waiter gets at most one note: a request that registers after this
    // waits for the next frame.
    waiters.swap(waiters_);
  }
  for (const auto& w : waiters) {
    // A slot that already holds a note (a request that returned at once and
    // has not left the list yet) drops this one.
    w->try_send(error_code{}, frameNote{seq, frame});
  }
}

void FrameMailbox::offer(std::span<const std::uint8_t> jpeg, asio::any_io_executor ex) {
  auto copy = std::make_shared<const proto::Payload>(jpeg.begin(), jpeg.end());
  bool start = false;
  {
    Lock g(mu_);
    // A frame still waiting is dropped for this newer one (and freed once
    // the lock is released).
    offered_.swap(copy);
    start = !working_;
    working_ = true;
  }
  if (start) asio::post(std::move(ex), [this] { work(); });
}

void FrameMailbox::work() {
  for (;;) {
    Frame frame;
    std::uint64_t generation = 0;
    std::vector<std::shared_ptr<settledSlot>> settled;
    {
      Lock g(mu_);
      frame = std::exchange(offered_, nullptr);
      generation = generation_;
      if (!frame) {
        working_ = false;
        settled.swap(settledWaiters_);
      }
    }
    if (!frame) {
      for (const auto& w : settled) w->try_send(error_code{});
      return;
    }
    publishFrame(std::move(frame), generation);
  }
}

asio::awaitable<void> FrameMailbox::settled() {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<settledSlot> s;
  {
    Lock g(mu_);
    if (!working_) co_return;
    s = std::make_shared<settledSlot>(ex, 1);
    settledWaiters_.push_back(s);
  }
  co_await quietly(s->async_receive(asio::as_tuple(asio::use_awaitable)));
}

asio::awaitable<std::pair<error_code, frameNote>> FrameMailbox::wait(std::uint64_t after) {
  using Result = std::pair<error_code, frameNote>;
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<slot> s;
  {
    Lock g(mu_);
    // The newest frame at once, skipping whatever came between `after` and
    // it; an empty slot means nothing to show yet.
    if (after < seq_ && frame_ && !frame_->empty()) {
      co_return Result{error_code{}, frameNote{seq_, frame_}};
    }
    s = std::make_shared<slot>(ex, 1);
    waiters_.push_back(s);
  }
  // Out of the list on every way out, the frame's destruction included.
  struct Leave {
    FrameMailbox& box;
    const std::shared_ptr<slot>& s;
    ~Leave() { box.remove(s); }
  } leave{*this, s};

  // A cancellation that arrived before the receive starts comes back as its
  // error code, like one that arrives during it.
  auto [ec, note] = co_await quietly(s->async_receive(asio::as_tuple(asio::use_awaitable)));
  // The only error of the slot is its receive being cancelled.
  if (!ec) co_return Result{error_code{}, std::move(note)};
  co_return Result{asio::error::operation_aborted, frameNote{}};
}

void FrameMailbox::clear() {
  Frame dropped;
  Frame stored;
  Lock g(mu_);
  // The finder starts afresh with the next frame published, and a frame
  // being decoded now is not published: both belong to the generation
  // before.
  ++generation_;
  dropped.swap(offered_);
  stored.swap(frame_);
  changes_.clear();
}

std::optional<platform::changeMap> FrameMailbox::changesSince(std::uint64_t after,
                                                              std::uint64_t seq) const {
  Lock g(mu_);
  if (after == 0 || after >= seq) return std::nullopt;
  std::optional<platform::changeMap> sum;
  std::uint64_t want = after + 1;
  for (const auto& [n, changed] : changes_) {
    if (n < want || n > seq) continue;
    if (n != want || changed.whole) return std::nullopt;
    if (sum) sum->merge(changed);
    else sum = changed;
    ++want;
  }
  if (want != seq + 1) return std::nullopt;
  return sum;
}

frameNote FrameMailbox::newest() const {
  Lock g(mu_);
  return frameNote{seq_, frame_};
}

std::size_t FrameMailbox::waiting() const {
  Lock g(mu_);
  return waiters_.size();
}

void FrameMailbox::dropWaiters() {
  Lock g(mu_);
  waiters_.clear();
  settledWaiters_.clear();
}

void FrameMailbox::remove(const std::shared_ptr<slot>& s) {
  Lock g(mu_);
  std::erase(waiters_, s);
}

}  // namespace morvek::app
