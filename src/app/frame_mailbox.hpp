// The frame mailbox of the viewer side: one slot with the partner's newest
// frame, its number, the page's requests waiting for the next one, and which
// blocks of the last few frames changed, so that a page that holds a recent
// frame can be sent only what changed since. Finding the changes decodes the
// frame: the frames the viewer offers are decoded one at a time, by a job on
// the executor it names (the blocking threads), never on the connection's
// reader.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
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
  // about a millisecond for a 1024x576 frame, on this thread) and hands it
  // to every waiting request. Never waits for a reader; the caller may reuse
  // its buffer afterwards. Any thread.
  void publish(std::span<const std::uint8_t> jpeg);
  // The viewer's way in: takes a private copy of `jpeg` and returns at once;
  // the frame is then published as by `publish` in a job on `ex`. One frame
  // is worked on at a time: a frame offered meanwhile waits, and a newer one
  // takes its place (the older is never published). However fast frames
  // come, the mailbox holds at most the frame being worked on, the one
  // waiting and the newest. Any thread.
  void offer(std::span<const std::uint8_t> jpeg, asio::any_io_executor ex);
  // Done once every frame offered before has been published or dropped.
  // Any executor.
  asio::awaitable<void> settled();
  // A frame newer than `after` (the number of the newest frame the caller
  // has, 0 for none): the stored one at once when it is newer and not empty,
  // else the next one published, whatever its number. The note's bytes are
  // never null and are empty only for a zero-length frame that was
  // published while this request waited. No time limit: the wait ends only
  // with a frame or with the calling coroutine's cancellation, which gives
  // operation_aborted and no frame. Any executor.
  asio::awaitable<std::pair<error_code, frameNote>> wait(std::uint64_t after);
  // Forgets the stored frame and the changes noted (viewing started or
  // ended), and drops a frame offered and not yet published, the one being
  // worked on included; the numbering goes on, so a page never takes a
  // later frame for one it has. Never waits for a frame's decode.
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
  // Drops every waiting request's slot, and every wait for the offered
  // frames to settle; they wait until cancelled.
  void dropWaiters();

 private:
  using Frame = std::shared_ptr<const proto::Payload>;
  // A waiting frame request: a queue with room for one note.
  using slot = asio::experimental::concurrent_channel<void(error_code, frameNote)>;
  // A wait for the offered frames to be settled.
  using settledSlot = asio::experimental::concurrent_channel<void(error_code)>;
  void remove(const std::shared_ptr<slot>& s);
  // Notes the changes of `frame` and publishes it, unless the mailbox has
  // been cleared since `generation`.
  void publishFrame(Frame frame, std::uint64_t generation);
  // The job of `offer`: publishes the waiting frame until none waits.
  void work();

  // Held across a whole publish, before mu_: the finder's frames and the
  // numbers given go in the same order.
  Mutex publishMu_;
  platform::ChangeFinder finder_ GUARDED_BY(publishMu_);
  // The generation of the frames the finder holds: it starts afresh for a
  // frame of another.
  std::uint64_t finderGeneration_ GUARDED_BY(publishMu_) = 0;

  mutable Mutex mu_;
  Frame frame_ GUARDED_BY(mu_);
  // The changes of the last frames, oldest first, by number.
  std::deque<std::pair<std::uint64_t, platform::changeMap>> changes_ GUARDED_BY(mu_);
  std::uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<slot>> waiters_ GUARDED_BY(mu_);
  // Counts the clears: a frame taken before one is not published after it.
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  Frame offered_ GUARDED_BY(mu_);  // the frame waiting for the job
  bool working_ GUARDED_BY(mu_) = false;  // the job is queued or running
  std::vector<std::shared_ptr<settledSlot>> settledWaiters_ GUARDED_BY(mu_);
};

}  // namespace morvek::app
