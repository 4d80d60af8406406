// Relay load generator.
//
// Starts `morvek --server PORT` as a separate process, drives it over loopback
// and prints what it measured. Three scenarios, all run by default:
//
//   --idle      many registered hosts that ping every 5 s: the relay's memory
//               and thread count, and ping->pong latency;
//   --forward   one host pushing 64 KB frames as fast as it can to one viewer,
//               next to a direct loopback stream of the same messages;
//   --sessions  many host-viewer pairs at 10 frames/s: relay CPU and frame
//               delivery latency.
//
// Every connection goes to 127.0.0.1; client sockets are bound to source
// addresses 127.0.1.1 .. 127.0.1.250 so that ephemeral ports do not run out.
// The relay is stopped by its pid when a scenario ends; a watchdog ends the
// whole run (and the relay) if it overstays its time limit.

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

// Handed to posix_spawn so that the relay runs with this tool's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace proto = morvek::proto;
using boost::system::error_code;
using proto::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Hosts and viewers share one password, so record() can fill it in for any record that carries an
// id.
constexpr const char* kPassword = "secret";
// The settle time before the idle window (6 s by default) has to stay above this period, or some
// hosts would enter the window without having pinged.
constexpr auto kPingPeriod = 5s;

// ---------------------------------------------------------------- options

struct Options {
  std::string exe = MORVEK_RELAY_EXE;
  unsigned short port = 0;  // 0: ask the kernel for a free one
  bool idle = false, forward = false, sessions = false;

  int hosts = 10'000;
  int checkpoint = 1'000;
  int bigHosts = 50'000;  // tried after `hosts` when the descriptor limits allow it
  double idleSettle = 6;
  double idleWindow = 30;

  double fwdWarmup = 1;
  double fwdSeconds = 5;
  int fwdFrameKB = 64;

  int pairs = 200;
  int fps = 10;
  int sessionFrameKB = 60;
  double sessionWarmup = 2;
  double sessionSeconds = 10;

  unsigned clientThreads = 2;
  int timeLimit = 280;
};

// The defaults quoted in the text are typed by hand and repeat the initialisers in Options, so a
// changed default has to be changed in both places. Only the relay path is filled in from the
// macro.
void usage() {
  std::printf(
      "usage: morvek_relay_bench [--idle] [--forward] [--sessions] [options]\n"
      "  (no scenario flag: all three)\n"
      "  --morvek PATH         relay executable (default: %s)\n"
      "  --port N              relay port (default: a free one)\n"
      "  --hosts N             idle scale: hosts (default 10000)\n"
      "  --checkpoint N        idle scale: hosts at the first sample (default 1000)\n"
      "  --big-hosts N         idle scale: larger size tried when the limits allow (default 50000, 0: off)\n"
      "  --idle-window S       idle scale: latency window in seconds (default 30)\n"
      "  --forward-seconds S   forwarding: measuring window (default 5)\n"
      "  --frame-kb N          forwarding: frame size in KiB (default 64)\n"
      "  --pairs N             sessions: host-viewer pairs (default 200)\n"
      "  --fps N               sessions: frames per second per host (default 10)\n"
      "  --session-frame-kb N  sessions: frame size in KiB (default 60)\n"
      "  --session-seconds S   sessions: measuring window (default 10)\n"
      "  --client-threads N    threads of this tool's event loop (default 2)\n"
      "  --time-limit S        the whole run ends after S seconds (default 280)\n",
      MORVEK_RELAY_EXE);
}

// Fills `o` from the command line, then forces the values the scenarios depend on into range.
// Returns false after printing a message for an unknown option or a missing value; main then
// prints the usage text. A value that does not parse also returns false.
bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Takes the next argument as the value of the current option. It advances the loop's own `i`,
    // so the value is not read again as an option. When no argument is left, `i` stays put and the
    // message can still name the option.
    auto value = [&](auto& out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        return false;
      }
      // `out` is a reference, so its type is decayed before the comparison. Strings are taken
      // whole, because stream extraction would cut a path at its first space.
      if constexpr (std::is_same_v<std::decay_t<decltype(out)>, std::string>) {
        out = argv[++i];
        return true;
      } else {
        std::istringstream in(argv[++i]);
        in >> out;
        // A number outside the range of the target type also fails here: 70000 for the unsigned
        // short port is rejected.
        return !in.fail();
      }
    };
    bool ok = true;
    if (a == "--idle") o.idle = true;
    else if (a == "--forward") o.forward = true;
    else if (a == "--sessions") o.sessions = true;
    else if (a == "--morvek") ok = value(o.exe);
    else if (a == "--port") ok = value(o.port);
    else if (a == "--hosts") ok = value(o.hosts);
    else if (a == "--checkpoint") ok = value(o.checkpoint);
    else if (a == "--big-hosts") ok = value(o.bigHosts);
    else if (a == "--idle-window") ok = value(o.idleWindow);
    else if (a == "--forward-seconds") ok = value(o.fwdSeconds);
    else if (a == "--frame-kb") ok = value(o.fwdFrameKB);
    else if (a == "--pairs") ok = value(o.pairs);
    else if (a == "--fps") ok = value(o.fps);
    else if (a == "--session-frame-kb") ok = value(o.sessionFrameKB);
    else if (a == "--session-seconds") ok = value(o.sessionSeconds);
    else if (a == "--client-threads") ok = value(o.clientThreads);
    else if (a == "--time-limit") ok = value(o.timeLimit);
    else if (a == "--help" || a == "-h") {
      usage();
      std::exit(0);
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      ok = false;
    }
    if (!ok) return false;
  }
  // Must follow the loop, since only then is it known that no scenario was picked.
  if (!o.idle && !o.forward && !o.sessions) o.idle = o.forward = o.sessions = true;
  // Raised to 1 before the next line, because std::clamp needs its upper bound to be no lower than
  // its lower one. With 500 hosts, the default checkpoint of 1000 becomes 500.
  o.hosts = std::max(o.hosts, 1);
  o.checkpoint = std::clamp(o.checkpoint, 1, o.hosts);
  // With no thread running the event loop, the scenarios would wait forever on their futures.
  o.clientThreads = std::max(o.clientThreads, 1u);
  // The frame period is one second divided by this number, so it must not be 0.
  o.fps = std::max(o.fps, 1);
  // At least 1 KiB keeps room for the 8-byte send time that paceFrames writes at the start of each
  // frame.
  o.sessionFrameKB = std::max(o.sessionFrameKB, 1);
  return true;
}

// ---------------------------------------------------------------- /proc

struct ProcStatus {
  long rssKB = -1;
  long threads = -1;
};

ProcStatus readStatus(pid_t pid) {
  ProcStatus st;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The offsets are the lengths of the labels, 6 and 8; atol skips the blanks that follow and
    // stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) st.rssKB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) st.threads = std::atol(line.c_str() + 8);
  }
  return st;
}

// User plus system time of the process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is wrapped in parentheses and may contain spaces or a closing parenthesis
  // itself. Searching from the end finds the one that closes it, and the fields after it can be
  // split at blanks.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  std::string tok;
  while (rest >> tok) f.push_back(tok);
  // Fields after the command name start at field 3 (state); utime and stime
  // are fields 14 and 15.
  if (f.size() < 13) return -1;
  // Field 3 lands in f[0], hence field n in f[n - 3]: utime is f[11] and stime f[12]. This is also
  // why at least 13 entries are required.
  const double ticks = std::stod(f[11]) + std::stod(f[12]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Busy and total time of all processors, from /proc/stat, in clock ticks.
struct MachineCpu {
  double busy = 0, total = 0;
};

MachineCpu machineCpu() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  MachineCpu m;
  double v[10] = {};
  // Stops at the first value that cannot be read; the remaining entries keep 0, so a shorter line
  // still adds up.
  for (int i = 0; i < 10 && in >> v[i]; ++i) m.total += v[i];
  // user nice system idle iowait irq softirq steal guest guest_nice: guest
  // time is already counted in user.
  m.total -= v[8] + v[9];
  // Idle (v[3]) and iowait (v[4]) count as time not worked.
  m.busy = m.total - v[3] - v[4];
  return m;
}

// How busy the whole machine was between two readings, in percent of one
// processor (2 processors fully busy = 200 %).
double machineBusy(const MachineCpu& a, const MachineCpu& b) {
  // Both readings are totals since boot, so only their difference describes the window. On 4
  // processors, 300 busy ticks out of 1200 give 300 / 1200 * 4 * 100 = 100 %, one processor's
  // worth.
  const double total = b.total - a.total;
  if (total <= 0) return 0;
  return (b.busy - a.busy) / total * std::thread::hardware_concurrency() * 100;
}

double ownCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// CPU use over a measuring window: the relay's (when it runs as a process of
// its own), this tool's and the whole machine's, in % of one core.
class CpuWindow {
 public:
  // Construction opens the window. The start time is read last, after the /proc reads, so that
  // their duration is not counted as part of the window.
  explicit CpuWindow(pid_t relayPid)
      : relayPid_(relayPid),
        relay0_(relayPid > 0 ? cpuSeconds(relayPid) : 0),
        own0_(ownCpuSeconds()),
        machine0_(machineCpu()),
        start_(Clock::now()) {}

  // Callers unpack this with structured bindings in the order seconds, relay, own, busy.
  // Reordering the fields would swap the printed figures without a compile error. relayCpu stays
  // at -1 when no relay is measured.
  struct Figures {
    double seconds = 0, relayCpu = -1, ownCpu = 0, busy = 0;
  };

  // Closes the window by subtracting the readings taken at construction. Dividing by the measured
  // time, not the requested one, absorbs a sleep that overran: 2.5 s of CPU time over 5 s is 50 %.
  Figures finish() const {
    Figures f;
    f.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    f.busy = machineBusy(machine0_, machineCpu());
    if (relayPid_ > 0) f.relayCpu = (cpuSeconds(relayPid_) - relay0_) / f.seconds * 100;
    f.ownCpu = (ownCpuSeconds() - own0_) / f.seconds * 100;
    return f;
  }

 private:
  pid_t relayPid_;
  double relay0_, own0_;
  MachineCpu machine0_;
  Clock::time_point start_;
};

// The soft "Max open files" limit of a running process; -1 if unknown.
long openFileLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      // 14 is the length of the label; the first word after it is the soft limit, and the hard
      // limit that follows is left unread.
      std::istringstream f(line.substr(14));
      std::string soft;
      f >> soft;
      // Stands for no limit as a plain number, so callers can compare it with a needed count.
      // ownFileLimit uses the same value.
      if (soft == "unlimited") return 1L << 30;
      return std::atol(soft.c_str());
    }
  }
  return -1;
}

// Lifts the soft limit to the hard one, which needs no privilege. A relay started afterwards
// inherits the raised limit. Errors are ignored here because descriptorShortage checks the limits
// really in force.
void raiseOwnFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

long ownFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  return lim.rlim_cur == RLIM_INFINITY ? (1L << 30) : static_cast<long>(lim.rlim_cur);
}

double mb(long kb) { return kb / 1024.0; }

// ---------------------------------------------------------------- the relay process

// The pid the watchdog kills if the run overstays; 0 when no relay runs.
volatile sig_atomic_t g_relayPid = 0;

// Signal handler for the time limit, Ctrl-C and termination. It may interrupt any code, so it
// sticks to calls allowed in a handler: kill, write and _exit. As _exit runs no destructors, the
// relay has to be killed here or it would outlive this tool. Exit status 3 marks such a run.
void onWatchdog(int sig) {
  const pid_t pid = g_relayPid;
  if (pid > 0) kill(pid, SIGKILL);
  const char* msg = sig == SIGALRM ? "\nrelay bench: time limit reached, stopping\n"
                                   : "\nrelay bench: interrupted, stopping\n";
  [[maybe_unused]] auto n = write(STDERR_FILENO, msg, std::strlen(msg));
  _exit(3);
}

// Owns one relay child process and the read end of the pipe on its standard output. Copying is
// disabled because two owners would signal and reap the same pid. The destructor stops the relay,
// so a scenario may return early without leaving it running.
class RelayProcess {
 public:
  RelayProcess() = default;
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  ~RelayProcess() { stop(); }

  // Starts the relay and waits (up to 10 s) for its "listening" line.
  bool start(const std::string& exe, unsigned short port, std::string& err) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy made on its standard output by
    // dup2 does not carry the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      err = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    const std::string portText = std::to_string(port);
    // The argument array must end with a null pointer, and its pointers refer to `exe` and
    // `portText`, which live until the spawn has returned. The casts are needed only because the
    // interface takes non-const char pointers.
    std::vector<char*> args{const_cast<char*>(exe.c_str()), const_cast<char*>("--server"),
                            const_cast<char*>(portText.c_str()), nullptr};
    pid_t pid = -1;
    // Returns the error number directly instead of setting errno, so the message below is built
    // from rc. The path is used as it is, without a search through PATH.
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop its write end, or read would not report end of file when the relay
    // exits.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      err = "cannot start " + exe + ": " + std::strerror(rc);
      return false;
    }
    pid_ = pid;
    out_ = fds[0];
    // From here on the watchdog can end the relay too, even while this function is still waiting
    // for it.
    g_relayPid = pid;

    const std::string ready = "berjalan di port " + portText;
    // Output is collected across reads because the ready line may arrive in pieces. It also goes
    // into the error message if the relay never gets that far.
    std::string text;
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      // The 100 ms timeout keeps the loop turning, so the deadline and an early exit of the relay
      // are noticed even when it prints nothing.
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[512];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
        if (text.find(ready) != std::string::npos) return true;
        if (n == 0) break;  // the relay closed its output: it has ended
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has reaped the child and its pid may be reused. Both copies are cleared so that
        // neither stop() nor the watchdog signals an unrelated process.
        pid_ = -1;
        g_relayPid = 0;
        break;
      }
    }
    err = "relay did not report listening on port " + portText;
    if (!text.empty()) err += "; it printed: " + text;
    // Closes the pipe, and ends and reaps the relay if it is still there, so a failed start leaves
    // nothing behind.
    stop();
    return false;
  }

  pid_t pid() const { return pid_; }

  // SIGINT, then SIGKILL if it has not ended within 10 s.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGINT);
      int status = 0;
      bool ended = false;
      // 1000 rounds of 10 ms make up the 10 s. Polling with WNOHANG is what allows giving up; a
      // blocking wait could hang on a relay that ignores SIGINT.
      for (int i = 0; i < 1000 && !ended; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
        else std::this_thread::sleep_for(10ms);
      }
      if (!ended) {
        std::printf("  (relay did not end within 10 s of SIGINT; killed)\n");
        kill(pid_, SIGKILL);
        // This wait may block, since SIGKILL cannot be ignored; it reaps the child so that no
        // zombie remains.
        waitpid(pid_, &status, 0);
      }
      g_relayPid = 0;
      pid_ = -1;
    }
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A port nobody listens on right now, chosen by the kernel.
unsigned short freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// ---------------------------------------------------------------- client side

// This tool's event loop: a few threads running one io_context. Stopping it
// destroys every coroutine still suspended on it, and the sockets they own.
class Client {
 public:
  // The work guard exists before the threads start. Without it, run() would return at once on an
  // empty io_context and the threads would be gone before the first coroutine is spawned.
  explicit Client(unsigned threads) : guard_(ioc.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  ~Client() { shutdown(); }
  // Once the threads are joined no coroutine runs any more, so counters and failure lists can be
  // read as final. A second call finds no threads and does no harm, which lets the destructor call
  // it again.
  void shutdown() {
    guard_.reset();
    ioc.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Suspended coroutines are destroyed together with this object. State they refer to must
  // therefore be declared before the Client, so that it is destroyed after it.
  asio::io_context ioc;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Problems seen by client coroutines: counted, the first few kept.
struct Failures {
  std::atomic<long> count{0};
  std::mutex m;
  std::vector<std::string> first;

  void add(std::string what) {
    count.fetch_add(1);
    // The count is atomic, but the list needs the lock because coroutines on several threads may
    // fail at the same moment.
    std::lock_guard g(m);
    if (first.size() < 3) first.push_back(std::move(what));
  }
  void print(const char* indent) {
    if (count == 0) return;
    std::printf("%s%ld client errors, first: ", indent, count.load());
    std::lock_guard g(m);
    for (std::size_t i = 0; i < first.size(); ++i) std::printf("%s%s", i ? "; " : "", first[i].c_str());
    std::printf("\n");
  }
};

// Ends a detached client task; escaped exceptions count as failures.
Failures* g_failures = nullptr;
// Completion handler for co_spawn. An exception let through here would leave io_context::run() and
// end the program, so it is rethrown and caught on the spot to get at its text.
void taskDone(std::exception_ptr e) {
  if (!e || !g_failures) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    g_failures->add(x.what());
  } catch (...) {
    g_failures->add("unknown exception");
  }
}

// Cycles through 250 source addresses: idx 0 gives a last byte of 1, idx 249 gives 250 and idx 250
// starts over at 1. Each address has its own range of ephemeral ports towards the relay, so 50000
// hosts need only 200 ports on each.
asio::ip::address_v4 sourceAddress(unsigned idx) {
  return asio::ip::address_v4((127u << 24) | (1u << 8) | (1u + idx % 250u));
}

// Opens `s`, binds it to a 127.0.1.x source address and connects to the relay.
asio::awaitable<error_code> dial(tcp::socket& s, unsigned short port, unsigned idx) {
  error_code ec;
  s.open(tcp::v4(), ec);
  if (ec) co_return ec;
  // Port 0 leaves the choice of the source port to the kernel; only the address is fixed. The
  // socket has to be open before it can be bound.
  s.bind(tcp::endpoint(sourceAddress(idx), 0), ec);
  if (ec) co_return ec;
  // as_tuple delivers the error as a value instead of an exception, so a refused connection
  // becomes an ordinary return value.
  auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                        asio::as_tuple(asio::use_awaitable));
  if (cec) co_return cec;
  proto::setupTCP(s);
  co_return error_code{};
}

asio::awaitable<error_code> sendWire(tcp::socket& s, const proto::wire& w) {
  // A named local keeps the text alive in the coroutine frame until the write has finished.
  const std::string text = proto::mustJSON(w);
  co_return co_await proto::writeMsg(s, proto::kKindJSON, proto::bytes(text));
}

proto::wire record(std::string t, std::string id = {}, std::string name = {}) {
  proto::wire w;
  w.T = std::move(t);
  w.ID = std::move(id);
  // The password goes only with records that name an id, \"reg\" and \"conn\". \"ping\" and
  // \"allow\" are sent on a connection that is already introduced and carry neither.
  if (!w.ID.empty()) w.Pw = kPassword;
  w.Name = std::move(name);
  return w;
}

// Reads one message and checks that it is the control record `t`. On a
// mismatch returns what came instead.
asio::awaitable<std::string> expect(tcp::socket& s, std::string_view t) {
  proto::Message m;
  if (const auto ec = co_await proto::readMsg(s, m)) co_return "read: " + ec.message();
  if (m.kind != proto::kKindJSON) co_return "kind " + std::to_string(m.kind) + " message";
  const auto w = proto::decodeWire(m.payload);
  if (!w) co_return "undecodable record";
  if (w->T != t) {
    std::string why = "got \"" + w->T + "\"";
    if (!w->Msg.empty()) why += " (" + w->Msg + ")";
    co_return why + " instead of \"" + std::string(t) + "\"";
  }
  co_return std::string();
}

// Each scenario passes its own base, which gives ids of nine digits: base 100000000 and i = 42
// give \"100000042\".
std::string hostID(int base, int i) { return std::to_string(base + i); }

// Registers a host on `s`. Empty on success.
asio::awaitable<std::string> registerHost(tcp::socket& s, unsigned short port, unsigned idx,
                                          const std::string& id) {
  if (const auto ec = co_await dial(s, port, idx)) co_return "connect: " + ec.message();
  if (const auto ec = co_await sendWire(s, record("reg", id, "bench host")))
    co_return "reg: " + ec.message();
  co_return co_await expect(s, "ok");
}

// Registers a host, connects a viewer to it and has the host allow it.
asio::awaitable<std::string> openPair(tcp::socket& host, tcp::socket& view, unsigned short port,
                                      unsigned idx, std::string id) {
  // Host and viewer take neighbouring indices, so pair 3 uses 6 and 7 and no two ends share an
  // index.
  if (auto err = co_await registerHost(host, port, idx * 2, id); !err.empty())
    co_return "host: " + err;
  if (const auto ec = co_await dial(view, port, idx * 2 + 1)) co_return "viewer connect: " + ec.message();
  if (const auto ec = co_await sendWire(view, record("conn", id, "bench viewer")))
    co_return "conn: " + ec.message();
  if (auto err = co_await expect(view, "wait"); !err.empty()) co_return "viewer: " + err;
  if (auto err = co_await expect(host, "ask"); !err.empty()) co_return "host: " + err;
  if (const auto ec = co_await sendWire(host, record("allow"))) co_return "allow: " + ec.message();
  if (auto err = co_await expect(view, "ok"); !err.empty()) co_return "viewer: " + err;
  if (auto err = co_await expect(host, "peer"); !err.empty()) co_return "host: " + err;
  co_return std::string();
}

// Latency samples in microseconds, from any thread.
struct Samples {
  std::mutex m;
  std::vector<double> us;
  void add(Clock::duration d) {
    const double v = std::chrono::duration<double, std::micro>(d).count();
    std::lock_guard g(m);
    us.push_back(v);
  }
  struct Summary {
    std::size_t n = 0;
    double p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0;
  };
  // Sorts the samples in place under the lock, so it may run while coroutines still add some. With
  // no samples all figures are 0, which would pass a latency target; runIdle therefore checks n as
  // well.
  Summary summary() {
    std::lock_guard g(m);
    Summary s;
    s.n = us.size();
    if (us.empty()) return s;
    std::sort(us.begin(), us.end());
    auto rank = [&](double q) {
      // With 1000 samples, q = 0.99 picks index 990 of the sorted list. The min below keeps the
      // index on the last sample at most.
      auto i = static_cast<std::size_t>(q * static_cast<double>(us.size()));
      return us[std::min(i, us.size() - 1)];
    };
    s.p50 = rank(0.50);
    s.p90 = rank(0.90);
    s.p99 = rank(0.99);
    s.p999 = rank(0.999);
    s.max = us.back();
    return s;
  }
};

void sleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// ---------------------------------------------------------------- idle scale

struct IdleState {
  std::atomic<int> registered{0};
  std::atomic<int> failed{0};
  std::atomic<int> inflight{0};
  std::atomic<bool> recording{false};
  std::atomic<long> pings{0};       // answered inside the window
  std::atomic<long> pingErrors{0};  // connections lost while pinging
  Samples latency;
  Failures failures;
};

// One simulated host: it registers, then pings until the connection breaks. It has no normal end;
// a healthy host is still suspended when the Client is shut down and is then dropped without
// counting as an error.
asio::awaitable<void> idleHost(IdleState& st, unsigned short port, int i, int total) {
  tcp::socket s(co_await asio::this_coro::executor);
  const std::string err = co_await registerHost(s, port, static_cast<unsigned>(i), hostID(100'000'000, i));
  // Given back on success and failure alike, before the result is examined. Otherwise failed hosts
  // would use up the 128 slots and launch would stall until its deadline.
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
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Taken before the record is encoded, so the latency includes this tool's own encoding,
    // decoding and scheduling as well as the relay's share.
    const auto t0 = Clock::now();
    if (co_await sendWire(s, record("ping"))) break;
    bool pong = false;
    // Other messages may arrive in between and are skipped; only a \"pong\" or a read error ends
    // the wait.
    while (!pong) {
      if (co_await proto::readMsg(s, m)) break;
      if (m.kind != proto::kKindJSON) continue;
      const auto w = proto::decodeWire(m.payload);
      pong = w && w->T == "pong";
    }
    if (!pong) break;
    // Decided when the answer arrives: a ping sent just before the window counts if its pong falls
    // inside it, and one answered after the window does not.
    if (st.recording.load(std::memory_order_relaxed)) {
      st.latency.add(Clock::now() - t0);
      st.pings.fetch_add(1, std::memory_order_relaxed);
    }
    // Advances from the planned time, not from now, so the rhythm does not drift. If an answer
    // took 12 s, the slots at 5 s and 10 s are passed over and the next ping goes out at 15 s,
    // without a burst to catch up.
    next += kPingPeriod;
    while (next < Clock::now()) next += kPingPeriod;
  }
  // Reached only through a failed send or read, so a lost host is counted once.
  st.pingErrors.fetch_add(1);
}

// Why `hosts` connections cannot be held here, or empty if they can.
std::string descriptorShortage(int hosts, long relayLimit) {
  const long need = hosts + 64L;
  const long own = ownFileLimit();
  std::string why;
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

// Runs one idle-scale size against a fresh relay. Returns false when it could
// not be run at all.
bool runIdle(const Options& o, int n, bool withCheckpoint, long& relayFileLimit) {
  std::printf("\n== Idle scale: %d hosts, ping every %lld s ==\n", n,
              static_cast<long long>(kPingPeriod.count()));
  std::fflush(stdout);
  RelayProcess relay;
  std::string err;
  const unsigned short port = o.port ? o.port : freePort();
  if (!relay.start(o.exe, port, err)) {
    std::printf("  could not start the relay: %s\n", err.c_str());
    return false;
  }
  sleepFor(0.3);
  relayFileLimit = openFileLimit(relay.pid());
  if (const auto why = descriptorShortage(n, relayFileLimit); !why.empty()) {
    std::printf("  not run: %s\n", why.c_str());
    return false;
  }

  // The baseline for the memory per host; it has to be read before the first connection is opened.
  const ProcStatus before = readStatus(relay.pid());
  std::printf("  relay before hosts       : RSS %7.1f MB, %ld threads\n", mb(before.rssKB),
              before.threads);
  std::fflush(stdout);

  // Declared before the Client so that it outlives the coroutines that refer to it.
  IdleState st;
  g_failures = &st.failures;
  Client client(o.clientThreads);
  const auto setupStart = Clock::now();
  // One deadline covers both calls of launch, so a slow first batch leaves less time for the
  // second.
  const auto setupDeadline = setupStart + 150s;
  bool setupOK = true;
  ProcStatus atCheckpoint;

  // Starts hosts [from, to), at most 128 handshakes at a time, and waits until
  // every one has registered or failed.
  auto launch = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      // Caps the handshakes under way, so that the hosts do not all connect to the relay in one
      // burst.
      while (st.inflight.load() >= 128) {
        if (Clock::now() > setupDeadline) return false;
        std::this_thread::sleep_for(200us);
      }
      // Raised here and not inside the coroutine, which may start later; the loop could otherwise
      // run past 128 before any of them had counted itself.
      st.inflight.fetch_add(1);
      asio::co_spawn(client.ioc, idleHost(st, port, i, n), taskDone);
    }
    // The counters run across both calls, so they are compared with `to` and not with the size of
    // the batch: launch(1000, 10000) waits until the sum reaches 10000.
    while (st.registered.load() + st.failed.load() < to) {
      if (Clock::now() > setupDeadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };

  // Without a checkpoint below n, atCheckpoint keeps its -1 values and the lines that depend on it
  // are not printed.
  if (withCheckpoint && o.checkpoint < n) {
    setupOK = launch(0, o.checkpoint);
    sleepFor(1.0);
    atCheckpoint = readStatus(relay.pid());
    // Skipped if the first batch ran out of time, since the shared deadline has passed.
    if (setupOK) setupOK = launch(o.checkpoint, n);
  } else {
    setupOK = launch(0, n);
  }
  const double setupSeconds = secondsSince(setupStart);
  std::printf("  registration             : %d hosts in %.1f s (%.0f/s), %d failed\n",
              st.registered.load(), setupSeconds, st.registered.load() / setupSeconds,
              st.failed.load());
  st.failures.print("  ");
  if (!setupOK) std::printf("  registration did not finish within 150 s\n");
  if (atCheckpoint.rssKB >= 0) {
    std::printf("  relay at %6d hosts      : RSS %7.1f MB, %ld threads\n", o.checkpoint,
                mb(atCheckpoint.rssKB), atCheckpoint.threads);
  }
  std::fflush(stdout);

  // Steady state: every host has pinged at least once before the window.
  sleepFor(o.idleSettle);
  // Read before the window opens, to be compared with the figure after it: memory that grows under
  // pings alone shows up as a difference between the two.
  const ProcStatus atN = readStatus(relay.pid());
  const CpuWindow cpu(relay.pid());
  // The flag is raised after the CPU readings and lowered before finish(), so samples are
  // collected only within the span that the CPU figures cover.
  st.recording = true;
  sleepFor(o.idleWindow);
  st.recording = false;
  const auto [window, relayCpu, ownCpu, busy] = cpu.finish();
  const ProcStatus after = readStatus(relay.pid());
  const auto lat = st.latency.summary();

  // Example: growth from 10240 KB to 61440 KB with 10000 hosts is 51200 / 10000 = 5.1 KB each. If
  // no host registered, 0 is printed instead of dividing by zero.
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
  // \"%u00\" prints the processor count followed by two zeros, so 4 processors read as \"400 %\",
  // the ceiling for the machine figure.
  std::printf("  CPU in the window        : relay %.1f %%, this tool %.1f %%, whole machine %.0f %% "
              "of %u00 %%\n",
              relayCpu, ownCpu, busy, std::thread::hardware_concurrency());
  if (st.pingErrors > 0) std::printf("  connections lost while pinging: %ld\n", st.pingErrors.load());
  const bool allUp = st.registered == n;
  // The memory target applies from 10000 hosts up. It also requires that all hosts registered, as
  // a run with failed hosts would use less memory, and both readings must be below 100 * 1024 KB.
  if (n >= 10'000) {
    std::printf("  target: %d hosts under 100 MB RSS : %s\n", n,
                verdict(allUp && after.rssKB < 100 * 1024 && atN.rssKB < 100 * 1024));
  }
  // Samples are in microseconds, so 5000 is 5 ms.
  std::printf("  target: ping p99 under 5 ms        : %s\n", verdict(lat.n > 0 && lat.p99 < 5000));
  if (atCheckpoint.threads > 0) {
    std::printf("  target: threads flat (%ld at %d, %ld at %d) : %s\n", atCheckpoint.threads,
                o.checkpoint, atN.threads, n, verdict(atN.threads <= atCheckpoint.threads));
  }
  std::fflush(stdout);

  // The client stops first. If the relay went away while hosts were still pinging, each of them
  // would report a lost connection.
  client.shutdown();
  g_failures = nullptr;
  relay.stop();
  return true;
}

// The first run also finds out the relay's descriptor limit, which then decides about the larger
// size without starting another relay. If that run got no reading, -1 remains and only this tool's
// own limit is checked. A big-hosts value of 0, or one not above `hosts`, skips the second run.
void idleScenario(const Options& o) {
  long relayLimit = -1;
  runIdle(o, o.hosts, true, relayLimit);
  if (o.bigHosts > o.hosts) {
    const auto why = descriptorShortage(o.bigHosts, relayLimit);
    if (!why.empty()) {
      std::printf("\n== Idle scale: %d hosts ==\n  not possible here: %s.\n", o.bigHosts,
                  why.c_str());
    } else {
      runIdle(o, o.bigHosts, false, relayLimit);
    }
  }
}

// ---------------------------------------------------------------- forwarding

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
    // Counts a completed write, which says that the frame was handed over for sending, not that
    // the other end has read it.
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
    // Control records may arrive between frames and must not count. The byte count below covers
    // the payload alone, without the framing around it.
    if (m.kind != proto::kKindFrame) continue;
    st.frames.fetch_add(1, std::memory_order_relaxed);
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
  const auto f0 = st.frames.load(), b0 = st.bytes.load(), s0 = st.sent.load();
  const CpuWindow cpu(relayPid);
  sleepFor(o.fwdSeconds);
  const auto [secs, relayCpu, ownCpu, busy] = cpu.finish();
  Rate r;
  r.busy = busy;
  r.fps = (st.frames.load() - f0) / secs;
  r.mibps = (st.bytes.load() - b0) / secs / (1024.0 * 1024.0);
  r.sentFps = (st.sent.load() - s0) / secs;
  r.relayCpu = relayCpu;
  r.ownCpu = ownCpu;
  return r;
}

asio::awaitable<error_code> acceptOne(tcp::acceptor& a, tcp::socket& s) {
  auto [ec] = co_await a.async_accept(s, asio::as_tuple(asio::use_awaitable));
  // dial does the same for its side, so both ends of a stream run with the same socket setup.
  if (!ec) proto::setupTCP(s);
  co_return ec;
}

// Measures the same stream three ways: directly, through passOn, and through the relay. Each has
// its own state and Client, so nothing carries over except the rates, and the first two serve as
// yardsticks for the third. A path that cannot be set up ends the scenario.
void forwardScenario(const Options& o) {
  const std::size_t frameBytes = static_cast<std::size_t>(o.fwdFrameKB) * 1024;
  std::printf("\n== Forwarding: one host -> one viewer, %d KiB frames, %.0f s window ==\n",
              o.fwdFrameKB, o.fwdSeconds);
  std::fflush(stdout);
  // Shared by all three senders by reference, so it is declared outside their blocks. drainFrames
  // looks only at the size, not at the content.
  const proto::Payload frame(frameBytes, 0xA5);

  // Direct loopback stream, no relay in between.
  Rate direct;
  {
    StreamState st;
    g_failures = &st.failures;
    Client client(o.clientThreads);
    // Listens as soon as it is constructed, so the dial below cannot arrive too early. Port 0 lets
    // the kernel choose, and local_endpoint() tells the dialer which port it got.
    tcp::acceptor acc(client.ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket snd(client.ioc), rcv(client.ioc);
    // use_future lets the main thread block on a coroutine that runs on the client threads.
    auto accepted = asio::co_spawn(client.ioc, acceptOne(acc, rcv), asio::use_future);
    auto dialed = asio::co_spawn(client.ioc, dial(snd, acc.local_endpoint().port(), 0), asio::use_future);
    const error_code e1 = dialed.get(), e2 = accepted.get();
    if (e1 || e2) {
      std::printf("  direct stream could not connect: %s\n", (e1 ? e1 : e2).message().c_str());
      return;
    }
    // The reader is started before the sender, so frames have a taker from the beginning.
    asio::co_spawn(client.ioc, drainFrames(std::move(rcv), st), taskDone);
    asio::co_spawn(client.ioc, pushFrames(std::move(snd), frame, st), taskDone);
    direct = measureStream(st, o, 0);
    // Stops the streams before the failures are printed, so the list no longer changes and the
    // stop itself adds no entry.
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
    // Two connections in a row: snd to in, then out to rcv, with passOn joining in and out.
    tcp::socket snd(client.ioc), in(client.ioc), out(client.ioc), rcv(client.ioc);
    auto acc1 = asio::co_spawn(client.ioc, acceptOne(a1, in), asio::use_future);
    auto dial1 = asio::co_spawn(client.ioc, dial(snd, a1.local_endpoint().port(), 0), asio::use_future);
    auto acc2 = asio::co_spawn(client.ioc, acceptOne(a2, rcv), asio::use_future);
    auto dial2 = asio::co_spawn(client.ioc, dial(out, a2.local_endpoint().port(), 1), asio::use_future);
    error_code ec;
    // Waits for all four before judging, and keeps the first error for the message.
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
  if (!relay.start(o.exe, port, err)) {
    std::printf("  could not start the relay: %s\n", err.c_str());
    return;
  }
  Rate via;
  {
    StreamState st;
    g_failures = &st.failures;
    Client client(o.clientThreads);
    tcp::socket host(client.ioc), view(client.ioc);
    // Blocks until the whole handshake is done, so both sockets are free to be moved into the
    // stream coroutines below.
    err = asio::co_spawn(client.ioc, openPair(host, view, port, 0, "200000000"), asio::use_future).get();
    if (!err.empty()) {
      std::printf("  host-viewer pair could not be set up: %s\n", err.c_str());
      return;
    }
    asio::co_spawn(client.ioc, drainFrames(std::move(view), st), taskDone);
    asio::co_spawn(client.ioc, pushFrames(std::move(host), frame, st), taskDone);
    // With the relay's real pid, the CPU figures now separate the relay from this tool.
    via = measureStream(st, o, relay.pid());
    client.shutdown();
    st.failures.print("  relay: ");
    g_failures = nullptr;
  }
  relay.stop();

  std::printf("  through the relay        : %8.0f frames/s, %8.1f MiB/s   (CPU: relay %.0f %%, "
              "this tool %.0f %%, machine %.0f %%)\n",
              via.fps, via.mibps, via.relayCpu, via.ownCpu, via.busy);
  // Compares frames written by the host with frames read by the viewer in the same window: 4000/s
  // written and 3000/s received print as 75 %.
  std::printf("  host wrote               : %8.0f frames/s; the relay passed on %.0f %% of them\n",
              via.sentFps, via.sentFps > 0 ? via.fps / via.sentFps * 100 : 0);
  // A direct rate of 0 gives a ratio of 0, and so a missed target, instead of a division by zero.
  const double ratio = direct.mibps > 0 ? via.mibps / direct.mibps : 0;
  std::printf("  relay / direct           : %.0f %%   (relay / plain hop: %.0f %%)\n", ratio * 100,
              hop.mibps > 0 ? via.mibps / hop.mibps * 100 : 0);
  std::printf("  target: at least 70 %% of the direct stream : %s\n", verdict(ratio >= 0.70));
  std::fflush(stdout);
}

// ---------------------------------------------------------------- many sessions

struct SessionState {
  std::atomic<bool> recording{false};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> skippedTicks{0};
  Samples latency;
  Failures failures;
};

// Host and viewer live in this one process and read the same steady clock, so a send time can be
// subtracted from an arrival time without any synchronisation.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A host at a fixed frame rate; the first 8 bytes of each frame carry the
// send time.
asio::awaitable<void> paceFrames(tcp::socket s, std::size_t frameBytes, Clock::duration period,
                                 Clock::duration phase, SessionState& st) {
  // One buffer serves all frames of the host. It can be stamped again because the previous write
  // has been awaited by then.
  proto::Payload frame(frameBytes, 0x3C);
  asio::steady_timer timer(s.get_executor());
  auto next = Clock::now() + phase;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Stamped after the timer has fired, so a late wake-up does not count as delivery latency.
    // memcpy avoids assumptions about the alignment of the buffer.
    const std::int64_t t = nowNs();
    std::memcpy(frame.data(), &t, sizeof t);
    if (const auto ec = co_await proto::writeMsg(s, proto::kKindFrame, frame)) {
      st.failures.add("host: " + ec.message());
      co_return;
    }
    st.sent.fetch_add(1, std::memory_order_relaxed);
    // A host that falls behind skips ticks instead of sending a burst. With a period of 100 ms and
    // a write that ends 250 ms after its planned time, the ticks at 100 and 200 ms are counted as
    // skipped and the next frame goes out at 300 ms.
    next += period;
    while (next < Clock::now()) {
      next += period;
      st.skippedTicks.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

asio::awaitable<void> timeFrames(tcp::socket s, SessionState& st) {
  proto::Message m;
  for (;;) {
    if (const auto ec = co_await proto::readMsg(s, m)) {
      st.failures.add("viewer: " + ec.message());
      co_return;
    }
    // A frame too short to hold the send time is ignored; reading it would run past the payload.
    if (m.kind != proto::kKindFrame || m.payload.size() < 8) continue;
    std::int64_t t = 0;
    std::memcpy(&t, m.payload.data(), sizeof t);
    st.received.fetch_add(1, std::memory_order_relaxed);
    // Every timed frame is counted as received, but its latency is kept only inside the window.
    if (st.recording.load(std::memory_order_relaxed)) st.latency.add(std::chrono::nanoseconds(nowNs() - t));
  }
}

void sessionsScenario(const Options& o) {
  const std::size_t frameBytes = static_cast<std::size_t>(o.sessionFrameKB) * 1024;
  // The second is converted to clock ticks before dividing. In whole seconds, 1 / 30 would be cut
  // to 0; this way 10 frames/s give 100 ms.
  const auto period = std::chrono::duration_cast<Clock::duration>(1s) / o.fps;
  std::printf("\n== Many sessions: %d host-viewer pairs, %d frames/s of %d KiB each ==\n", o.pairs,
              o.fps, o.sessionFrameKB);
  std::fflush(stdout);
  RelayProcess relay;
  std::string err;
  const unsigned short port = o.port ? o.port : freePort();
  if (!relay.start(o.exe, port, err)) {
    std::printf("  could not start the relay: %s\n", err.c_str());
    return;
  }
  SessionState st;
  g_failures = &st.failures;
  {
    Client client(o.clientThreads);
    const auto t0 = Clock::now();
    int ready = 0;
    // Pairs are opened one after another, each awaited through its future, because openPair works
    // on the local sockets by reference. A failed pair is recorded and skipped; its sockets close
    // at the end of the pass.
    for (int i = 0; i < o.pairs; ++i) {
      tcp::socket host(client.ioc), view(client.ioc);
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
      // The phase spreads the hosts over one period so that they do not all send at once: at 100
      // ms and 200 pairs, host 50 starts 25 ms in.
      asio::co_spawn(client.ioc,
                     paceFrames(std::move(host), frameBytes, period, period * i / o.pairs, st),
                     taskDone);
    }
    std::printf("  pairs set up             : %d of %d in %.1f s\n", ready, o.pairs, secondsSince(t0));
    std::fflush(stdout);

    sleepFor(o.sessionWarmup);
    // The first hosts have been sending since the setup, so the window is measured as a difference
    // from these readings.
    const auto sent0 = st.sent.load(), recv0 = st.received.load(), skip0 = st.skippedTicks.load();
    const CpuWindow cpu(relay.pid());
    st.recording = true;
    sleepFor(o.sessionSeconds);
    st.recording = false;
    const auto [secs, relayCpu, ownCpu, busy] = cpu.finish();
    const ProcStatus ps = readStatus(relay.pid());
    const auto sent = st.sent.load() - sent0, recv = st.received.load() - recv0;
    const auto skipped = st.skippedTicks.load() - skip0;
    client.shutdown();

    const auto lat = st.latency.summary();
    // The expected rate is based on the requested pairs, 200 * 10 = 2000/s by default, so pairs
    // that failed to open show up as a shortfall.
    std::printf("  frames in %.0f s           : sent %.0f/s, delivered %.0f/s (expected %d/s), "
                "%.1f MiB/s delivered, %llu send ticks skipped\n",
                secs, sent / secs, recv / secs, o.pairs * o.fps,
                recv * static_cast<double>(frameBytes) / secs / (1024.0 * 1024.0),
                static_cast<unsigned long long>(skipped));
    std::printf("  relay CPU                : %.1f %% of one core (%ld threads, RSS %.1f MB)\n",
                relayCpu, ps.threads, mb(ps.rssKB));
    std::printf("  other CPU                : this tool %.1f %%, whole machine %.0f %% of %u00 %%\n",
                ownCpu, busy, std::thread::hardware_concurrency());
    std::printf("  delivery latency         : %zu frames, p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, "
                "p99.9 %.3f ms, max %.3f ms\n",
                lat.n, lat.p50 / 1000, lat.p90 / 1000, lat.p99 / 1000, lat.p999 / 1000,
                lat.max / 1000);
    st.failures.print("  ");
  }
  g_failures = nullptr;
  relay.stop();
  std::fflush(stdout);
}

// Prints the conditions needed to compare runs. main calls it after raising the file limit, so the
// number shown is the one in force. Load figures stay 0 if they cannot be read.
void printMachine() {
  utsname u{};
  uname(&u);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("machine: %s %s, %u processors online, load average %.2f %.2f %.2f\n", u.sysname,
              u.release, std::thread::hardware_concurrency(), load[0], load[1], load[2]);
  std::printf("open-file limit of this tool: %ld\n", ownFileLimit());
}

}  // namespace

// Exit status: 0 after the scenarios have run, even with missed targets, 1 if the relay cannot be
// executed, 2 for bad options. The scenarios run one after another, each starting its own relay.
int main(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, o)) {
    usage();
    return 2;
  }
  // Writing to a connection that the other end has closed would otherwise kill this process;
  // ignored, it comes back as a write error that the coroutines can record.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGALRM, onWatchdog);
  std::signal(SIGINT, onWatchdog);
  std::signal(SIGTERM, onWatchdog);
  // Armed after the handlers are in place, as SIGALRM ends a process by default. At least 1 is
  // passed because alarm(0) would switch the time limit off.
  alarm(static_cast<unsigned>(std::max(o.timeLimit, 1)));
  // Has to come before any relay is started, since the child takes over the limit in force at that
  // moment.
  raiseOwnFileLimit();

  std::printf("Morvek relay benchmark (relay: %s)\n", o.exe.c_str());
  printMachine();
  std::fflush(stdout);
  if (access(o.exe.c_str(), X_OK) != 0) {
    std::printf("relay executable not found: %s (pass --morvek PATH)\n", o.exe.c_str());
    return 1;
  }

  if (o.idle) idleScenario(o);
  if (o.forward) forwardScenario(o);
  if (o.sessions) sessionsScenario(o);
  return 0;
}
