// The frame mailbox of the viewer side: one slot with the partner's newest
// frame, its number, and the page's requests waiting for the next one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "app/lock.hpp"
#include "proto/framing.hpp"

namespace morvek::app {

namespace asio = boost::asio;
using boost::system::error_code;

// A frame handed to a waiting frame request: its number and JPEG bytes. The
// bytes are shared read-only by the mailbox and every note made from them.
struct frameNote {
  std::uint64_t seq = 0;
  std::shared_ptr<const proto::Payload> jpeg;
};

class FrameMailbox {
 public:
  FrameMailbox() = default;
  FrameMailbox(const FrameMailbox&) = delete;
  FrameMailbox& operator=(const FrameMailbox&) = delete;

  // Stores a private copy of `jpeg` as the newest frame, numbers it and hands
  // it to every waiting request. Never waits for a reader; the caller may
  // reuse its buffer afterwards. Any thread.
  void publish(std::span<const std::uint8_t> jpeg);
  // A frame newer than `after` (the number of the newest frame the caller
  // has, 0 for none): the stored one at once when it is newer and not empty,
  // else the next one published, whatever its number. The note's bytes are
  // never null and are empty only for a zero-length frame that was
  // published while this request waited. No time limit: the wait ends only
  // with a frame or with the calling coroutine's cancellation, which gives
  // operation_aborted and no frame. Any executor.
  asio::awaitable<std::pair<error_code, frameNote>> wait(std::uint64_t after);
  // Forgets the stored frame (viewing started or ended); the numbering goes
  // on, so a page never takes a later frame for one it has.
  void clear();

  // The stored frame and its number (null bytes when none is stored).
  frameNote newest() const;
  // Requests waiting for the next frame.
  std::size_t waiting() const;
  // Drops every waiting request's slot; their requests wait until cancelled.
  void dropWaiters();

 private:
  // A waiting frame request: a queue with room for one note.
  using slot = asio::experimental::concurrent_channel<void(error_code, frameNote)>;
  void remove(const std::shared_ptr<slot>& s);

  mutable Mutex mu_;
  std::shared_ptr<const proto::Payload> frame_ GUARDED_BY(mu_);
  std::uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<slot>> waiters_ GUARDED_BY(mu_);
};

}  // namespace morvek::app
