// Churn: host-viewer pairs coming and going for a while, each ended in one of
// many ways (some racing the relay's own decisions). Each side's messages are
// checked against the session rules; the relay's descriptors and memory are
// read before, during and after.
#include "scenarios.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "client.hpp"
#include "proc_stats.hpp"
#include "relay_process.hpp"

namespace morvek::bench {

namespace {

// The first six endings happen before or during the host's answer and have their own cases in
// churnPair; the others share its default case, which completes the session first. `count` must
// stay last, as it gives kEndings.
enum class Ending {
  viewerByeWhileWaiting,
  viewerGoneWhileWaiting,
  deny,
  hostGoneWhileWaiting,
  viewerGoneDuringAllow,
  hostGoneAfterAllow,
  viewerBye,
  viewerGone,
  viewerHalfMessage,
  kick,
  hostBye,
  hostGone,
  hostHalfFrame,
  count
};
constexpr int kEndings = static_cast<int>(Ending::count);

// The names are looked up by the enumerator's number, so they must stay in the order of Ending,
// one for each.
const char* nameOf(Ending e) {
  static const char* const names[] = {
      "viewer bye while waiting", "viewer gone while waiting", "deny",
      "host gone while waiting",  "viewer gone during allow",  "host gone after allow",
      "viewer bye",               "viewer gone",               "viewer half message",
      "kick",                     "host bye",                  "host gone",
      "host half frame"};
  return names[static_cast<int>(e)];
}

// Shared by the pairs and the scenario's thread. The pairs hold references to it, so it must
// outlive the Client. `ended` and `broken` are indexed by Ending.
struct ChurnState {
  std::atomic<bool> stopping{false};
  std::atomic<long> started{0}, done{0}, setupFailed{0};
  std::array<std::atomic<long>, kEndings> ended{};
  std::array<std::atomic<long>, kEndings> broken{};
  std::atomic<long> peerAfterBye{0};
  std::mutex m;
  std::map<std::string, long> brokenKinds;  // "ending: side got ..." -> count
  Failures failures;

  // The counter is atomic, but the map needs the lock because pairs on several threads may add to
  // it at once.
  void fault(Ending e, const std::string& what) {
    broken[static_cast<int>(e)].fetch_add(1);
    std::lock_guard g(m);
    ++brokenKinds[std::string(nameOf(e)) + ": " + what];
  }
};

using Seqs = std::vector<std::vector<std::string>>;

// Ends a connection without a protocol goodbye. The error is dropped, so churnPair can call it
// again at its end on a socket its ending has already closed.
void closeNow(tcp::socket& s) {
  error_code ignored;
  s.close(ignored);
}

// What one side received: record types in order, "frame" for kind 2,
// "err:<msg>" for errors, "closed" when the relay closed the connection.
// Reading stops at a closed connection, after `quiet` without a message once
// one of `last` has come, or after `limit` without any message at all.
asio::awaitable<std::vector<std::string>> collect(tcp::socket& s, std::vector<std::string> last) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::string> got;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  proto::Message m;
  bool sawLast = false;
  for (;;) {
    // Restarted for each message, so both limits measure silence and not the total time: 8 s until
    // an expected last record has come, 150 ms after it.
    timer.expires_after(sawLast ? std::chrono::milliseconds(150) : std::chrono::milliseconds(8000));
    // Whichever finishes first cancels the other; index 0 is the read and 1 the timer. readMsg
    // returns its error as a value, so a closed connection also finishes the read side. A
    // cancelled read may have taken part of a message, so the socket is not read again after the
    // timer wins.
    auto r = co_await (proto::readMsg(s, m) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) {
      // Silence is the normal end once a last record has come; without one it is noted, so that
      // check finds a sequence that is not allowed.
      if (!sawLast) got.push_back("silent");
      co_return got;
    }
    if (std::get<0>(r)) {
      got.push_back("closed");
      co_return got;
    }
    if (m.kind == proto::kKindFrame) {
      got.push_back("frame");
      continue;
    }
    const auto w = proto::decodeWire(m.payload);
    got.push_back(!w ? "<undecodable>" : w->T == "err" ? "err:" + w->Msg : w->T);
    // Marks whatever follows the last record, so it cannot pass for an expected one: "bye" and
    // then "peer" is returned as "bye", "late peer".
    if (sawLast) got.back() = "late " + got.back();
    if (std::find(last.begin(), last.end(), got.back()) != last.end()) sawLast = true;
  }
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Frames are left out of the comparison because their number varies from pair to pair: "frame
// frame bye closed" is compared as "bye closed". The rest must equal one of `seqs` exactly, in
// order and length.
void check(ChurnState& st, Ending e, const char* side, std::vector<std::string> got, const Seqs& seqs) {
  bool ended = false, frameAfterEnd = false;
  std::vector<std::string> kept;
  for (const auto& s : got) {
    if (s == "frame") {
      // A frame is tolerated anywhere before "bye" and is a fault after it.
      frameAfterEnd = frameAfterEnd || ended;
      continue;
    }
    if (s == "bye") ended = true;
    if (s == "late peer" && ended) st.peerAfterBye.fetch_add(1);
    kept.push_back(s);
  }
  if (std::find(seqs.begin(), seqs.end(), kept) == seqs.end())
    st.fault(e, std::string(side) + " got \"" + joined(kept) + "\"");
  if (frameAfterEnd) st.fault(e, std::string(side) + " got a frame after \"bye\"");
}

// Suspends only the coroutine, so the few client threads can go on serving the other pairs.
asio::awaitable<void> sleepMs(unsigned ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// One pair from registration to its end. `hold` is how long an allowed pair
// stays connected before its ending, so that about the wanted number of pairs
// are alive at a time.
asio::awaitable<void> churnPair(ChurnState& st, unsigned short port, unsigned idx, std::string id,
                                unsigned seed, unsigned holdMs) {
  // All choices of this pair come from its own generator, so its ending follows from `seed` alone,
  // whatever the other pairs do.
  std::mt19937 rng(seed);
  const auto e = static_cast<Ending>(rng() % kEndings);
  auto ex = co_await asio::this_coro::executor;
  tcp::socket host(ex), view(ex);
  // Each step from here to the "ask" runs only while `err` is empty, so the first failure is the
  // one reported.
  std::string err = co_await registerHost(host, port, idx * 2, id);
  if (err.empty() && (co_await dial(view, port, idx * 2 + 1))) err = "viewer connect failed";
  if (err.empty() && (co_await sendWire(view, record("conn", id, "churn viewer")))) err = "conn failed";
  if (err.empty()) err = co_await expect(view, "wait");
  if (err.empty()) err = co_await expect(host, "ask");
  // Such a pair counts as a failed set-up and not under any ending. Returning destroys both
  // sockets, which closes them.
  if (!err.empty()) {
    st.setupFailed.fetch_add(1);
    st.failures.add(err);
    co_return;
  }
  co_await sleepMs(holdMs / 4);  // a waiting request, for a while

  const std::string offline = "err:Komputer client offline";
  Seqs hostSeqs, viewSeqs;
  // The host's connection is expected to stay open after most endings, so reading stops at one of
  // these records. Viewers get no such list, because each of their allowed sequences finishes with
  // "closed".
  std::vector<std::string> hostLast = {"bye", "clear"};
  // Half of the time no delay, otherwise 0 to 299 microseconds, so that the close lands at varying
  // points of the relay's work on the "allow".
  auto jitter = [&]() -> unsigned { return rng() % 2 ? rng() % 300 : 0; };
  // Each case acts out its ending and lists the sequences allowed to each side. A side whose list
  // stays empty is not read; that is the one that closed its own socket.
  switch (e) {
    case Ending::viewerByeWhileWaiting:
      co_await sendWire(view, record("bye"));
      hostSeqs = {{"clear"}};
      viewSeqs = {{"closed"}};
      break;
    case Ending::viewerGoneWhileWaiting:
      closeNow(view);
      hostSeqs = {{"clear"}};
      break;
    case Ending::deny:
      co_await sendWire(host, record("deny"));
      hostSeqs = {{"clear"}};
      viewSeqs = {{"err:Ditolak oleh client", "closed"}};
      break;
    case Ending::hostGoneWhileWaiting:
      closeNow(host);
      viewSeqs = {{offline, "closed"}};
      break;
    case Ending::viewerGoneDuringAllow: {
      co_await sendWire(host, record("allow"));
      // Blocks the thread on purpose for such a short time; a timer would add a trip through the
      // event loop to the gap.
      if (const unsigned us = jitter()) std::this_thread::sleep_for(std::chrono::microseconds(us));
      closeNow(view);
      // Both results are right: the relay may pair the two before it notices the lost viewer, or
      // drop the request first.
      hostSeqs = {{"peer", "bye"}, {"clear"}};
      break;
    }
    case Ending::hostGoneAfterAllow: {
      co_await sendWire(host, record("allow"));
      if (const unsigned us = jitter()) std::this_thread::sleep_for(std::chrono::microseconds(us));
      closeNow(host);
      // Depending on when the relay notices the lost host, the viewer has had its "ok", with or
      // without a "bye", or is told that the host is offline.
      viewSeqs = {{"ok", "closed"}, {"ok", "bye", "closed"}, {offline, "closed"}};
      break;
    }
    default: {
      co_await sendWire(host, record("allow"));
      // A wrong answer is recorded as a fault of this ending, but the pair still goes on to its
      // end so that both sides are checked.
      if (auto why = co_await expect(view, "ok"); !why.empty()) st.fault(e, "viewer: " + why);
      if (auto why = co_await expect(host, "peer"); !why.empty()) st.fault(e, "host: " + why);
      const proto::Payload frame(4000, 0x5A);
      // Between 0 and 3 frames, at most 12,000 bytes. The viewer does not read them until collect,
      // or never if it leaves first.
      const int frames = static_cast<int>(rng() % 4);
      for (int i = 0; i < frames; ++i) co_await proto::writeMsg(host, proto::kKindFrame, frame);
      co_await sleepMs(holdMs);
      switch (e) {
        case Ending::viewerBye:
          co_await sendWire(view, record("bye"));
          hostSeqs = {{"bye"}};
          break;
        case Ending::viewerGone:
          closeNow(view);
          hostSeqs = {{"bye"}};
          break;
        case Ending::viewerHalfMessage: {
          // Announces 40 bytes and sends none, so the relay loses the viewer in the middle of a
          // message. The host must see the same "bye" as after a plain disconnect.
          const auto header = proto::encodeHeader(proto::kKindJSON, 40);
          co_await asio::async_write(view, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
          closeNow(view);
          hostSeqs = {{"bye"}};
          break;
        }
        case Ending::kick:
          co_await sendWire(host, record("kick"));
          hostSeqs = {{"clear"}};
          viewSeqs = {{"bye", "closed"}};
          break;
        case Ending::hostBye:
          co_await sendWire(host, record("bye"));
          hostSeqs = {{"closed"}};
          // The relay closes a host that said "bye", so there is no record to stop at and reading
          // goes on to the close.
          hostLast.clear();
          viewSeqs = {{"bye", "closed"}};
          break;
        case Ending::hostGone:
          closeNow(host);
          viewSeqs = {{"bye", "closed"}};
          break;
        case Ending::hostHalfFrame: {
          // Announces 5000 bytes but sends only 100 before closing, so the frame can never be
          // completed; the viewer must still get "bye" and a close.
          const auto header = proto::encodeHeader(proto::kKindFrame, 5000);
          co_await asio::async_write(host, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
          co_await asio::async_write(host, asio::buffer(frame.data(), 100),
                                     asio::as_tuple(asio::use_awaitable));
          closeNow(host);
          viewSeqs = {{"bye", "closed"}};
          break;
        }
        default:
          break;
      }
    }
  }
  // The sides are read one after the other; what the relay sends the viewer meanwhile waits in its
  // socket.
  if (!hostSeqs.empty()) check(st, e, "host", co_await collect(host, hostLast), hostSeqs);
  if (!viewSeqs.empty()) check(st, e, "viewer", co_await collect(view, {}), viewSeqs);
  closeNow(host);
  closeNow(view);
  st.ended[static_cast<int>(e)].fetch_add(1);
}

// Counts the entries of the process's fd directory in /proc. Returns -1 if it cannot be read, for
// instance because the process is gone. Stepping with increment(ec) reports errors without
// throwing, unlike ++.
long openDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

void printRelay(const char* when, pid_t pid) {
  const ProcStatus ps = readStatus(pid);
  std::printf("  relay %-19s: RSS %7.1f MB, %ld threads, %ld open descriptors\n", when, mb(ps.rssKB),
              ps.threads, openDescriptors(pid));
}

}  // namespace

// Starts pairs at a fixed rate whether or not earlier ones have ended, waits for the last ones,
// then prints the tallies. The relay is sampled before, half way and twice afterwards.
void churnScenario(const Options& o) {
  std::printf("\n== Churn: about %d pairs alive, %.0f new pairs/s for %.0f s, %d endings ==\n",
              o.churnAlive, o.churnRate, o.churnSeconds, kEndings);
  std::fflush(stdout);
  RelayProcess relay;
  const unsigned short port = o.port ? o.port : freePort();
  if (!relay.startOrSay(o.exe, port)) return;
  sleepFor(0.3);
  printRelay("before", relay.pid());
  ChurnState st;
  g_failures = &st.failures;
  // A pair lives about churnAlive / churnRate seconds; most of it is spent
  // connected, the rest waiting for the host's answer.
  const auto lifeMs = static_cast<unsigned>(1000.0 * o.churnAlive / o.churnRate);
  // The fixed seed gives the same endings and hold times in the same order on every run; only the
  // timing differs.
  std::mt19937 seeds(20261215u);
  {
    Client client(o.clientThreads);
    const CpuWindow cpu(relay.pid());
    const auto t0 = Clock::now();
    const auto period = std::chrono::duration<double>(1.0 / o.churnRate);
    auto next = t0;
    long n = 0;
    bool sampled = false;
    while (secondsSince(t0) < o.churnSeconds) {
      next += std::chrono::duration_cast<Clock::duration>(period);
      // Waits for a point on the schedule, so a late start is made up by the following ones and
      // the average rate holds.
      std::this_thread::sleep_until(next);
      // Spread evenly around lifeMs: with 4000 ms, from 2000 to 6000 ms.
      const unsigned hold = lifeMs / 2 + seeds() % (lifeMs + 1);
      st.started.fetch_add(1);
      asio::co_spawn(client.ioc,
                     churnPair(st, port, static_cast<unsigned>(n % 100'000), hostID(500'000'000, n), seeds(),
                               hold),
                     [&st](std::exception_ptr e) {
                       // Runs for every pair, also after a failed set-up or an exception; the
                       // drain loop below relies on `done` catching up with `started`.
                       st.done.fetch_add(1);
                       taskDone(e);
                     });
      ++n;
      if (!sampled && secondsSince(t0) >= o.churnSeconds / 2) {
        sampled = true;
        printRelay("half way", relay.pid());
        std::printf("  pairs alive half way     : %ld\n", st.started.load() - st.done.load());
        std::fflush(stdout);
      }
    }
    // Let the last pairs end.
    const auto drainUntil = Clock::now() + 30s;
    while (st.done.load() < st.started.load() && Clock::now() < drainUntil) sleepFor(0.05);
    // The window was opened before the first pair, so the CPU figures and the pairs per second
    // cover the drain as well.
    const auto [secs, relayCpu, ownCpu, busy] = cpu.finish();
    client.shutdown();
    std::printf("  pairs                    : %ld started, %ld ended (%.0f/s), %ld could not be set up\n",
                st.started.load(), st.done.load(), st.done.load() / secs, st.setupFailed.load());
    std::printf("  CPU over %.0f s            : relay %.1f %%, this tool %.1f %%, whole machine %.0f %%\n",
                secs, relayCpu, ownCpu, busy);
  }
  // The relay is read here and again 8 s later, which tells memory or descriptors released slowly
  // from those that stay.
  sleepFor(2);
  printRelay("2 s after", relay.pid());
  long broken = 0;
  std::printf("  endings                  :");
  for (int e = 0; e < kEndings; ++e) {
    std::printf("%s %s %ld", e ? "," : "", nameOf(static_cast<Ending>(e)), st.ended[e].load());
    broken += st.broken[e].load();
  }
  std::printf("\n  pairs breaking the rules : %ld (\"peer\" after \"bye\": %ld)\n", broken,
              st.peerAfterBye.load());
  {
    std::lock_guard g(st.m);
    int shown = 0;
    // At most eight kinds are shown, in the map's alphabetical order and not by how often they
    // occurred.
    for (const auto& [what, count] : st.brokenKinds) {
      if (++shown > 8) break;
      std::printf("    %ld x %s\n", count, what.c_str());
    }
  }
  st.failures.print("  ");
  sleepFor(8);
  printRelay("10 s after", relay.pid());
  // Cleared before `st`, which it points into, goes out of scope.
  g_failures = nullptr;
  relay.stop();
  std::fflush(stdout);
}

}  // namespace morvek::bench
