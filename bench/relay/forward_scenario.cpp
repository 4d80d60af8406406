// Forwarding: one host pushing frames as fast as it can to one viewer, next
// to a direct loopback stream and a plain read-and-write hop.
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

// Counters shared between the stream coroutines on the client's loop and the measuring thread,
// hence the atomics. The coroutines hold it by reference, so it must outlive them: each block
// below declares it before its Client, which is therefore destroyed first.
struct StreamState {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<int> ended{0};
  Failures failures;
};

// Writes kind-2 messages back to back, one write outstanding at a time.
asio::awaitable<void> pushFrames(tcp::socket s, const proto::Payload& frame, StreamState& st) {
  for (;;) {
    if (const auto ec = co_await proto::writeMsg(s, proto::kKindFrame, frame)) {
      st.failures.add("sender: " + ec.message());
      break;
    }
    // Counted once the write has completed, which means the kernel took the frame, not that the
    // receiver has it. Relaxed order is enough because no other data is published through the
    // counter.
    st.sent.fetch_add(1, std::memory_order_relaxed);
  }
  st.ended.fetch_add(1);
}

// Reads messages as fast as they come and counts the frames.
asio::awaitable<void> drainFrames(tcp::socket s, StreamState& st) {
  proto::Message m;
  for (;;) {
    if (const auto ec = co_await proto::readMsg(s, m)) {
      st.failures.add("receiver: " + ec.message());
      break;
    }
    if (m.kind != proto::kKindFrame) continue;
    st.frames.fetch_add(1, std::memory_order_relaxed);
    // Payload bytes only; the framing header is left out of the MiB/s figures.
    st.bytes.fetch_add(m.payload.size(), std::memory_order_relaxed);
  }
  st.ended.fetch_add(1);
}

// The smallest forwarder there is: read one message, write it on, repeat.
// No queue, no dropping; a yardstick for what a user-space hop costs here.
asio::awaitable<void> passOn(tcp::socket in, tcp::socket out, StreamState& st) {
  proto::Message m;
  for (;;) {
    if (co_await proto::readMsg(in, m)) break;
    // The next read waits for this write, so a slow receiver holds the sender back through TCP.
    // When either side fails the loop ends, and both sockets close with the coroutine, which ends
    // the streams next to it.
    if (co_await proto::writeMsg(out, m.kind, m.payload)) break;
  }
  st.ended.fetch_add(1);
}

struct Rate {
  double fps = 0, mibps = 0, sentFps = 0, relayCpu = -1, ownCpu = 0, busy = 0;
};

// Lets the streams run for the warm-up, then counts over the window.
Rate measureStream(StreamState& st, const Options& o, pid_t relayPid) {
  sleepFor(o.fwdWarmup);
  // The counters run from the start of the stream, so these snapshots are subtracted below to keep
  // the warm-up out of the rates.
  const auto f0 = st.frames.load(), b0 = st.bytes.load(), s0 = st.sent.load();
  const CpuWindow cpu(relayPid);
  sleepFor(o.fwdSeconds);
  const auto [secs, relayCpu, ownCpu, busy] = cpu.finish();
  Rate r;
  r.busy = busy;
  r.fps = (st.frames.load() - f0) / secs;
  // Divided by the duration finish() returned, not the one asked for. For example, 500 frames of
  // 256 KiB in one second are 131072000 bytes, or 125 MiB/s.
  r.mibps = (st.bytes.load() - b0) / secs / (1024.0 * 1024.0);
  r.sentFps = (st.sent.load() - s0) / secs;
  r.relayCpu = relayCpu;
  r.ownCpu = ownCpu;
  return r;
}

// Hands the error back as a value instead of throwing, so the caller's future yields it beside the
// dialing side's result.
asio::awaitable<error_code> acceptOne(tcp::acceptor& a, tcp::socket& s) {
  auto [ec] = co_await a.async_accept(s, asio::as_tuple(asio::use_awaitable));
  if (!ec) proto::setupTCP(s);
  co_return ec;
}

}  // namespace

// Runs three measurements in turn, each with a fresh StreamState and Client so that no count
// carries over. The later ones are reported relative to the earlier, so one that cannot be set up
// ends the scenario.
void forwardScenario(const Options& o) {
  const std::size_t frameBytes = static_cast<std::size_t>(o.fwdFrameKB) * 1024;
  std::printf("\n== Forwarding: one host -> one viewer, %d KiB frames, %.0f s window ==\n",
              o.fwdFrameKB, o.fwdSeconds);
  std::fflush(stdout);
  // pushFrames keeps a reference to this payload, so it lives outside the blocks and outlasts each
  // Client.
  const proto::Payload frame(frameBytes, 0xA5);

  // Direct loopback stream, no relay in between.
  Rate direct;
  {
    StreamState st;
    g_failures = &st.failures;
    Client client(o.clientThreads);
    // Port 0 lets the kernel pick a free port, which local_endpoint() then gives to the dialing
    // side.
    tcp::acceptor acc(client.ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket snd(client.ioc), rcv(client.ioc);
    auto accepted = asio::co_spawn(client.ioc, acceptOne(acc, rcv), asio::use_future);
    auto dialed = asio::co_spawn(client.ioc, dial(snd, acc.local_endpoint().port(), 0), asio::use_future);
    // Both coroutines are already started, so waiting for one cannot keep the other from running.
    const error_code e1 = dialed.get(), e2 = accepted.get();
    if (e1 || e2) {
      std::printf("  direct stream could not connect: %s\n", (e1 ? e1 : e2).message().c_str());
      return;
    }
    asio::co_spawn(client.ioc, drainFrames(std::move(rcv), st), taskDone);
    asio::co_spawn(client.ioc, pushFrames(std::move(snd), frame, st), taskDone);
    // There is no relay process here, hence pid 0; relayCpu is not printed for this run.
    direct = measureStream(st, o, 0);
    client.shutdown();
    st.failures.print("  direct: ");
    g_failures = nullptr;
  }
  std::printf("  direct loopback          : %8.0f frames/s, %8.1f MiB/s   (CPU: this tool %.0f %%, "
              "machine %.0f %%)\n",
              direct.fps, direct.mibps, direct.ownCpu, direct.busy);
  std::fflush(stdout);

  // The same stream through a plain read-and-write hop inside this tool.
  Rate hop;
  {
    StreamState st;
    g_failures = &st.failures;
    Client client(o.clientThreads);
    tcp::acceptor a1(client.ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::acceptor a2(client.ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Frames travel snd -> in -> out -> rcv: two TCP connections, with passOn joining the middle
    // pair.
    tcp::socket snd(client.ioc), in(client.ioc), out(client.ioc), rcv(client.ioc);
    auto acc1 = asio::co_spawn(client.ioc, acceptOne(a1, in), asio::use_future);
    auto dial1 = asio::co_spawn(client.ioc, dial(snd, a1.local_endpoint().port(), 0), asio::use_future);
    auto acc2 = asio::co_spawn(client.ioc, acceptOne(a2, rcv), asio::use_future);
    auto dial2 = asio::co_spawn(client.ioc, dial(out, a2.local_endpoint().port(), 1), asio::use_future);
    error_code ec;
    // Goes over pointers because futures cannot be copied. Every future is waited for even after a
    // failure, since the coroutines refer to the local sockets and acceptors; the first error in
    // this order is the one reported.
    for (auto* f : {&dial1, &acc1, &dial2, &acc2}) {
      if (const auto e = f->get(); e && !ec) ec = e;
    }
    if (ec) {
      std::printf("  plain hop could not connect: %s\n", ec.message().c_str());
      return;
    }
    asio::co_spawn(client.ioc, drainFrames(std::move(rcv), st), taskDone);
    asio::co_spawn(client.ioc, passOn(std::move(in), std::move(out), st), taskDone);
    asio::co_spawn(client.ioc, pushFrames(std::move(snd), frame, st), taskDone);
    hop = measureStream(st, o, 0);
    client.shutdown();
    st.failures.print("  plain hop: ");
    g_failures = nullptr;
  }
  std::printf("  plain read/write hop     : %8.0f frames/s, %8.1f MiB/s   (CPU: this tool %.0f %%, "
              "machine %.0f %%; %.0f %% of direct)\n",
              hop.fps, hop.mibps, hop.ownCpu, hop.busy,
              direct.mibps > 0 ? hop.mibps / direct.mibps * 100 : 0);
  std::fflush(stdout);

  RelayProcess relay;
  std::string err;
  const unsigned short port = o.port ? o.port : freePort();
  if (!relay.startOrSay(o.exe, port)) return;
  Rate via;
  {
    StreamState st;
    g_failures = &st.failures;
    Client client(o.clientThreads);
    tcp::socket host(client.ioc), view(client.ioc);
    // openPair reports through its string: empty means the pair is ready for frames.
    err = asio::co_spawn(client.ioc, openPair(host, view, port, 0, "200000000"), asio::use_future).get();
    if (!err.empty()) {
      std::printf("  host-viewer pair could not be set up: %s\n", err.c_str());
      return;
    }
    asio::co_spawn(client.ioc, drainFrames(std::move(view), st), taskDone);
    asio::co_spawn(client.ioc, pushFrames(std::move(host), frame, st), taskDone);
    via = measureStream(st, o, relay.pid());
    client.shutdown();
    st.failures.print("  relay: ");
    g_failures = nullptr;
  }
  // Stopped only after the client is shut down and its failures are printed, so connections ended
  // by the relay's exit are not listed as stream errors.
  relay.stop();

  std::printf("  through the relay        : %8.0f frames/s, %8.1f MiB/s   (CPU: relay %.0f %%, "
              "this tool %.0f %%, machine %.0f %%)\n",
              via.fps, via.mibps, via.relayCpu, via.ownCpu, via.busy);
  // Compares frames the host wrote with frames the viewer read in the same window: 2000/s written
  // and 1500/s read prints 75 %.
  std::printf("  host wrote               : %8.0f frames/s; the relay passed on %.0f %% of them\n",
              via.sentFps, via.sentFps > 0 ? via.fps / via.sentFps * 100 : 0);
  // A direct rate of zero gives ratio 0, which misses the target, instead of a division by zero.
  // The verdict uses the unrounded value: 0.699 prints as 70 % and still misses.
  const double ratio = direct.mibps > 0 ? via.mibps / direct.mibps : 0;
  std::printf("  relay / direct           : %.0f %%   (relay / plain hop: %.0f %%)\n", ratio * 100,
              hop.mibps > 0 ? via.mibps / hop.mibps * 100 : 0);
  std::printf("  target: at least 70 %% of the direct stream : %s\n", verdict(ratio >= 0.70));
  std::fflush(stdout);
}

}  // namespace morvek::bench
