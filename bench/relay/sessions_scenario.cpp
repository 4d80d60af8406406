// Many sessions: host-viewer pairs at a fixed frame rate; relay CPU and frame
// delivery latency.
#include "scenarios.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "proto/framing.hpp"
#include "proto/wire.hpp"

extern char** environ;

#include "client.hpp"
#include "proc_stats.hpp"
#include "relay_process.hpp"

namespace morvek::bench {

namespace {

// Shared by the host and viewer coroutines of all pairs, which run on the client's threads, so the
// counters are atomic. They count from the first frame on, and the scenario subtracts snapshots to
// get its window; recording gates the latency samples alone.
struct SessionState {
  std::atomic<bool> recording{false};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> skippedTicks{0};
  Samples latency;
  Failures failures;
};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A host at a fixed frame rate; the first 8 bytes of each frame carry the
// send time.
asio::awaitable<void> paceFrames(tcp::socket s, std::size_t frameBytes, Clock::duration period,
                                 Clock::duration phase, SessionState& st) {
  proto::Payload frame(frameBytes, 0x3C);
  asio::steady_timer timer(s.get_executor());
  auto next = Clock::now() + phase;
  for (;;) {
    // An absolute deadline keeps the time spent writing from adding to the period.
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Stamped after the wait and just before the write, so a late timer does not count as latency
    // but a slow write does.
    const std::int64_t t = nowNs();
    std::memcpy(frame.data(), &t, sizeof t);
    if (const auto ec = co_await proto::writeMsg(s, proto::kKindFrame, frame)) {
      st.failures.add("host: " + ec.message());
      co_return;
    }
    st.sent.fetch_add(1, std::memory_order_relaxed);
    next += period;
    // Ticks missed during a slow write are dropped and counted, not sent in a burst. With a 40 ms
    // period, a frame due at 100 ms and written by 190 ms moves next to 140, 180, then 220, which
    // counts two skipped ticks.
    while (next < Clock::now()) {
      next += period;
      st.skippedTicks.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Subtracting the host's stamp from the local clock works because both ends run in this process
// and read the same Clock. A read error ends the coroutine and is recorded as a failure.
asio::awaitable<void> timeFrames(tcp::socket s, SessionState& st) {
  proto::Message m;
  for (;;) {
    if (const auto ec = co_await proto::readMsg(s, m)) {
      st.failures.add("viewer: " + ec.message());
      co_return;
    }
    // The size check keeps the memcpy below from reading past a short payload.
    if (m.kind != proto::kKindFrame || m.payload.size() < 8) continue;
    std::int64_t t = 0;
    std::memcpy(&t, m.payload.data(), sizeof t);
    st.received.fetch_add(1, std::memory_order_relaxed);
    if (st.recording.load(std::memory_order_relaxed)) st.latency.add(std::chrono::nanoseconds(nowNs() - t));
  }
}

}  // namespace

void sessionsScenario(const Options& o) {
  const std::size_t frameBytes = static_cast<std::size_t>(o.sessionFrameKB) * 1024;
  const auto period = std::chrono::duration_cast<Clock::duration>(1s) / o.fps;
  std::printf("\n== Many sessions: %d host-viewer pairs, %d frames/s of %d KiB each ==\n", o.pairs,
              o.fps, o.sessionFrameKB);
  std::fflush(stdout);
  RelayProcess relay;
  std::string err;
  const unsigned short port = o.port ? o.port : freePort();
  if (!relay.startOrSay(o.exe, port)) return;
  SessionState st;
  // Points at a local, so it is set back to null before st goes away.
  g_failures = &st.failures;
  {
    // Declared after st and in an inner scope, so the client is destroyed while the state its
    // coroutines refer to still exists.
    Client client(o.clientThreads);
    const auto t0 = Clock::now();
    int ready = 0;
    for (int i = 0; i < o.pairs; ++i) {
      tcp::socket host(client.ioc), view(client.ioc);
      // Waiting on the future opens the pairs one at a time and keeps host and view alive while
      // openPair uses them by reference. An empty string means success.
      err = asio::co_spawn(client.ioc,
                           openPair(host, view, port, static_cast<unsigned>(i), hostID(300'000'000, i)),
                           asio::use_future)
                .get();
      if (!err.empty()) {
        st.failures.add(err);
        continue;
      }
      ++ready;
      asio::co_spawn(client.ioc, timeFrames(std::move(view), st), taskDone);
      // The phase spreads the first sends over one period: at 40 ms and 4 pairs, the hosts wait 0,
      // 10, 20 and 30 ms from their own start.
      asio::co_spawn(client.ioc,
                     paceFrames(std::move(host), frameBytes, period, period * i / o.pairs, st),
                     taskDone);
    }
    std::printf("  pairs set up             : %d of %d in %.1f s\n", ready, o.pairs, secondsSince(t0));
    std::fflush(stdout);

    sleepFor(o.sessionWarmup);
    // Snapshots taken after the warm-up, so setup traffic stays out of the rates.
    const auto sent0 = st.sent.load(), recv0 = st.received.load(), skip0 = st.skippedTicks.load();
    const CpuWindow cpu(relay.pid());
    st.recording = true;
    sleepFor(o.sessionSeconds);
    st.recording = false;
    const auto [secs, relayCpu, ownCpu, busy] = cpu.finish();
    // Needs the relay process still running, so it comes before relay.stop().
    const ProcStatus ps = readStatus(relay.pid());
    const auto sent = st.sent.load() - sent0, recv = st.received.load() - recv0;
    const auto skipped = st.skippedTicks.load() - skip0;
    client.shutdown();

    const auto lat = st.latency.summary();
    // The expected rate uses the requested pairs, not the ready ones, so failed pairs show up as a
    // shortfall. MiB/s counts payload bytes without framing.
    std::printf("  frames in %.0f s           : sent %.0f/s, delivered %.0f/s (expected %d/s), "
                "%.1f MiB/s delivered, %llu send ticks skipped\n",
                secs, sent / secs, recv / secs, o.pairs * o.fps,
                recv * static_cast<double>(frameBytes) / secs / (1024.0 * 1024.0),
                static_cast<unsigned long long>(skipped));
    std::printf("  relay CPU                : %.1f %% of one core (%ld threads, RSS %.1f MB)\n",
                relayCpu, ps.threads, mb(ps.rssKB));
    // The literal 00 after the core count makes it a percentage: 8 hardware threads print as 800
    // %.
    std::printf("  other CPU                : this tool %.1f %%, whole machine %.0f %% of %u00 %%\n",
                ownCpu, busy, std::thread::hardware_concurrency());
    std::printf("  delivery latency         : %zu frames, p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, "
                "p99.9 %.3f ms, max %.3f ms\n",
                lat.n, lat.p50 / 1000, lat.p90 / 1000, lat.p99 / 1000, lat.p999 / 1000,
                lat.max / 1000);
    st.failures.print("  ");
  }
  g_failures = nullptr;
  // Stopped before the flush, so that a message from stop about a forced kill is flushed too.
  relay.stop();
  std::fflush(stdout);
}

}  // namespace morvek::bench
