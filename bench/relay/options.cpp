/*
 * Turns the command line into the settings the scenarios read, and prints the help text.
 * parseOptions walks the arguments once and writes each value straight into the caller's Options,
 * so whatever that object held on entry serves as the default. After the walk it fills in what
 * depends on several options: which scenarios run, the lowest values accepted and the extra time
 * for the freeze scenario. At a bad argument it returns false with the object partly filled, and
 * main then prints the usage and exits with 2.
 */
#include "options.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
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

namespace morvek::bench {

// Only the relay path is filled in; the other defaults are plain text here and must be changed by
// hand along with the real ones. The text is a printf format, so a literal percent sign in it
// would have to be doubled.
void usage() {
  std::printf(
      "usage: morvek_relay_bench [--idle] [--forward] [--sessions] [--churn] [--attack] [--guess] [--freeze]\n"
      "                          [options]\n"
      "  (no scenario flag: all seven)\n"
      "  --morvek PATH         relay executable (default: %s)\n"
      "  --port N              relay port (default: a free one)\n"
      "  --hosts N             idle scale: hosts (default 10000)\n"
      "  --checkpoint N        idle scale: hosts at the first sample (default 1000)\n"
      "  --big-hosts N         idle scale: larger size tried when the limits allow (default 15000, 0: off)\n"
      "  --idle-window S       idle scale: latency window in seconds (default 30)\n"
      "  --forward-seconds S   forwarding: measuring window (default 5)\n"
      "  --frame-kb N          forwarding: frame size in KiB (default 64)\n"
      "  --pairs N             sessions: host-viewer pairs (default 200)\n"
      "  --fps N               sessions: frames per second per host (default 10)\n"
      "  --session-frame-kb N  sessions: frame size in KiB (default 60)\n"
      "  --session-seconds S   sessions: measuring window (default 10)\n"
      "  --churn-alive N       churn: pairs alive at a time (default 85)\n"
      "  --churn-rate N        churn: pairs started per second (default 100)\n"
      "  --churn-seconds S     churn: how long pairs are started (default 60)\n"
      "  --attack-stalled N    attack: stalled first messages (default 1000)\n"
      "  --attack-big-hosts N  attack: hosts pushing 8 MiB frames to slow viewers (default 50)\n"
      "  --attack-sessions N   attack: ordinary sessions beside them (default 20)\n"
      "  --attack-seconds S    attack: measuring window (default 20)\n"
      "  --guess-seconds S     guessing: length of the campaign (default 10)\n"
      "  --freeze-baseline S   freeze: measuring window without the attack (default 10)\n"
      "  --freeze-seconds S    freeze: measuring window of each attack (default 15)\n"
      "  --freeze-variants N   freeze: 1 = attacker hosts without viewers, 2 = also with viewers (default 2)\n"
      "  --client-threads N    threads of this tool's event loop (default 2)\n"
      "  --time-limit S        the whole run ends after S seconds (default 400, plus the freeze\n"
      "                        scenario's share when it runs: about 95 s with its defaults)\n",
      MORVEK_RELAY_EXE);
}

// A later option overrides an earlier one of the same name, since each simply assigns its field.
// The order of the adjustments after the loop matters, as some use the results of others.
bool parseOptions(int argc, char** argv, Options& o) {
  bool timeLimitGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Reads the argument after the current one into `out`, whose type picks the conversion. It
    // moves `i` on, so the loop does not take the value for an option: for "--hosts 500" at 1 it
    // reads argument 2, and the loop goes on at 3.
    auto value = [&](auto& out) {
      // Tested before `i` moves, so the message still names the option and not its value.
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        return false;
      }
      // `out` is a reference, which decay_t strips before the comparison. Strings are taken whole
      // because >> would cut a path at its first space.
      if constexpr (std::is_same_v<std::decay_t<decltype(out)>, std::string>) {
        out = argv[++i];
        return true;
      } else {
        std::istringstream in(argv[++i]);
        in >> out;
        // Text such as "abc" sets the fail state; merely reaching the end after a number does not.
        return !in.fail();
      }
    };
    // Stays true for the scenario flags, which take no value.
    bool ok = true;
    if (a == "--idle") o.idle = true;
    else if (a == "--forward") o.forward = true;
    else if (a == "--sessions") o.sessions = true;
    else if (a == "--churn") o.churn = true;
    else if (a == "--attack") o.attack = true;
    else if (a == "--guess") o.guess = true;
    else if (a == "--freeze") o.freeze = true;
    else if (a == "--attack-stalled") ok = value(o.attackStalled);
    else if (a == "--attack-big-hosts") ok = value(o.attackBigHosts);
    else if (a == "--attack-sessions") ok = value(o.attackSessions);
    else if (a == "--attack-seconds") ok = value(o.attackSeconds);
    else if (a == "--guess-seconds") ok = value(o.guessSeconds);
    else if (a == "--freeze-baseline") ok = value(o.freezeBaseline);
    else if (a == "--freeze-seconds") ok = value(o.freezeSeconds);
    else if (a == "--freeze-variants") ok = value(o.freezeVariants);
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
    else if (a == "--churn-alive") ok = value(o.churnAlive);
    else if (a == "--churn-rate") ok = value(o.churnRate);
    else if (a == "--churn-seconds") ok = value(o.churnSeconds);
    else if (a == "--client-threads") ok = value(o.clientThreads);
    else if (a == "--time-limit") {
      ok = value(o.timeLimit);
      // Remembers that the limit was chosen by the user, so that it is not extended below.
      timeLimitGiven = true;
    }
    else if (a == "--help" || a == "-h") {
      usage();
      // Leaves the process at once with success, whatever arguments follow.
      std::exit(0);
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      ok = false;
    }
    if (!ok) return false;
  }
  // Naming one scenario therefore switches the others off. This comes before the time limit is
  // worked out, because it may turn the freeze scenario on.
  if (!o.idle && !o.forward && !o.sessions && !o.churn && !o.attack && !o.guess && !o.freeze)
    o.idle = o.forward = o.sessions = o.churn = o.attack = o.guess = o.freeze = true;
  // These three are bounded first because the time limit is computed from them. With 10, 15 and 2
  // the addition is 10 + 2 * (15 + 15) + 25 = 95 s, so a limit of 400 becomes 495.
  o.freezeBaseline = std::max(o.freezeBaseline, 1.0);
  o.freezeSeconds = std::max(o.freezeSeconds, 1.0);
  o.freezeVariants = std::clamp(o.freezeVariants, 1, 2);
  // The freeze scenario's share: its windows, set-up and recovery (a few
  // seconds each), and two relays that may each take 10 s to stop.
  if (!timeLimitGiven && o.freeze)
    o.timeLimit += static_cast<int>(std::ceil(o.freezeBaseline + o.freezeVariants * (o.freezeSeconds + 15) + 25));
  o.attackSessions = std::max(o.attackSessions, 1);
  o.churnAlive = std::max(o.churnAlive, 1);
  // At the lowest, one pair every ten seconds; zero and negative rates are ruled out.
  o.churnRate = std::max(o.churnRate, 0.1);
  o.hosts = std::max(o.hosts, 1);
  // Must follow the line above: std::clamp needs its upper bound to be no less than the lower.
  // With 500 hosts a checkpoint of 1000 becomes 500, and the idle scenario then takes no early
  // sample.
  o.checkpoint = std::clamp(o.checkpoint, 1, o.hosts);
  // The suffix matters: std::max wants both arguments of one type, and this field is unsigned.
  o.clientThreads = std::max(o.clientThreads, 1u);
  o.fps = std::max(o.fps, 1);
  o.sessionFrameKB = std::max(o.sessionFrameKB, 1);
  return true;
}

}  // namespace morvek::bench
