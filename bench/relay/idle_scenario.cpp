// Idle scale: many registered hosts that ping every 5 s; the relay's memory
// and thread count, and ping->pong latency.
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

// Shared by the main thread, which runs the set-up and the window, and by the host coroutines on
// the client's threads; hence the atomics. runIdle declares it before the client, so it is
// destroyed after it.
struct IdleState {
  std::atomic<int> registered{0};
  // Hosts whose registration returned an error text. Together with `registered` it tells launch
  // when every started host is settled.
  std::atomic<int> failed{0};
  // Registrations under way: launch raises it before it spawns a host, idleHost lowers it when the
  // answer is in.
  std::atomic<int> inflight{0};
  // On during the measuring window only. Hosts ping all the time and look at this when a pong
  // arrives, so a ping sent just before the window but answered inside it counts.
  std::atomic<bool> recording{false};
  std::atomic<long> pings{0};       // answered inside the window
  std::atomic<long> pingErrors{0};  // connections lost while pinging
  Samples latency;
  Failures failures;
};

// One host for its whole life: register, then ping on a fixed schedule until the connection fails.
// `i` selects the source address, the ID and the phase of the pings. The caller must already have
// raised `inflight` for it.
asio::awaitable<void> idleHost(IdleState& st, unsigned short port, int i, int total) {
  tcp::socket s(co_await asio::this_coro::executor);
  const std::string err = co_await registerHost(s, port, static_cast<unsigned>(i), hostID(100'000'000, i));
  // Given back before the error check, so that failed hosts free their slot too; otherwise 128
  // failures would block launch until its deadline.
  st.inflight.fetch_sub(1);
  if (!err.empty()) {
    st.failed.fetch_add(1);
    st.failures.add(err);
    co_return;
  }
  st.registered.fetch_add(1);

  // Pings are spread evenly over the period across all hosts.
  asio::steady_timer timer(s.get_executor());
  auto next = Clock::now() + kPingPeriod * i / total;
  proto::Message m;
  for (;;) {
    timer.expires_at(next);
    // as_tuple hands back the error as a value instead of throwing it. A due time already past
    // completes at once.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto t0 = Clock::now();
    // A true result is an error; every break out of this loop ends at the pingErrors count below.
    if (co_await sendWire(s, record("ping"))) break;
    bool pong = false;
    // Anything that is not a pong is read and passed over. A read error leaves only this inner
    // loop, with `pong` still false, which the check after it turns into the end of the host.
    while (!pong) {
      if (co_await proto::readMsg(s, m)) break;
      if (m.kind != proto::kKindJSON) continue;
      const auto w = proto::decodeWire(m.payload);
      pong = w && w->T == "pong";
    }
    if (!pong) break;
    if (st.recording.load(std::memory_order_relaxed)) {
      st.latency.add(Clock::now() - t0);
      st.pings.fetch_add(1, std::memory_order_relaxed);
    }
    // Counted from the planned time, not from the pong, so that latency does not shift the
    // schedule. Periods missed meanwhile are dropped: with 5 s, a ping due at 0 and answered at 12
    // is followed by one at 15. A host thus has one ping outstanding at most.
    next += kPingPeriod;
    while (next < Clock::now()) next += kPingPeriod;
  }
  st.pingErrors.fetch_add(1);
}

// Why `hosts` connections cannot be held here, or empty if they can.
std::string descriptorShortage(int hosts, long relayLimit) {
  // One descriptor per host and 64 to spare: 10,000 hosts need 10,064.
  const long need = hosts + 64L;
  const long own = ownFileLimit();
  std::string why;
  // A negative limit counts as unknown and raises no objection; the same holds for this tool's own
  // limit.
  if (relayLimit >= 0 && relayLimit < need)
    why = "the relay may hold only " + std::to_string(relayLimit) +
          " open files (its soft limit, already raised to the hard limit) and needs one per "
          "connection, about " + std::to_string(need);
  if (own >= 0 && own < need) {
    if (!why.empty()) why += "; ";
    why += "this tool may hold only " + std::to_string(own) + " open files and needs as many again";
  }
  return why;
}

// What one idle-scale run measured.
struct IdleResult {
  // Set only if every host registered and at least one pong fell inside the window; idleScenario
  // compares two runs only when both have it.
  bool ran = false;
  // Microseconds; the printing code divides by 1000 for milliseconds.
  double p50us = 0, p99us = 0;
  double perHostKB = 0;
};

// Runs one idle-scale size against a fresh relay, or against the echo
// server (the floor) when `floor` is set.
IdleResult runIdle(const Options& o, int n, bool withCheckpoint, long& relayFileLimit, bool floor) {
  std::printf("\n== Idle scale%s: %d hosts, ping every %lld s ==\n", floor ? " floor (echo server)" : "",
              n, static_cast<long long>(kPingPeriod.count()));
  std::fflush(stdout);
  IdleResult res;
  RelayProcess relay;
  std::string err;
  const unsigned short port = o.port ? o.port : freePort();
  // The relay's per-address limits stay on, so the figures include their
  // records: the hosts come from 250 addresses, 60 each at 15,000, under the
  // default cap of 64 hosts per address.
  if (!(floor ? relay.startEcho(port, err) : relay.start(o.exe, port, err, {}))) {
    std::printf("  could not start the %s: %s\n", floor ? "echo server" : "relay", err.c_str());
    return res;
  }
  sleepFor(0.3);
  // Handed back through the reference, so that idleScenario can judge the bigger size without
  // starting another relay.
  relayFileLimit = openFileLimit(relay.pid());
  if (const auto why = descriptorShortage(n, relayFileLimit); !why.empty()) {
    std::printf("  not run: %s\n", why.c_str());
    return res;
  }

  // The baseline that is subtracted later to get the memory per host, so it must be read before
  // any host connects.
  const ProcStatus before = readStatus(relay.pid());
  std::printf("  relay before hosts       : RSS %7.1f MB, %ld threads\n", mb(before.rssKB),
              before.threads);
  std::fflush(stdout);

  IdleState st;
  // Points into this function's `st`, so it has to be cleared again before returning; the early
  // returns above come before it is set.
  g_failures = &st.failures;
  Client client(o.clientThreads);
  const auto setupStart = Clock::now();
  // One deadline for all of the set-up: both launch calls and the pause at the checkpoint share
  // it.
  const auto setupDeadline = setupStart + 150s;
  bool setupOK = true;
  ProcStatus atCheckpoint;

  // Starts hosts [from, to), at most 128 handshakes at a time, and waits until
  // every one has registered or failed.
  auto launch = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      while (st.inflight.load() >= 128) {
        if (Clock::now() > setupDeadline) return false;
        std::this_thread::sleep_for(200us);
      }
      // Raised here and not in the coroutine, which may start later; otherwise the loop could
      // spawn far more than 128 before the count moved.
      st.inflight.fetch_add(1);
      asio::co_spawn(client.ioc, idleHost(st, port, i, n), taskDone);
    }
    // Both counts run from the start of the scenario, so `to` is a total: launch(1000, 10000)
    // waits for 10,000 settled hosts, not 9,000.
    while (st.registered.load() + st.failed.load() < to) {
      if (Clock::now() > setupDeadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };

  // With the checkpoint equal to the number of hosts there is nothing left to compare, and all
  // hosts start in one go.
  if (withCheckpoint && o.checkpoint < n) {
    setupOK = launch(0, o.checkpoint);
    sleepFor(1.0);
    atCheckpoint = readStatus(relay.pid());
    if (setupOK) setupOK = launch(o.checkpoint, n);
  } else {
    setupOK = launch(0, n);
  }
  const double setupSeconds = secondsSince(setupStart);
  std::printf("  registration             : %d hosts in %.1f s (%.0f/s), %d failed\n",
              st.registered.load(), setupSeconds, st.registered.load() / setupSeconds,
              st.failed.load());
  st.failures.print("  ");
  // A timeout does not end the run; what follows measures the hosts that did register.
  if (!setupOK) std::printf("  registration did not finish within 150 s\n");
  if (atCheckpoint.rssKB >= 0) {
    std::printf("  relay at %6d hosts      : RSS %7.1f MB, %ld threads\n", o.checkpoint,
                mb(atCheckpoint.rssKB), atCheckpoint.threads);
  }
  std::fflush(stdout);

  // Steady state: every host has pinged at least once before the window.
  sleepFor(o.idleSettle);
  const ProcStatus atN = readStatus(relay.pid());
  const CpuWindow cpu(relay.pid());
  st.recording = true;
  sleepFor(o.idleWindow);
  st.recording = false;
  // The rates below divide by the length actually measured, not by the one asked for.
  const auto [window, relayCpu, ownCpu, busy] = cpu.finish();
  const ProcStatus after = readStatus(relay.pid());
  const auto lat = st.latency.summary();

  // Growth since the baseline, shared out: 45,000 KB more with 10,000 hosts is 4.5 KB each. Zero
  // if none registered.
  const double perHostKB =
      st.registered > 0 ? static_cast<double>(atN.rssKB - before.rssKB) / st.registered : 0;
  std::printf("  relay at %6d hosts      : RSS %7.1f MB, %ld threads (%.1f KB per host)\n",
              st.registered.load(), mb(atN.rssKB), atN.threads, perHostKB);
  std::printf("  relay after the window   : RSS %7.1f MB, %ld threads\n", mb(after.rssKB),
              after.threads);
  std::printf("  ping->pong over %.0f s     : %zu pings (%.0f/s), p50 %.3f ms, p90 %.3f ms, "
              "p99 %.3f ms, p99.9 %.3f ms, max %.3f ms\n",
              window, lat.n, lat.n / window, lat.p50 / 1000, lat.p90 / 1000, lat.p99 / 1000,
              lat.p999 / 1000, lat.max / 1000);
  // The "%u00" puts two zeros after the processor count, so 8 processors read as "of 800 %".
  std::printf("  CPU in the window        : relay %.1f %%, this tool %.1f %%, whole machine %.0f %% "
              "of %u00 %%\n",
              relayCpu, ownCpu, busy, std::thread::hardware_concurrency());
  if (st.pingErrors > 0) std::printf("  connections lost while pinging: %ld\n", st.pingErrors.load());
  const bool allUp = st.registered == n;
  res.ran = allUp && lat.n > 0;
  res.p50us = lat.p50;
  res.p99us = lat.p99;
  res.perHostKB = perHostKB;
  // RSS is in KB, so the bound is 102,400; both the sample before the window and the one after it
  // must be under it.
  if (!floor && n == 10'000) {
    std::printf("  target: %d hosts under 100 MB RSS : %s\n", n,
                verdict(allUp && after.rssKB < 100 * 1024 && atN.rssKB < 100 * 1024));
  }
  if (!floor && n >= 15'000) {
    std::printf("  target: at most 4.5 KB RSS per host: %s\n", verdict(allUp && perHostKB <= 4.5));
  }
  if (!floor) {
    std::printf("  target: ping p99 under 5 ms        : %s\n", verdict(lat.n > 0 && lat.p99 < 5000));
  }
  if (!floor && atCheckpoint.threads > 0) {
    std::printf("  target: threads flat (%ld at %d, %ld at %d) : %s\n", atCheckpoint.threads,
                o.checkpoint, atN.threads, n, verdict(atN.threads <= atCheckpoint.threads));
  }
  std::fflush(stdout);

  // The clients go before the relay stops, and after the lost connections were printed, so this
  // closing does not show up as ping errors.
  client.shutdown();
  g_failures = nullptr;
  relay.stop();
  return res;
}

}  // namespace

// Runs the floor, then the relay at the same size, then perhaps the relay at a bigger size. Each
// run starts its own server process and fills its own result, so only the file limit carries over.
void idleScenario(const Options& o) {
  // Stays negative, meaning unknown, until a run has read it.
  long relayLimit = -1;
  // The floor first: the same client and the same number of hosts against a
  // server that does nothing but answer.
  const IdleResult echo = runIdle(o, o.hosts, false, relayLimit, true);
  const IdleResult relay = runIdle(o, o.hosts, true, relayLimit, false);
  if (echo.ran && relay.ran) {
    std::printf("\n== Idle scale against its floor: %d hosts ==\n", o.hosts);
    std::printf("  ping->pong p50: relay %.3f ms, floor %.3f ms; p99: relay %.3f ms, floor %.3f ms (%.2fx)\n",
                relay.p50us / 1000, echo.p50us / 1000, relay.p99us / 1000, echo.p99us / 1000,
                echo.p99us > 0 ? relay.p99us / echo.p99us : 0.0);
    std::printf("  target: relay p99 within 2x of the floor's : %s\n",
                verdict(relay.p99us <= 2 * echo.p99us));
  }
  // A bigger size of 0 never exceeds `hosts`, which is how that option turns this part off.
  if (o.bigHosts > o.hosts) {
    const auto why = descriptorShortage(o.bigHosts, relayLimit);
    if (!why.empty()) {
      std::printf("\n== Idle scale: %d hosts ==\n  not possible here: %s.\n", o.bigHosts,
                  why.c_str());
    } else {
      runIdle(o, o.bigHosts, false, relayLimit, false);
    }
  }
}

}  // namespace morvek::bench
