// Memory under attack: stalled connections announcing huge first messages,
// registered hosts pushing 8 MiB frames to viewers that read slowly, and
// ordinary sessions beside them. The relay's RSS against its memory budget,
// and what the ordinary sessions still get.
#include "scenarios.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "client.hpp"
#include "proc_stats.hpp"
#include "relay_process.hpp"

namespace morvek::bench {

namespace {

// Both ends of an ordinary pair run in this process, so timeFrames can subtract a value that
// paceFrames wrote without matching any clocks.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Shared by the coroutines on the client's threads and by the scenario's own thread, hence the
// atomics. The coroutines hold plain references or pointers to it, so it has to outlive the Client
// that runs them.
struct AttackState {
  // The frame counts and latencies are taken only while `recording` is set; `stop` ends the loops
  // and keeps read errors during the shutdown out of the failures.
  std::atomic<bool> recording{false}, stop{false};
  std::atomic<std::uint64_t> sent{0}, received{0};
  std::atomic<long> stalledOpen{0}, stalledClosed{0};
  std::atomic<std::uint64_t> bigFrames{0}, bigBytesRead{0};
  Samples latency;
  Failures failures;
};

// A connection that announces `announced` bytes as its first message, sends
// `sends` of them, and then sits still until the relay closes it.
asio::awaitable<void> stall(unsigned short port, unsigned idx, std::uint8_t kind, std::uint32_t announced,
                            std::size_t sends, std::shared_ptr<const proto::Payload> bytes,
                            AttackState& st) {
  tcp::socket s(co_await asio::this_coro::executor);
  if (const auto ec = co_await dial(s, port, idx)) {
    st.failures.add("stalled connect: " + ec.message());
    co_return;
  }
  ++st.stalledOpen;
  const auto header = proto::encodeHeader(kind, announced);
  // Header and partial body go out as one gathered write. The buffers only point at `header` and
  // `bytes`, which live in the coroutine frame until the write has finished.
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(header), asio::buffer(bytes->data(), sends)};
  // The result is dropped: if the relay closes during the write, the read below ends too and the
  // connection is still counted.
  co_await asio::async_write(s, bufs, asio::as_tuple(asio::use_awaitable));
  std::array<std::uint8_t, 16> sink{};
  // Nothing more is sent from here on, so this waits until the relay closes the connection or
  // sends something.
  co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
  // A coroutine still suspended in the read when the event loop stops never gets here, so its
  // connection stays in stalledOpen and is reported as still open.
  --st.stalledOpen;
  ++st.stalledClosed;
}

// A host pushing large frames as fast as the relay takes them.
asio::awaitable<void> pushBig(tcp::socket s, std::shared_ptr<const proto::Payload> frame, AttackState* st) {
  // All pushing hosts send the same buffer; the shared_ptr parameter keeps it alive for as long as
  // this coroutine exists.
  const std::span<const std::uint8_t> bytes(frame->data(), frame->size());
  for (;;) {
    if (st->stop.load()) co_return;
    // Each write is awaited before the next starts, so the relay's reading speed sets the pace. A
    // write error just ends the host and is not recorded as a failure.
    const error_code ec = co_await proto::writeMsg(s, proto::kKindFrame, bytes);
    if (ec) co_return;
  }
}

// A viewer that reads about `bytesPerSecond`, in 64 KiB pieces.
asio::awaitable<void> readSlowly(tcp::socket s, double bytesPerSecond, AttackState& st) {
  std::vector<std::uint8_t> buf(64 * 1024);
  asio::steady_timer pause(s.get_executor());
  // The pause that gives the wanted rate: 65,536 bytes at 1e6 bytes/s is about 65.5 ms. A short
  // read is followed by the same full pause, so the rate is a ceiling.
  const auto per = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(buf.size()) / bytesPerSecond));
  while (!st.stop) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    st.bigBytesRead += n;
    pause.expires_after(per);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Sends one frame per `period`, starting after `phase`. `frameBytes` must be at least 8, because
// the send time is written over the start of the frame.
asio::awaitable<void> paceFrames(tcp::socket s, std::size_t frameBytes, Clock::duration period,
                                 Clock::duration phase, AttackState& st) {
  proto::Payload frame(frameBytes, 0x3C);
  asio::steady_timer timer(s.get_executor());
  auto next = Clock::now() + phase;
  while (!st.stop) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Taken before the write, so time spent blocked on a relay that is slow to read counts as
    // latency.
    const std::int64_t t = nowNs();
    std::memcpy(frame.data(), &t, sizeof t);
    if (const auto ec = co_await proto::writeMsg(s, proto::kKindFrame, frame)) {
      st.failures.add("ordinary host: " + ec.message());
      co_return;
    }
    if (st.recording) ++st.sent;
    // The next deadline follows from the schedule and not from the end of the write. After a slow
    // write the overdue timers expire at once and the host catches up, so the offered load stays
    // at its rate.
    next += period;
  }
}

asio::awaitable<void> timeFrames(tcp::socket s, AttackState& st) {
  proto::Message m;
  for (;;) {
    if (const auto ec = co_await proto::readMsg(s, m)) {
      if (!st.stop) st.failures.add("ordinary viewer: " + ec.message());
      co_return;
    }
    // Control records and payloads too short to hold the send time are passed over.
    if (m.kind != proto::kKindFrame || m.payload.size() < 8) continue;
    std::int64_t t = 0;
    std::memcpy(&t, m.payload.data(), sizeof t);
    if (st.recording) {
      ++st.received;
      st.latency.add(std::chrono::nanoseconds(nowNs() - t));
    }
  }
}

}  // namespace

// Starts a relay, builds the three kinds of load in turn, lets them settle, measures for
// attackSeconds and prints the figures while the relay is still up.
void attackScenario(const Options& o) {
  // Used only for the verdict below. The relay is started with just its executable and port, so
  // this number has to be kept in step by hand.
  constexpr std::size_t kBudgetMB = 256;
  const std::size_t bigBytes = proto::kMaxPayload;
  const std::size_t ordinaryBytes = 80 * 1000;
  std::printf("\n== Memory under attack: %d stalled first messages, %d hosts pushing 8 MiB frames to slow "
              "viewers, %d ordinary sessions at 10 frames/s of 80 KB ==\n",
              o.attackStalled, o.attackBigHosts, o.attackSessions);
  std::fflush(stdout);
  RelayProcess relay;
  std::string err;
  const unsigned short port = o.port ? o.port : freePort();
  if (!relay.startOrSay(o.exe, port)) return;
  const long rss0 = readStatus(relay.pid()).rssKB;
  AttackState st;
  // Set before the Client starts its threads, because taskDone reads this plain pointer from them.
  g_failures = &st.failures;
  {
    // Declared after `st` and inside its own block, so the event loop and the coroutines suspended
    // on it are destroyed while `st` still exists.
    Client client(o.clientThreads);
    auto big = std::make_shared<const proto::Payload>(bigBytes, 0x5A);
    unsigned idx = 0;

    // Ordinary sessions first, so their set-up is not what is measured.
    int ordinary = 0;
    for (int i = 0; i < o.attackSessions; ++i, ++idx) {
      tcp::socket h(client.ioc), v(client.ioc);
      // Waiting on the future keeps the references to `h` and `v` valid during the set-up and
      // opens the pairs one at a time. The two loops use different ID bases so that their hosts do
      // not collide.
      err = asio::co_spawn(client.ioc, openPair(h, v, port, idx, hostID(400'000'000, i)), asio::use_future).get();
      if (!err.empty()) {
        st.failures.add(err);
        continue;
      }
      ++ordinary;
      asio::co_spawn(client.ioc, timeFrames(std::move(v), st), taskDone);
      // The phase spreads the sessions over one period: with 20 sessions they start 5 ms apart, so
      // their frames do not arrive in one burst.
      asio::co_spawn(client.ioc,
                     paceFrames(std::move(h), ordinaryBytes, 100ms, 100ms * i / o.attackSessions, st), taskDone);
    }
    // Registered hosts with large frames and viewers at about 1 MB/s.
    int bigPairs = 0;
    for (int i = 0; i < o.attackBigHosts; ++i, ++idx) {
      tcp::socket h(client.ioc), v(client.ioc);
      err = asio::co_spawn(client.ioc, openPair(h, v, port, idx, hostID(410'000'000, i)), asio::use_future).get();
      if (!err.empty()) {
        st.failures.add(err);
        continue;
      }
      ++bigPairs;
      // A small kernel buffer leaves the backlog with the relay instead of absorbing it on the
      // viewer's side.
      v.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
      asio::co_spawn(client.ioc, readSlowly(std::move(v), 1e6, st), taskDone);
      asio::co_spawn(client.ioc, pushBig(std::move(h), big, &st), taskDone);
    }
    // Stalled first messages: half announce 8 MiB (kind 1 or 2) and send most
    // of it, half announce the largest record the relay takes and send most
    // of that.
    for (int i = 0; i < o.attackStalled; ++i, ++idx) {
      // The pattern repeats every four connections: 0 announces 8 MiB as a frame, 2 announces 8
      // MiB as JSON, 1 and 3 announce 64 KiB as JSON.
      const bool huge = i % 2 == 0;
      const std::uint8_t kind = (huge && i % 4 == 0) ? proto::kKindFrame : proto::kKindJSON;
      const std::uint32_t announced = huge ? static_cast<std::uint32_t>(bigBytes) : 64 * 1024;
      // Always 4 KiB short of what is announced, so the message never completes, and never more
      // than `big` holds.
      const std::size_t sends = huge ? bigBytes - 4096 : 60 * 1024;
      asio::co_spawn(client.ioc, stall(port, idx, kind, announced, sends, big, st), taskDone);
    }
    std::printf("  set up                   : %d ordinary and %d large-frame pairs, %d stalled connections\n",
                ordinary, bigPairs, o.attackStalled);
    std::fflush(stdout);

    // The stalled connections were only launched above; this gives them time to connect and send
    // before the window opens.
    sleepFor(2);
    const CpuWindow cpu(relay.pid());
    st.recording = true;
    long peakKB = 0;
    const auto until = Clock::now() + std::chrono::duration<double>(o.attackSeconds);
    const auto bigRead0 = st.bigBytesRead.load();
    while (Clock::now() < until) {
      peakKB = std::max(peakKB, readStatus(relay.pid()).rssKB);
      sleepFor(0.1);
    }
    st.recording = false;
    const auto figures = cpu.finish();
    // Read before `stop` is set, while the load is still on the relay.
    const ProcStatus ps = readStatus(relay.pid());
    const double bigMBs = (st.bigBytesRead - bigRead0) / figures.seconds / 1e6;
    // Order matters: with `stop` set first, errors caused by the shutdown are not recorded. Once
    // shutdown has joined the threads, nothing changes the state while it is printed.
    st.stop = true;
    client.shutdown();

    const auto lat = st.latency.summary();
    // The budget is in MiB and the report in decimal MB: 256 MiB is 268.4 MB, so the verdict
    // allows a peak below 332.4 MB.
    const double budgetMB = static_cast<double>(kBudgetMB << 20) / 1e6;
    const double share = st.sent ? 100.0 * st.received / st.sent : 0;
    std::printf("  relay RSS                : %.1f MB at start, peak %.1f MB in %.0f s (budget %.1f MB + 64 MB "
                "allowed: %s), %ld threads\n",
                mb(rss0), mb(peakKB), figures.seconds, budgetMB, verdict(mb(peakKB) < budgetMB + 64), ps.threads);
    std::printf("  stalled connections      : %ld closed by the relay, %ld still open at the end\n",
                st.stalledClosed.load(), st.stalledOpen.load());
    std::printf("  large frames             : slow viewers read %.1f MB/s in all\n", bigMBs);
    std::printf("  ordinary sessions        : %llu of %llu frames delivered (%.2f %%, target 99 %%: %s)\n",
                static_cast<unsigned long long>(st.received.load()),
                static_cast<unsigned long long>(st.sent.load()), share, verdict(share >= 99));
    std::printf("  ordinary latency         : p50 %.3f ms, p99 %.3f ms (target 50 ms: %s), max %.3f ms\n",
                lat.p50 / 1000, lat.p99 / 1000, verdict(lat.p99 / 1000 < 50), lat.max / 1000);
    std::printf("  relay CPU                : %.1f %% of one core; this tool %.1f %%\n", figures.relayCpu,
                figures.ownCpu);
    std::printf("  relay still running     : %s\n", kill(relay.pid(), 0) == 0 ? "yes" : "NO");
    st.failures.print("  ");
  }
  g_failures = nullptr;
  relay.stop();
  std::fflush(stdout);
}

}  // namespace morvek::bench
