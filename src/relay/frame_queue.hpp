// The one-frame queue of an allowed viewer and the stop signal of its pump.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "proto/framing.hpp"

namespace morvek::relay {

namespace asio = boost::asio;
using boost::system::error_code;
using proto::Conn;
using proto::Payload;

using Frame = std::shared_ptr<const Payload>;

// The one-frame queue of an allowed viewer and the stop signal of its pump.
// The host's reader is the only producer and never waits; the viewer's pump is
// the only consumer and runs on the viewer connection's strand.
class FrameQueue : public std::enable_shared_from_this<FrameQueue> {
 public:
  explicit FrameQueue(Conn::executor_type strand) : wake_(std::move(strand)) {}

  // Puts `f` in, discarding an older frame still waiting. Any thread.
  void push(Frame f) {
    bool poke = false;
    {
      std::lock_guard g(m_);
      if (stopped_) return;
      frame_ = std::move(f);
      poke = std::exchange(parked_, false);
    }
    if (poke) wakePump();
  }

  // Fires the stop signal. Any thread; later calls do nothing.
  void stop() {
    bool poke = false;
    {
      std::lock_guard g(m_);
      if (stopped_) return;
      stopped_ = true;
      frame_.reset();
      poke = std::exchange(parked_, false);
    }
    if (poke) wakePump();
  }

  // The newest frame, waiting for one if none is queued; null once stopped,
  // even if a frame is waiting. Only the pump calls this, on its strand.
  asio::awaitable<Frame> next() {
    for (;;) {
      {
        std::lock_guard g(m_);
        if (stopped_) co_return nullptr;
        if (frame_) co_return std::exchange(frame_, nullptr);
        parked_ = true;
      }
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  // The wake-up is posted to the pump's strand, so it lands after the pump has
  // parked on the timer even if the push raced with the parking.
  void wakePump() {
    asio::post(wake_.get_executor(), [self = shared_from_this()] { self->wake_.cancel(); });
  }

  std::mutex m_;
  Frame frame_;
  bool stopped_ = false;
  bool parked_ = false;
  asio::steady_timer wake_;  // touched only on the pump's strand
};

}  // namespace morvek::relay
