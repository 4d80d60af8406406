// Viewer path benchmark: relay -> viewer connection -> frame mailbox -> a
// waiting reader.
//
// Starts `morvek --server PORT` as its own process, registers a host on it
// over a plain socket, and lets an App in this process view that host
// through viewerConnect. A reader coroutine on the App's threads keeps asking
// waitFrame for anything newer, as the page's /frame requests do. Frames are
// 80 KB (--size) and carry their number in the first four bytes.
//
//   paced:  the host sends --rate frames a second for --seconds; per-frame
//           latency from the host's write to the reader's wake-up (p50, p99),
//           and the heap allocations and bytes of this process per frame;
//   flood:  the host writes frames back to back for --seconds; frames per
//           second published into the mailbox and seen by the reader.
//
// Allocations are counted by replacing operator new in this binary; the
// host's thread and the main thread are left out, so the figures are those of
// the viewer's own threads (reader, mailbox, waiter). Everything goes to
// 127.0.0.1; the relay is stopped by its pid, and a watchdog ends the run if
// it overstays.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "app/app.hpp"
#include "proto/framing.hpp"
#include "proto/wire.hpp"

extern char** environ;

// ---------------------------------------------------------------- allocation counting

namespace {

std::atomic<std::uint64_t> g_allocs{0};
std::atomic<std::uint64_t> g_bytes{0};
std::atomic<std::uint64_t> g_bigAllocs{0};  // blocks of 64 KB and more
std::atomic<std::uint64_t> g_bigBytes{0};
thread_local bool t_uncounted = false;

void* countedNew(std::size_t n) {
  if (!t_uncounted) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(n, std::memory_order_relaxed);
    if (n >= 64 * 1024) {
      g_bigAllocs.fetch_add(1, std::memory_order_relaxed);
      g_bigBytes.fetch_add(n, std::memory_order_relaxed);
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return countedNew(n); }
void* operator new[](std::size_t n) { return countedNew(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return countedNew(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
namespace app = morvek::app;
namespace proto = morvek::proto;
using boost::system::error_code;
using proto::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string exe = MORVEK_RELAY_EXE;
  std::size_t size = 80 * 1024;
  int rate = 60;
  double pacedSeconds = 5;
  double floodSeconds = 3;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--exe" && (v = value())) o.exe = v;
    else if (a == "--size" && (v = value())) o.size = std::strtoul(v, nullptr, 10);
    else if (a == "--rate" && (v = value())) o.rate = std::atoi(v);
    else if (a == "--seconds" && (v = value())) o.pacedSeconds = o.floodSeconds = std::atof(v);
    else {
      std::fprintf(stderr,
                   "usage: %s [--exe morvek] [--size bytes] [--rate frames/s] [--seconds s]\n",
                   argv[0]);
      return false;
    }
  }
  return o.size >= 4 && o.rate > 0;
}

// ---------------------------------------------------------------- the relay process

volatile sig_atomic_t g_relayPid = 0;

void onWatchdog(int) {
  const pid_t pid = g_relayPid;
  if (pid > 0) kill(pid, SIGKILL);
  static const char msg[] = "\nviewer bench: time limit reached, stopping\n";
  [[maybe_unused]] auto n = write(STDERR_FILENO, msg, sizeof msg - 1);
  _exit(3);
}

class RelayProcess {
 public:
  ~RelayProcess() { stop(); }

  // Starts the relay and waits (up to 10 s) for its "listening" line.
  bool start(const std::string& exe, unsigned short port) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    const std::string portText = std::to_string(port);
    std::vector<char*> args{const_cast<char*>(exe.c_str()), const_cast<char*>("--server"),
                            const_cast<char*>(portText.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      std::fprintf(stderr, "cannot start %s: %s\n", exe.c_str(), std::strerror(rc));
      return false;
    }
    g_relayPid = pid_;
    out_ = fds[0];
    const std::string ready = "berjalan di port " + portText;
    std::string text;
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[512];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.find(ready) != std::string::npos) return true;
      }
    }
    std::fprintf(stderr, "relay did not report listening: %s\n", text.c_str());
    return false;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGINT);
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 500 && !ended; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
        else std::this_thread::sleep_for(10ms);
      }
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      g_relayPid = 0;
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

unsigned short freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// ---------------------------------------------------------------- the host

// A blocking host on its own thread: registers, allows the viewer, sends
// frames.
class Host {
 public:
  explicit Host(unsigned short port) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
    socket_.set_option(tcp::no_delay(true));
  }

  bool send(std::uint8_t kind, std::span<const std::uint8_t> payload) {
    const auto header = proto::encodeHeader(kind, payload.size());
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(header),
                                                  asio::buffer(payload.data(), payload.size())};
    error_code ec;
    asio::write(socket_, bufs, ec);
    return !ec;
  }
  bool sendWire(const proto::wire& w) { return send(proto::kKindJSON, proto::bytes(proto::mustJSON(w))); }

  // The type of the next kind-1 message ("" on failure).
  std::string readType() {
    std::array<std::uint8_t, proto::kHeaderSize> h{};
    error_code ec;
    asio::read(socket_, asio::buffer(h), ec);
    if (ec) return {};
    std::string body(proto::decodeLength(h), '\0');
    asio::read(socket_, asio::buffer(body), ec);
    if (ec || h[0] != proto::kKindJSON) return {};
    auto w = proto::decodeWire(body);
    return w ? w->T : std::string();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// ---------------------------------------------------------------- the reader

struct Seen {
  std::uint32_t number;
  Clock::time_point at;
};

// Keeps asking for anything newer than it has, as the page does, until
// `stop` is set and one more frame has arrived.
asio::awaitable<void> readFrames(app::App& a, std::uint64_t after, std::vector<Seen>& seen,
                                 std::atomic<bool>& stop, std::atomic<bool>& shared) {
  while (!stop.load()) {
    auto [ec, note] = co_await a.frames().wait(after);
    if (ec || !note.jpeg || note.jpeg->size() < 4) co_return;
    const auto at = Clock::now();
    const auto& p = *note.jpeg;
    seen.push_back({(std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                        (std::uint32_t{p[2]} << 8) | p[3],
                    at});
    after = note.seq;
    {
      // The note's bytes are the slot's own, not a copy.
      const auto stored = a.frames().newest();
      if (stored.jpeg && stored.jpeg != note.jpeg && stored.seq == note.seq) shared = false;
    }
  }
}

proto::Payload numbered(std::uint32_t n, std::size_t size) {
  proto::Payload p(size, static_cast<std::uint8_t>(n * 7));
  p[0] = static_cast<std::uint8_t>(n >> 24);
  p[1] = static_cast<std::uint8_t>(n >> 16);
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
  return p;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::uint64_t frameSeq(app::App& a) { return a.frames().newest().seq; }

}  // namespace

int main(int argc, char** argv) {
  t_uncounted = true;  // the main thread drives; its allocations are not the viewer's
  Options o;
  if (!parse(argc, argv, o)) return 2;
  std::signal(SIGALRM, onWatchdog);
  std::signal(SIGINT, onWatchdog);
  alarm(static_cast<unsigned>(60 + 4 * (o.pacedSeconds + o.floodSeconds)));

  const unsigned short port = freePort();
  RelayProcess relay;
  if (!relay.start(o.exe, port)) return 1;
  setenv("MORVEK_RELAY", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);

  std::printf("viewer path: relay process -> viewer connection -> mailbox -> waiting reader\n");
  std::printf("  frame size %zu bytes, paced %d frames/s for %.1f s, flood for %.1f s\n", o.size,
              o.rate, o.pacedSeconds, o.floodSeconds);

  auto a = std::make_shared<app::App>();
  a->page().change([](app::pageFields& f) {
    f.cfg.ID = "999888777";
    f.name = "Bench";
  });
  const std::string hostID = "123123123";

  // Register, then let the viewer in.
  Host host(port);
  {
    proto::wire reg = proto::msgOf("reg");
    reg.ID = hostID;
    reg.Pw = "rahasia";
    reg.Name = "Host";
    if (!host.sendWire(reg) || host.readType() != "ok") {
      std::fprintf(stderr, "host registration failed\n");
      return 1;
    }
  }
  auto connected = asio::co_spawn(a->executor(), a->viewer().connect(hostID, "rahasia"), asio::use_future);
  if (host.readType() != "ask" || !host.sendWire(proto::msgOf("allow"))) return 1;
  if (auto err = connected.get()) {
    std::fprintf(stderr, "viewerConnect: %s\n", err->c_str());
    return 1;
  }
  if (host.readType() != "peer") return 1;

  auto runPhase = [&](bool paced, bool report, double seconds, std::vector<Clock::time_point>& sentAt,
                      std::vector<Seen>& seen, std::uint64_t& published, double& took) {
    std::atomic<bool> stop{false};
    std::atomic<bool> shared{true};
    seen.clear();
    seen.reserve(200'000);
    sentAt.clear();
    const std::uint64_t seqBefore = frameSeq(*a);
    auto reading = asio::co_spawn(a->executor(), readFrames(*a, seqBefore, seen, stop, shared),
                                  asio::use_future);
    std::this_thread::sleep_for(20ms);  // the reader is waiting
    const std::uint64_t allocs0 = g_allocs, bytes0 = g_bytes, big0 = g_bigAllocs, bigBytes0 = g_bigBytes;
    std::thread sender([&] {
      t_uncounted = true;
      const auto period = std::chrono::nanoseconds(1'000'000'000LL / o.rate);
      const auto start = Clock::now();
      const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(seconds));
      std::vector<proto::Payload> frames;
      for (std::uint32_t i = 0; i < 64; ++i) frames.push_back(numbered(0, o.size));
      for (std::uint32_t n = 0;; ++n) {
        const auto due = paced ? start + n * period : Clock::now();
        if (due >= end) break;
        if (paced) std::this_thread::sleep_until(due);
        auto& f = frames[n % frames.size()];
        f[0] = static_cast<std::uint8_t>(n >> 24);
        f[1] = static_cast<std::uint8_t>(n >> 16);
        f[2] = static_cast<std::uint8_t>(n >> 8);
        f[3] = static_cast<std::uint8_t>(n);
        sentAt.push_back(Clock::now());
        if (!host.send(proto::kKindFrame, f)) break;
      }
    });
    const auto t0 = Clock::now();
    sender.join();
    // Let the last frame through, then stop the reader with one more.
    std::this_thread::sleep_for(200ms);
    took = ms(Clock::now() - t0) / 1000.0;
    published = frameSeq(*a) - seqBefore;
    const std::uint64_t allocs = g_allocs - allocs0, bytes = g_bytes - bytes0;
    const std::uint64_t big = g_bigAllocs - big0, bigBytes = g_bigBytes - bigBytes0;
    stop = true;
    a->frames().publish(numbered(0xFFFFFFFFu, 4));
    reading.get();
    if (!seen.empty() && seen.back().number == 0xFFFFFFFFu) seen.pop_back();
    if (paced && report && published > 0) {
      const double n = static_cast<double>(published);
      std::printf("  heap, viewer threads: %.2f allocations and %.0f bytes per frame\n",
                  static_cast<double>(allocs) / n, static_cast<double>(bytes) / n);
      std::printf("  blocks of 64 KB and more: %llu for %llu frames (%.0f bytes per frame, %.2f x "
                  "the frame size)\n",
                  static_cast<unsigned long long>(big), static_cast<unsigned long long>(published),
                  static_cast<double>(bigBytes) / n,
                  static_cast<double>(bigBytes) / n / static_cast<double>(o.size));
      std::printf("  frame bytes copied per frame: one copy into the mailbox; the read buffer is "
                  "reused and every note shares the slot's bytes: %s\n",
                  shared ? "yes" : "NO");
    }
  };

  std::vector<Clock::time_point> sentAt;
  std::vector<Seen> seen;
  std::uint64_t published = 0;
  double took = 0;

  // A moment of frames first, so that buffers and caches that grow once have
  // grown; then paced: latency and allocations.
  runPhase(true, false, 0.5, sentAt, seen, published, took);
  runPhase(true, true, o.pacedSeconds, sentAt, seen, published, took);
  std::vector<double> lat;
  for (const auto& s : seen) {
    if (s.number < sentAt.size()) lat.push_back(ms(s.at - sentAt[s.number]));
  }
  std::printf("paced: %zu frames sent, %llu published, %zu seen by the reader\n", sentAt.size(),
              static_cast<unsigned long long>(published), seen.size());
  std::printf("  latency host write -> reader wakes: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              percentile(lat, 0.5), percentile(lat, 0.99), percentile(lat, 1.0));

  // Flood: throughput.
  runPhase(false, true, o.floodSeconds, sentAt, seen, published, took);
  const double secs = o.floodSeconds;
  std::printf("flood: %zu frames written by the host in %.1f s (%.0f/s)\n", sentAt.size(), secs,
              static_cast<double>(sentAt.size()) / secs);
  std::printf("  published into the mailbox: %llu (%.0f frames/s, %.0f MB/s); seen by the reader: "
              "%zu (%.0f frames/s)\n",
              static_cast<unsigned long long>(published), static_cast<double>(published) / secs,
              static_cast<double>(published) * static_cast<double>(o.size) / secs / 1e6,
              seen.size(), static_cast<double>(seen.size()) / secs);
  bool ordered = true;
  for (std::size_t i = 1; i < seen.size(); ++i) ordered &= seen[i - 1].number < seen[i].number;
  std::printf("  reader saw frames in increasing order: %s\n", ordered ? "yes" : "NO");

  asio::co_spawn(a->executor(), a->viewer().end(std::string()), asio::use_future).get();
  relay.stop();
  return 0;
}
