// The frame mailbox of the viewer side: one slot with the partner's newest
// frame, its number, the page's requests waiting for the next one, and which
// blocks of the last few frames changed, so that a page that holds a recent
// frame can be sent only what changed since.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "app/lock.hpp"
#include "platform/jpeg_changes.hpp"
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

  // Stores a private copy of `jpeg` as the newest frame, numbers it, notes
  // which of its blocks changed against the frame before (a decode of
  // about a millisecond for a 1024x576 frame) and hands it to every waiting request. Never waits for a
  // reader; the caller may reuse its buffer afterwards. Any thread.
  void publish(std::span<const std::uint8_t> jpeg);
  // A frame newer than `after` (the number of the newest frame the caller
  // has, 0 for none): the stored one at once when it is newer and not empty,
  // else the next one published, whatever its number. The note's bytes are
  // never null and are empty only for a zero-length frame that was
  // published while this request waited. No time limit: the wait ends only
  // with a frame or with the calling coroutine's cancellation, which gives
  // operation_aborted and no frame. Any executor.
  asio::awaitable<std::pair<error_code, frameNote>> wait(std::uint64_t after);
  // Forgets the stored frame and the changes noted (viewing started or
  // ended); the numbering goes on, so a page never takes a later frame for
  // one it has.
  void clear();

  // The blocks that changed from frame `after` to frame `seq`, when every
  // frame between them is still noted (the last kChangesKept) and none of
  // them changed as a whole; nothing otherwise (after 0 included).
  std::optional<platform::changeMap> changesSince(std::uint64_t after, std::uint64_t seq) const;
  static constexpr std::size_t kChangesKept = 8;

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

  // Held across a whole publish, before mu_: the finder's frames and the
  // numbers given go in the same order.
  Mutex publishMu_;
  platform::ChangeFinder finder_ GUARDED_BY(publishMu_);

  mutable Mutex mu_;
  std::shared_ptr<const proto::Payload> frame_ GUARDED_BY(mu_);
  // The changes of the last frames, oldest first, by number.
  std::deque<std::pair<std::uint64_t, platform::changeMap>> changes_ GUARDED_BY(mu_);
  std::uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<slot>> waiters_ GUARDED_BY(mu_);
};

}  // namespace morvek::app
