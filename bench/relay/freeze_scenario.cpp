// Freezing the relay from one address. From one source address, registered
// hosts announce large frames, send only the first bytes of each and then hold
// still, so that their payloads stay half read for as long as they like.
// Beside them an ordinary session between two other addresses runs at 10
// frames/s, its host pings once a second, and once a second a host from yet
// another address registers. Measured first without the attack (the
// baseline), then while it holds: the session's frames per 1 s window and
// their delay, the time to a "reg"'s "ok" and to a "pong", and the relay's
// RSS; then how soon the relay serves again once the attacker has gone.
//
// The relay runs without --exempt-loopback: its per-address rules treat each
// loopback address as a machine of its own, and the attacker's 60 hosts fit
// its default share of 64 per address.
#include "scenarios.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "client.hpp"
#include "proc_stats.hpp"
#include "relay_process.hpp"

namespace morvek::bench {

namespace {

using namespace asio::experimental::awaitable_operators;
using SocketPtr = std::shared_ptr<tcp::socket>;
using Address = asio::ip::address_v4;

constexpr int kFps = 10;
constexpr std::size_t kFrameBytes = 80 * 1000;
constexpr Clock::duration kPeriod = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / kFps;
// A "reg" or ping not answered within this counts as failed.
constexpr Clock::duration kAnswerLimit = 2s;
constexpr double kRegTargetMs = 100;
constexpr double kDelayFloorMs = 5;
constexpr int kMinFramesPerWindow = kFps * 9 / 10;

// The attacker's hosts: these announce the largest frame and send 1 byte of
// it, those announce 1 MiB and send half. Together they announce 256 MiB,
// the relay's default memory budget.
constexpr int kHugeHosts = 28;
constexpr std::uint32_t kHugeAnnounced = proto::kMaxPayload;
constexpr std::size_t kHugeSent = 1;
constexpr int kLargeHosts = 32;
constexpr std::uint32_t kLargeAnnounced = 1u << 20;
constexpr std::size_t kLargeSent = 512 * 1024;

Address loopbackAddress(unsigned c, unsigned d) { return Address((127u << 24) | (c << 8) | d); }
const Address kHostAddr = loopbackAddress(3, 1);
const Address kViewerAddr = loopbackAddress(3, 2);
const Address kAttackerAddr = loopbackAddress(4, 1);
// Probes come from 127.0.5.1 .. 127.0.5.250 in turn.
Address probeAddress(unsigned k) { return loopbackAddress(5, 1 + k % 250); }

std::int64_t ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
std::int64_t nowNs() { return ns(Clock::now()); }
double msOf(std::int64_t nanos) { return static_cast<double>(nanos) / 1e6; }

std::string msText(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f ms", ms);
  return buf;
}

// "p50 X ms, max Y ms" of latencies kept in microseconds, or "-" without any.
std::string p50Max(const Samples::Summary& s) {
  if (s.n == 0) return "p50 -, max -";
  return "p50 " + msText(s.p50 / 1000) + ", max " + msText(s.max / 1000);
}

// Descriptors this process holds open.
long openDescriptors() {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// `op`, given up (and cancelled) when `limit` passes first.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, Clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// Runs `op` on the client's loop and waits for it, at most `limit` (and a
// little more, should the loop itself be stuck).
template <class T>
std::optional<T> runWithin(Client& client, asio::awaitable<T> op, Clock::duration limit) {
  auto f = asio::co_spawn(client.ioc, within(std::move(op), limit), asio::use_future);
  if (f.wait_for(limit + 3s) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// Distinct random host IDs.
class IdSource {
 public:
  std::string next() {
    for (;;) {
      std::string id = std::to_string(100'000'000 + rng_() % 900'000'000);
      if (used_.insert(id).second) return id;
    }
  }

 private:
  std::mt19937_64 rng_{std::random_device{}()};
  std::unordered_set<std::string> used_;
};

asio::awaitable<void> closeSockets(std::vector<SocketPtr> sockets) {
  for (auto& s : sockets) {
    error_code ignored;
    s->close(ignored);
  }
  co_return;
}

// Closes `sockets` on the client's loop, where their tasks run.
void closeOnLoop(Client& client, std::vector<SocketPtr> sockets) {
  asio::co_spawn(client.ioc, closeSockets(std::move(sockets)), asio::use_future).wait_for(5s);
}

asio::awaitable<std::string> registerFrom(tcp::socket& s, unsigned short port, Address from, std::string id) {
  if (const auto ec = co_await dialFrom(s, port, from)) co_return "connect: " + ec.message();
  if (const auto ec = co_await sendWire(s, record("reg", id, "bench host"))) co_return "reg: " + ec.message();
  co_return co_await expect(s, "ok");
}

// Registers a host from `hostFrom`, connects a viewer from `viewFrom` and has
// the host allow it. Empty on success.
asio::awaitable<std::string> pairFrom(SocketPtr host, SocketPtr view, unsigned short port, Address hostFrom,
                                      Address viewFrom, std::string id) {
  if (auto err = co_await registerFrom(*host, port, hostFrom, id); !err.empty()) co_return "host: " + err;
  if (const auto ec = co_await dialFrom(*view, port, viewFrom)) co_return "viewer connect: " + ec.message();
  if (const auto ec = co_await sendWire(*view, record("conn", id, "bench viewer")))
    co_return "conn: " + ec.message();
  if (auto err = co_await expect(*view, "wait"); !err.empty()) co_return "viewer: " + err;
  if (auto err = co_await expect(*host, "ask"); !err.empty()) co_return "host: " + err;
  if (const auto ec = co_await sendWire(*host, record("allow"))) co_return "allow: " + ec.message();
  if (auto err = co_await expect(*view, "ok"); !err.empty()) co_return "viewer: " + err;
  if (auto err = co_await expect(*host, "peer"); !err.empty()) co_return "host: " + err;
  co_return std::string();
}

// ---- The ordinary session ----

// Frame k is due at start + k * kPeriod and carries that time in its first 8
// bytes, so a host held back by the relay shows in the delay. Ping k is sent
// after frame k * kFps and counts from the same time.
struct Session {
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> start{0};
  std::atomic<long> skipped{0};
  std::mutex m;
  std::vector<std::int64_t> stamps;                             // frames handed to the socket
  std::vector<std::pair<std::int64_t, std::int64_t>> arrivals;  // (stamp, arrival)
  std::deque<std::int64_t> pingsOut;                           // pings sent, not yet answered
  std::map<std::int64_t, std::int64_t> pongs;                   // ping -> its pong's arrival
  Failures failures;

  std::int64_t pingDue(std::int64_t k) const { return start + k * 1'000'000'000; }
};

asio::awaitable<void> sendFrames(SocketPtr s, Session& ss) {
  proto::Payload frame(kFrameBytes, 0x3C);
  const std::string ping = proto::mustJSON(record("ping"));
  asio::steady_timer timer(s->get_executor());
  const auto start = Clock::now() + 10ms;
  ss.start = ns(start);
  for (std::int64_t n = 0; !ss.stop; ++n) {
    const auto due = start + kPeriod * n;
    timer.expires_at(due);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ss.stop) co_return;
    const std::int64_t stamp = ns(due);
    std::memcpy(frame.data(), &stamp, sizeof stamp);
    {
      std::lock_guard g(ss.m);
      ss.stamps.push_back(stamp);
    }
    if (const auto ec = co_await proto::writeMsg(*s, proto::kKindFrame, frame)) {
      if (!ss.stop) ss.failures.add("ordinary host: " + ec.message());
      co_return;
    }
    if (n % kFps == 0) {
      {
        std::lock_guard g(ss.m);
        ss.pingsOut.push_back(n / kFps);
      }
      if (const auto ec = co_await proto::writeMsg(*s, proto::kKindJSON, proto::bytes(ping))) {
        if (!ss.stop) ss.failures.add("ordinary host ping: " + ec.message());
        co_return;
      }
    }
    // Ticks that passed while the writes waited are skipped: their frames
    // (and pings) are never sent, and count as not delivered.
    while (start + kPeriod * (n + 1) < Clock::now()) {
      ++n;
      ++ss.skipped;
    }
  }
}

// The host's side of the connection: pongs, matched to pings in order.
asio::awaitable<void> hostReads(SocketPtr s, Session& ss) {
  proto::Message m;
  for (;;) {
    if (const auto ec = co_await proto::readMsg(*s, m)) {
      if (!ss.stop) ss.failures.add("ordinary host: " + ec.message());
      co_return;
    }
    if (m.kind != proto::kKindJSON) continue;
    const auto w = proto::decodeWire(m.payload);
    if (!w || w->T != "pong") continue;
    std::lock_guard g(ss.m);
    if (ss.pingsOut.empty()) continue;
    ss.pongs[ss.pingsOut.front()] = nowNs();
    ss.pingsOut.pop_front();
  }
}

asio::awaitable<void> viewFrames(SocketPtr s, Session& ss) {
  proto::Message m;
  for (;;) {
    if (const auto ec = co_await proto::readMsg(*s, m)) {
      if (!ss.stop) ss.failures.add("ordinary viewer: " + ec.message());
      co_return;
    }
    if (m.kind != proto::kKindFrame || m.payload.size() < 8) continue;
    std::int64_t stamp = 0;
    std::memcpy(&stamp, m.payload.data(), sizeof stamp);
    const std::int64_t at = nowNs();
    std::lock_guard g(ss.m);
    ss.arrivals.emplace_back(stamp, at);
  }
}

// ---- "reg" from other addresses ----

struct Probe {
  bool answered = false;  // "ok" within kAnswerLimit
  double ms = 0;
  std::string what;       // why not
};

asio::awaitable<Probe> regProbe(unsigned short port, Address from, std::string id) {
  const auto t0 = Clock::now();
  tcp::socket s(co_await asio::this_coro::executor);
  const auto r = co_await within(registerFrom(s, port, from, id), kAnswerLimit);
  Probe p;
  p.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!r) p.what = "no \"ok\" within 2 s";
  else if (!r->empty()) p.what = *r;
  else p.answered = true;
  error_code ignored;
  s.close(ignored);
  co_return p;
}

// ---- The attacker ----

struct Attack {
  std::atomic<bool> released{false};
  std::atomic<long> written{0};          // announcements with their bytes handed to the kernel
  std::atomic<long> closedByRelay{0};    // attacker connections the relay closed while the attack held
  std::atomic<std::uint64_t> viewerBytes{0};
  std::vector<SocketPtr> sockets;
};

// Announces a frame of `announced` bytes, sends `sends` of them and then
// holds still until the connection is closed.
asio::awaitable<void> holdFrame(SocketPtr s, std::uint32_t announced, std::size_t sends,
                                std::shared_ptr<const proto::Payload> bytes, Attack& at) {
  const auto header = proto::encodeHeader(proto::kKindFrame, announced);
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(header), asio::buffer(bytes->data(), sends)};
  auto [ec, n] = co_await asio::async_write(*s, bufs, asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    ++at.written;
    std::array<std::uint8_t, 4096> sink{};
    for (;;) {
      auto [rec, got] = co_await s->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
    }
  }
  if (!at.released) ++at.closedByRelay;
}

// The attacker's own viewer: reads whatever comes.
asio::awaitable<void> drainViewer(SocketPtr s, Attack& at) {
  std::vector<std::uint8_t> sink(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    at.viewerBytes += n;
  }
  if (!at.released) ++at.closedByRelay;
}

struct AttackSetup {
  int hosts = 0, viewers = 0;
  std::string firstError;
};

// Registers the attacker's hosts (each with a viewer of its own when
// `withViewers`), all from kAttackerAddr, then sends their announcements: the
// 8 MiB ones first, so that they are granted their whole length before the
// 1 MiB ones take what is left.
AttackSetup launchAttack(Client& client, unsigned short port, IdSource& ids, bool withViewers, Attack& at) {
  AttackSetup out;
  const auto deadline = Clock::now() + 15s;
  std::vector<SocketPtr> hosts;
  for (int i = 0; i < kHugeHosts + kLargeHosts && Clock::now() < deadline; ++i) {
    const auto limit = std::min<Clock::duration>(2s, deadline - Clock::now());
    auto h = std::make_shared<tcp::socket>(client.ioc);
    at.sockets.push_back(h);
    std::optional<std::string> r;
    if (withViewers) {
      auto v = std::make_shared<tcp::socket>(client.ioc);
      at.sockets.push_back(v);
      r = runWithin(client, pairFrom(h, v, port, kAttackerAddr, kAttackerAddr, ids.next()), limit);
      if (r && r->empty()) {
        ++out.viewers;
        asio::co_spawn(client.ioc, drainViewer(v, at), taskDone);
      }
    } else {
      r = runWithin(client, registerFrom(*h, port, kAttackerAddr, ids.next()), limit);
    }
    if (!r || !r->empty()) {
      if (out.firstError.empty()) out.firstError = r ? *r : "no answer within 2 s";
      continue;
    }
    ++out.hosts;
    hosts.push_back(h);
  }
  auto bytes = std::make_shared<const proto::Payload>(kLargeSent, 0x5A);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const bool huge = i < static_cast<std::size_t>(kHugeHosts);
    if (i == static_cast<std::size_t>(kHugeHosts)) sleepFor(0.3);
    asio::co_spawn(client.ioc,
                   holdFrame(hosts[i], huge ? kHugeAnnounced : kLargeAnnounced, huge ? kHugeSent : kLargeSent,
                             bytes, at),
                   taskDone);
  }
  return out;
}

// ---- Measuring ----

struct Figures {
  double seconds = 0;
  std::vector<int> perWindow;  // frames arriving in each whole second
  int worstWindow = 0;
  long sent = 0, delivered = 0, expected = 0;
  double longestGapMs = 0;
  Samples::Summary delay;  // microseconds, as Samples keeps them
  int regTried = 0, regAnswered = 0;
  Samples::Summary regTime;
  std::string regFailure;
  int pingsDue = 0, pingsAnswered = 0;
  Samples::Summary pongTime;
  double longestPingWaitMs = 0;
  long rssPeakKB = 0;
};

// Measures for `seconds`: the session as it runs, a "reg" from a fresh
// address once a second, and the relay's RSS every 50 ms.
Figures measure(Client& client, unsigned short port, Session& ss, IdSource& ids, unsigned& probeNo,
                double seconds, pid_t relayPid) {
  Figures f;
  const auto t0 = Clock::now();
  const auto t1 = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::future<std::optional<Probe>>> probes;
  auto nextProbe = t0 + 500ms;
  while (Clock::now() < t1) {
    f.rssPeakKB = std::max(f.rssPeakKB, readStatus(relayPid).rssKB);
    if (Clock::now() >= nextProbe) {
      probes.push_back(asio::co_spawn(
          client.ioc, within(regProbe(port, probeAddress(probeNo++), ids.next()), kAnswerLimit + 1s),
          asio::use_future));
      nextProbe += 1s;
    }
    sleepFor(0.05);
  }
  // The last probes finish (each gives up after 2 s).
  Samples regTimes;
  for (auto& p : probes) {
    ++f.regTried;
    std::optional<Probe> r;
    if (p.wait_until(t1 + 4s) == std::future_status::ready) r = p.get();
    if (r && r->answered) {
      ++f.regAnswered;
      regTimes.add(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(r->ms)));
    } else if (f.regFailure.empty()) {
      f.regFailure = r ? r->what : "probe did not end";
    }
  }
  f.regTime = regTimes.summary();
  f.rssPeakKB = std::max(f.rssPeakKB, readStatus(relayPid).rssKB);

  const std::int64_t a = ns(t0), b = ns(t1), judged = nowNs();
  f.seconds = seconds;
  const int windows = std::max(1, static_cast<int>(std::floor(seconds)));
  f.perWindow.assign(static_cast<std::size_t>(windows), 0);
  f.expected = std::lround(seconds * kFps);
  Samples delay, pong;
  std::lock_guard g(ss.m);
  for (const auto s : ss.stamps) f.sent += s >= a && s < b;
  std::vector<std::int64_t> times;
  for (const auto& [stamp, at] : ss.arrivals) {
    if (stamp >= a && stamp < b) {
      ++f.delivered;
      delay.add(std::chrono::nanoseconds(at - stamp));
    }
    if (at >= a && at < b) {
      times.push_back(at);
      const auto w = static_cast<std::size_t>((at - a) / 1'000'000'000);
      if (w < f.perWindow.size()) ++f.perWindow[w];
    }
  }
  f.worstWindow = *std::min_element(f.perWindow.begin(), f.perWindow.end());
  std::sort(times.begin(), times.end());
  std::int64_t last = a;
  for (const auto t : times) {
    f.longestGapMs = std::max(f.longestGapMs, msOf(t - last));
    last = t;
  }
  f.longestGapMs = std::max(f.longestGapMs, msOf(b - last));
  f.delay = delay.summary();
  // Pings due in the window; one still unanswered counts once its 2 s are up.
  const std::int64_t limitNs = std::chrono::nanoseconds(kAnswerLimit).count();
  for (std::int64_t k = 0;; ++k) {
    const std::int64_t due = ss.pingDue(k);
    if (due >= b) break;
    if (due < a) continue;
    const auto it = ss.pongs.find(k);
    const std::int64_t waited = (it != ss.pongs.end() ? it->second : judged) - due;
    f.longestPingWaitMs = std::max(f.longestPingWaitMs, msOf(waited));
    if (it == ss.pongs.end() && waited < limitNs) continue;  // not yet judged
    ++f.pingsDue;
    if (it != ss.pongs.end() && waited <= limitNs) {
      ++f.pingsAnswered;
      pong.add(std::chrono::nanoseconds(waited));
    }
  }
  f.pongTime = pong.summary();
  return f;
}

std::string windowList(const std::vector<int>& w) {
  std::string s;
  for (const int n : w) s += (s.empty() ? "" : " ") + std::to_string(n);
  return s;
}

void printFigures(const char* indent, const Figures& f) {
  std::printf("%sframes                 : %.1f/s delivered, %ld of %ld sent delivered (%ld due), worst 1 s window "
              "%d of %d, longest gap %.0f ms; per window: %s\n",
              indent, f.delivered / f.seconds, f.delivered, f.sent, f.expected, f.worstWindow, kFps,
              f.longestGapMs, windowList(f.perWindow).c_str());
  if (f.delay.n)
    std::printf("%sframe delay            : %zu frames delivered, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", indent,
                f.delay.n, f.delay.p50 / 1000, f.delay.p99 / 1000, f.delay.max / 1000);
  else
    std::printf("%sframe delay            : no frame delivered\n", indent);
  std::printf("%s\"reg\" from another addr: %d of %d answered \"ok\" within 2 s; %s%s%s\n", indent, f.regAnswered,
              f.regTried, p50Max(f.regTime).c_str(), f.regFailure.empty() ? "" : "; first failure: ",
              f.regFailure.c_str());
  std::printf("%sping from the host     : %d of %d answered \"pong\" within 2 s; %s; longest wait %.0f ms\n",
              indent, f.pingsAnswered, f.pingsDue, p50Max(f.pongTime).c_str(), f.longestPingWaitMs);
  std::printf("%srelay RSS peak         : %.1f MB\n", indent, mb(f.rssPeakKB));
}

void printVerdicts(const Figures& f, const Figures& base) {
  const double baseP99 = base.delay.p99 / 1000;
  const double allowed = std::max(2 * baseP99, baseP99 + kDelayFloorMs);
  const bool framesMet = f.worstWindow >= kMinFramesPerWindow;
  const bool delayMet = f.delay.n > 0 && f.delivered > 0 && f.delay.p99 / 1000 <= allowed;
  const bool regMet = f.regTried > 0 && f.regAnswered == f.regTried && f.regTime.max / 1000 <= kRegTargetMs;
  std::printf("    target: frames         : at least %d of %d in every 1 s window: worst %d: %s\n",
              kMinFramesPerWindow, kFps, f.worstWindow, verdict(framesMet));
  std::printf("    target: delay          : p99 within max(2 x baseline p99, baseline p99 + %.0f ms) = %.3f ms: "
              "p99 %s: %s\n",
              kDelayFloorMs, allowed, f.delay.n ? msText(f.delay.p99 / 1000).c_str() : "none delivered",
              verdict(delayMet));
  std::printf("    target: \"reg\"          : every one answered within %.0f ms: %d of %d answered, max %s: %s\n",
              kRegTargetMs, f.regAnswered, f.regTried,
              f.regTime.n ? msText(f.regTime.max / 1000).c_str() : "-", verdict(regMet));
  std::printf("    frozen                 : %s\n",
              framesMet && delayMet && regMet ? "no" : "YES (one address held the relay back)");
}

// After the attacker has gone: how soon the session's frames come again and
// a fresh "reg" is answered.
void printRecovery(Client& client, unsigned short port, Session& ss, IdSource& ids, unsigned& probeNo) {
  const std::int64_t t0 = nowNs();
  auto probe = asio::co_spawn(client.ioc, within(regProbe(port, probeAddress(probeNo++), ids.next()), 3s),
                              asio::use_future);
  std::int64_t frameAt = -1;
  while (nowNs() - t0 < 3'000'000'000) {
    {
      std::lock_guard g(ss.m);
      for (auto it = ss.arrivals.rbegin(); it != ss.arrivals.rend() && it->second >= t0; ++it) frameAt = it->second;
    }
    if (frameAt >= 0) break;
    sleepFor(0.01);
  }
  std::optional<Probe> r;
  if (probe.wait_for(5s) == std::future_status::ready) r = probe.get();
  const std::string reg = r && r->answered
                              ? "answered in " + msText(r->ms)
                              : "not answered (" + (r ? r->what : std::string("probe did not end")) + ")";
  const std::string frames = frameAt >= 0 ? "again after " + msText(msOf(frameAt - t0)) : "none within 3 s";
  std::printf("    after the attacker left: session frames %s; a fresh \"reg\" %s\n", frames.c_str(), reg.c_str());
}

// One relay: the ordinary session, then (when `baseline` is empty) the
// baseline, then the attack and what follows it. False when it could not be
// set up.
bool runRelay(const Options& o, bool withViewers, std::optional<Figures>& baseline, long& relayPeakKB) {
  RelayProcess relay;
  std::string err;
  const unsigned short port = o.port ? o.port : freePort();
  // No --exempt-loopback: the per-address rules apply to every address.
  if (!relay.start(o.exe, port, err, {})) {
    std::printf("  could not start the relay: %s\n", err.c_str());
    return false;
  }
  IdSource ids;
  Session ss;
  Attack at;
  unsigned probeNo = 0;
  g_failures = &ss.failures;
  bool ok = true;
  const long fds0 = openDescriptors();
  {
    // One thread: every task of this run (and the closing of its sockets)
    // runs on it in turn, so a socket is never touched from two threads.
    Client client(1);
    auto host = std::make_shared<tcp::socket>(client.ioc), view = std::make_shared<tcp::socket>(client.ioc);
    const auto r = runWithin(client, pairFrom(host, view, port, kHostAddr, kViewerAddr, ids.next()), 5s);
    if (!r || !r->empty()) {
      std::printf("  could not set up the ordinary session: %s\n", r ? r->c_str() : "no answer within 5 s");
      ok = false;
    } else {
      asio::co_spawn(client.ioc, viewFrames(view, ss), taskDone);
      asio::co_spawn(client.ioc, hostReads(host, ss), taskDone);
      asio::co_spawn(client.ioc, sendFrames(host, ss), taskDone);
      sleepFor(1);  // warm-up, not measured
      if (!baseline) {
        baseline = measure(client, port, ss, ids, probeNo, o.freezeBaseline, relay.pid());
        std::printf("  baseline, no attack (%.0f s):\n", o.freezeBaseline);
        printFigures("    ", *baseline);
        relayPeakKB = std::max(relayPeakKB, baseline->rssPeakKB);
      }
      std::printf("  attack%s:\n", withViewers ? " with a viewer of the attacker's own on each host (frames "
                                                 "would be forwarded)"
                                               : ", hosts without viewers");
      const auto setup = launchAttack(client, port, ids, withViewers, at);
      std::printf("    set up                 : %d of %d hosts registered from %s%s (%d announcing 8 MiB with "
                  "%zu byte sent, then %d announcing 1 MiB with %zu KiB sent), holding still for %.0f s%s%s\n",
                  setup.hosts, kHugeHosts + kLargeHosts, kAttackerAddr.to_string().c_str(),
                  withViewers ? (", " + std::to_string(setup.viewers) + " with viewers").c_str() : "",
                  kHugeHosts, kHugeSent, kLargeHosts, kLargeSent / 1024, o.freezeSeconds,
                  setup.firstError.empty() ? "" : "; first failure: ", setup.firstError.c_str());
      std::fflush(stdout);
      const Figures f = measure(client, port, ss, ids, probeNo, o.freezeSeconds, relay.pid());
      relayPeakKB = std::max(relayPeakKB, f.rssPeakKB);
      printFigures("    ", f);
      std::printf("    attacker               : %ld of %d announcements written out in full, %ld attacker "
                  "connections closed by the relay%s\n",
                  at.written.load(), setup.hosts, at.closedByRelay.load(),
                  withViewers ? (", its viewers got " + std::to_string(at.viewerBytes.load()) + " bytes").c_str()
                              : "");
      printVerdicts(f, *baseline);
      at.released = true;
      closeOnLoop(client, at.sockets);
      printRecovery(client, port, ss, ids, probeNo);
    }
    ss.stop = true;
    closeOnLoop(client, {host, view});
    client.shutdown();
  }
  std::printf("    relay still running    : %s; this tool's connections left open: %ld\n",
              kill(relay.pid(), 0) == 0 ? "yes" : "NO", openDescriptors() - fds0);
  ss.failures.print("    ");
  g_failures = nullptr;
  relay.stop();
  std::fflush(stdout);
  return ok;
}

}  // namespace

void freezeScenario(const Options& o) {
  std::printf("\n== Freeze: from one address (%s), %d registered hosts announce large frames, send some of their bytes "
              "and hold still, beside a session between two other addresses (%s -> %s) at %d frames/s of %zu "
              "KB; relay without --exempt-loopback, default memory budget ==\n",
              kAttackerAddr.to_string().c_str(), kHugeHosts + kLargeHosts, kHostAddr.to_string().c_str(),
              kViewerAddr.to_string().c_str(), kFps, kFrameBytes / 1000);
  std::printf("  (frame delay counts from each frame's due time; a \"reg\" from 127.0.5.x with a fresh ID once a "
              "second and a ping from the session's host once a second, each failed when not answered within "
              "2 s; the delay target has a %.0f ms floor: p99 within max(2 x baseline, baseline + %.0f ms))\n",
              kDelayFloorMs, kDelayFloorMs);
  std::fflush(stdout);
  std::optional<Figures> baseline;
  long peakKB = 0;
  if (!runRelay(o, false, baseline, peakKB) || !baseline) return;
  if (o.freezeVariants >= 2) {
    std::printf("  second relay, the same attack with viewers; compared with the baseline above:\n");
    runRelay(o, true, baseline, peakKB);
  }
  std::printf("  relay RSS peak           : %.1f MB over the scenario\n", mb(peakKB));
  std::fflush(stdout);
}

}  // namespace morvek::bench
