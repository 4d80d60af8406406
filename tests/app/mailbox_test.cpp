// The frame mailbox: numbering, skipping, shared notes, cancellation, and many
// waiters against a fast publisher.
#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "support/test_picture.hpp"

namespace morvek::app {
namespace {

using namespace std::chrono_literals;
using Wait = std::pair<error_code, frameNote>;

std::string frameText(std::uint64_t n) { return "frame-" + std::to_string(n); }

void publish(App& a, const std::string& text) { a.frames().publish(proto::bytes(text)); }

std::string textOf(const frameNote& n) {
  return n.jpeg ? std::string(n.jpeg->begin(), n.jpeg->end()) : std::string("<null>");
}

std::size_t waiters(App& a) { return a.frames().waiting(); }

// Waits (bounded) until at least `n` requests are registered.
bool waitersReach(App& a, std::size_t n) {
  for (int i = 0; i < 5000; ++i) {
    if (waiters(a) >= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::future<Wait> startWait(App& a, std::uint64_t after) {
  return asio::co_spawn(a.executor(), a.frames().wait(after), asio::use_future);
}

// The numbering and skipping cases. Each starts from `published` frames
// ("frame-1" ...); `emptied` clears the slot afterwards as the start of a
// viewing does; `zeroLast` makes the last published frame a zero-length one.
TEST(Mailbox, NumberingAndSkipping) {
  struct Case {
    const char* what;
    int published;
    bool emptied;
    bool zeroLast;
    std::uint64_t after;
    bool atOnce;        // returns without a new frame
    std::uint64_t seq;  // the number returned
  };
  const Case cases[] = {
      {"the first frame is number 1", 1, false, false, 0, true, 1},
      {"after 0 with a stored frame: the stored one", 4, false, false, 0, true, 4},
      {"after = seq waits for seq+1", 4, false, false, 4, false, 5},
      {"after 3 with seq 10: frame 10, not 4", 10, false, false, 3, true, 10},
      {"after above seq waits for the next", 10, false, false, 50, false, 11},
      {"nothing published yet waits for number 1", 0, false, false, 0, false, 1},
      {"emptied slot: after 0 waits for the next partner's first", 10, true, false, 0, false, 11},
      {"a stored zero-length frame is never returned at once", 3, false, true, 0, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    App a;
    for (int i = 1; i <= c.published; ++i) {
      publish(a, (c.zeroLast && i == c.published) ? std::string() : frameText(i));
    }
    if (c.emptied) a.frames().clear();
    auto f = startWait(a, c.after);
    if (!c.atOnce) {
      ASSERT_TRUE(waitersReach(a, 1));
      EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
      publish(a, frameText(c.published + 1));
    }
    const auto [ec, note] = f.get();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(note.seq, c.seq);
    EXPECT_EQ(textOf(note), frameText(c.seq));
    EXPECT_EQ(waiters(a), 0u);
    EXPECT_EQ(a.frames().newest().seq, c.published + (c.atOnce ? 0u : 1u));
  }
}

// Which blocks changed between a frame a page holds and the newest: only
// across an unbroken run of recent frames, and summed over them.
TEST(Mailbox, ChangesSinceARecentFrame) {
  using test::blockPicture;
  const auto ground = blockPicture(256, 128, {});
  const auto left = blockPicture(256, 128, {{16, 16, 16, 16}});
  const auto both = blockPicture(256, 128, {{16, 16, 16, 16}, {208, 96, 16, 16}});
  App a;
  for (const auto* frame : {&ground, &left, &both, &both}) a.frames().publish(*frame);
  // Blocks are 16x16 in these 4:2:0 frames, 16 across.
  const auto changedBlocks = [&](std::uint64_t after, std::uint64_t seq) {
    std::vector<int> blocks;
    if (const auto m = a.frames().changesSince(after, seq)) {
      for (std::size_t i = 0; i < m->changed.size(); ++i) {
        if (m->changed[i]) blocks.push_back(static_cast<int>(i));
      }
    } else {
      blocks.push_back(-1);  // none to give
    }
    return blocks;
  };
  const std::vector<int> none{-1};
  EXPECT_EQ(changedBlocks(1, 2), (std::vector<int>{17}));
  EXPECT_EQ(changedBlocks(2, 3), (std::vector<int>{6 * 16 + 13}));
  EXPECT_EQ(changedBlocks(1, 4), (std::vector<int>{17, 6 * 16 + 13}));
  EXPECT_EQ(changedBlocks(3, 4), std::vector<int>{});  // the same picture again
  EXPECT_EQ(changedBlocks(0, 4), none);  // the page holds nothing
  EXPECT_EQ(changedBlocks(4, 4), none);
  EXPECT_EQ(changedBlocks(5, 4), none);
  EXPECT_EQ(changedBlocks(2, 9), none);  // not published yet

  // A frame that is not a picture breaks the run, and so does the frame
  // after it, which has nothing to be compared with.
  a.frames().publish(proto::bytes("not a picture"));  // 5
  a.frames().publish(left);                           // 6
  a.frames().publish(both);                           // 7
  EXPECT_EQ(changedBlocks(4, 7), none);
  EXPECT_EQ(changedBlocks(5, 7), none);
  EXPECT_EQ(changedBlocks(6, 7), (std::vector<int>{6 * 16 + 13}));

  // Viewing starts again: nothing is compared across it.
  a.frames().clear();
  a.frames().publish(ground);  // 8
  a.frames().publish(left);    // 9
  EXPECT_EQ(changedBlocks(7, 9), none);
  EXPECT_EQ(changedBlocks(8, 9), (std::vector<int>{17}));

  // Only the last few frames are kept.
  for (std::size_t i = 0; i < FrameMailbox::kChangesKept; ++i) a.frames().publish(left);
  const std::uint64_t newest = a.frames().newest().seq;
  EXPECT_EQ(changedBlocks(newest - FrameMailbox::kChangesKept - 1, newest), none);
  EXPECT_EQ(changedBlocks(newest - FrameMailbox::kChangesKept, newest), std::vector<int>{});
}

// The viewer's frames are offered: published by a job on the executor given
// (here one that runs only when the test says), never on the offering
// thread; one job at a time, and a frame offered while another waits takes
// its place. settled() is done once the job has run out of frames; a clear
// drops what waits.
TEST(Mailbox, OfferedFramesArePublishedByAJobNewestFirst) {
  App a;
  asio::io_context decoder;
  const auto offer = [&](const std::string& text) {
    a.frames().offer(proto::bytes(text), decoder.get_executor());
  };
  const auto runJobs = [&] {
    decoder.restart();
    return decoder.run();
  };
  auto w = startWait(a, 0);
  ASSERT_TRUE(waitersReach(a, 1));
  for (std::uint64_t n = 1; n <= 3; ++n) offer(frameText(n));
  EXPECT_EQ(a.frames().newest().seq, 0u);  // nothing published by the offers
  EXPECT_EQ(w.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(runJobs(), 1u);  // one job for the three
  const auto [ec, note] = w.get();
  EXPECT_FALSE(ec);
  EXPECT_EQ(note.seq, 1u);
  EXPECT_EQ(textOf(note), frameText(3));  // frames 1 and 2 were never published

  // Waiting for the offered frames to settle.
  EXPECT_EQ(asio::co_spawn(a.executor(), a.frames().settled(), asio::use_future).wait_for(5s),
            std::future_status::ready);  // nothing offered
  offer(frameText(4));
  auto settled = asio::co_spawn(a.executor(), a.frames().settled(), asio::use_future);
  EXPECT_EQ(settled.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(runJobs(), 1u);
  EXPECT_EQ(settled.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(a.frames().newest().seq, 2u);
  EXPECT_EQ(textOf(a.frames().newest()), frameText(4));

  // A clear drops the frame that waits; the job finds nothing to publish,
  // and the next offer starts a job of its own.
  offer(frameText(5));
  a.frames().clear();
  EXPECT_EQ(runJobs(), 1u);
  EXPECT_FALSE(a.frames().newest().jpeg);
  EXPECT_EQ(a.frames().newest().seq, 2u);
  offer(frameText(6));
  EXPECT_EQ(runJobs(), 1u);
  EXPECT_EQ(a.frames().newest().seq, 3u);
  EXPECT_EQ(textOf(a.frames().newest()), frameText(6));
}

// Offered frames are compared as published ones are: a page that holds the
// frame before gets the changed blocks.
TEST(Mailbox, OfferedFramesNoteTheirChanges) {
  using test::blockPicture;
  const auto ground = blockPicture(256, 128, {});
  const auto left = blockPicture(256, 128, {{16, 16, 16, 16}});
  App a;
  asio::io_context decoder;
  for (const auto* frame : {&ground, &left}) {
    a.frames().offer(*frame, decoder.get_executor());
    decoder.restart();
    decoder.run();
  }
  const auto m = a.frames().changesSince(1, 2);
  ASSERT_TRUE(m);
  std::vector<int> blocks;
  for (std::size_t i = 0; i < m->changed.size(); ++i) {
    if (m->changed[i]) blocks.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(blocks, std::vector<int>{17});
}

TEST(Mailbox, TwoWaitersShareOneNoteAndTheSlotsBytes) {
  App a;
  publish(a, frameText(1));
  auto w1 = startWait(a, 1);
  auto w2 = startWait(a, 1);
  ASSERT_TRUE(waitersReach(a, 2));
  const std::string frame = frameText(2);
  publish(a, frame);
  const auto [e1, n1] = w1.get();
  const auto [e2, n2] = w2.get();
  EXPECT_FALSE(e1);
  EXPECT_FALSE(e2);
  EXPECT_EQ(n1.seq, 2u);
  EXPECT_EQ(n2.seq, 2u);
  // One private copy, shared by both notes and the slot.
  EXPECT_EQ(n1.jpeg, n2.jpeg);
  EXPECT_EQ(a.frames().newest().jpeg, n1.jpeg);
  EXPECT_NE(static_cast<const void*>(n1.jpeg->data()), static_cast<const void*>(frame.data()));
  EXPECT_EQ(textOf(n1), frame);
}

TEST(Mailbox, ZeroLengthFrameReachesAWaiterAsAnEmptyNote) {
  App a;
  auto w = startWait(a, 0);
  ASSERT_TRUE(waitersReach(a, 1));
  publish(a, std::string());
  const auto [ec, note] = w.get();
  EXPECT_FALSE(ec);
  EXPECT_EQ(note.seq, 1u);
  ASSERT_TRUE(note.jpeg);
  EXPECT_TRUE(note.jpeg->empty());
}

TEST(Mailbox, CancelledWaitReturnsTheErrorAndLeavesNoWaiter) {
  App a;
  publish(a, frameText(1));
  auto strand = asio::make_strand(a.executor());
  asio::cancellation_signal cancel;
  auto f = asio::co_spawn(strand, a.frames().wait(1),
                          asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(waitersReach(a, 1));
  // Emitted where the wait runs.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  const auto [ec, note] = f.get();
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_EQ(note.seq, 0u);
  EXPECT_FALSE(note.jpeg);
  EXPECT_EQ(waiters(a), 0u);
  // Later frames go nowhere and change nothing else.
  publish(a, frameText(2));
  EXPECT_EQ(waiters(a), 0u);
  EXPECT_EQ(a.frames().newest().seq, 2u);
}

// Many readers and a publisher that never waits for them: every reader sees
// frames in increasing order, each with the bytes published under its
// number, and all end on the last one; readers that give up on a short timer
// leave nothing behind. Run under TSan in the sanitizer preset.
TEST(Mailbox, ManyWaitersAndAFastPublisher) {
  using namespace asio::experimental::awaitable_operators;
  constexpr std::uint64_t kFrames = 10000;
  constexpr int kReaders = 48;
  constexpr int kQuitters = 16;
  App a;
  std::atomic<int> faults{0};
  std::atomic<int> cancelled{0};

  auto reader = [&](bool quitter) -> asio::awaitable<std::uint64_t> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    std::uint64_t after = 0;
    std::uint64_t seen = 0;
    while (after < kFrames) {
      Wait got;
      if (quitter) {
        // Gives up after a moment now and then: the wait is cancelled.
        timer.expires_after(std::chrono::microseconds(50 + (seen % 7) * 40));
        auto raced = co_await (a.frames().wait(after) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (raced.index() == 1) {
          cancelled.fetch_add(1);
          continue;
        }
        got = std::get<0>(std::move(raced));
      } else {
        got = co_await a.frames().wait(after);
      }
      const auto& [ec, note] = got;
      if (ec || !note.jpeg || note.seq <= after || textOf(note) != frameText(note.seq)) {
        faults.fetch_add(1);
        co_return seen;
      }
      after = note.seq;
      ++seen;
    }
    co_return seen;
  };

  std::vector<std::future<std::uint64_t>> done;
  std::vector<std::uint64_t> seen;
  for (int i = 0; i < kReaders + kQuitters; ++i) {
    done.push_back(asio::co_spawn(asio::make_strand(a.executor()), reader(i >= kReaders),
                                  asio::use_future));
  }
  // The publisher starts once the steady readers wait.
  ASSERT_TRUE(waitersReach(a, kReaders));
  std::thread publisher([&] {
    for (std::uint64_t n = 1; n <= kFrames; ++n) {
      publish(a, frameText(n));
      if (n % 64 == 0) std::this_thread::yield();
      // Now and then a pause long enough for the quitters' timers to fire
      // where timers keep whole milliseconds (Windows): without it every wait
      // there ends with a frame first and none is ever given up.
      if (n % 2000 == 0) std::this_thread::sleep_for(20ms);
    }
  });
  publisher.join();
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    seen.push_back(f.get());
  }
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(waiters(a), 0u);
  EXPECT_EQ(a.frames().newest().seq, kFrames);
  EXPECT_GT(cancelled.load(), 0);
  std::uint64_t most = 0;
  for (auto n : seen) most = std::max(most, n);
  EXPECT_GT(most, 1u);  // the readers really waited on the publisher
  std::printf("(frames seen by the busiest reader: %llu; waits given up: %d)\n",
              static_cast<unsigned long long>(most), cancelled.load());
}

}  // namespace
}  // namespace morvek::app
