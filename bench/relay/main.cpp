// Relay load generator.
//
// Starts `morvek --server PORT` as a separate process, drives it over loopback
// and prints what it measured. Seven scenarios, all run by default:
//
//   --idle      many registered hosts that ping every 5 s, first against a
//               minimal echo server (the floor), then the relay: memory
//               and thread count, and ping->pong latency;
//   --forward   one host pushing 64 KB frames as fast as it can to one viewer,
//               next to a direct loopback stream of the same messages;
//   --sessions  many host-viewer pairs at 10 frames/s: relay CPU and frame
//               delivery latency;
//   --churn     host-viewer pairs coming and going, each ended one of many
//               ways: the messages checked against the session rules, and the
//               relay's descriptors and memory before, during and after;
//   --attack    stalled oversized first messages and hosts pushing 8 MiB
//               frames to slow viewers beside ordinary sessions: the relay's
//               RSS against its memory budget, and the ordinary frames;
//   --guess     one client guessing one host's password as fast as it can:
//               the guesses the relay compares, the time a campaign needs,
//               and the admission time of rightful viewers meanwhile;
//   --freeze    one source address holding 60 hosts' large frames half sent,
//               the relay's per-address rules in force: an ordinary session's
//               frames and delay, and the "reg" and ping answers of others,
//               before and during.
//
// Every connection goes to 127.0.0.1; client sockets are bound to source
// addresses 127.0.1.1 .. 127.0.1.250 so that ephemeral ports do not run out
// (the freeze scenario uses 127.0.3.x .. 127.0.5.x, one role per address).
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

extern char** environ;

#include "client.hpp"
#include "echo_server.hpp"
#include "options.hpp"
#include "proc_stats.hpp"
#include "relay_process.hpp"
#include "scenarios.hpp"

namespace {

using namespace morvek::bench;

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

int main(int argc, char** argv) {
  // The idle scale's floor, started by this tool as a process of its own.
  if (argc == 3 && std::string_view(argv[1]) == "--echo-server") {
    std::signal(SIGPIPE, SIG_IGN);
    return runEchoServer(static_cast<unsigned short>(std::atoi(argv[2])));
  }
  Options o;
  if (!parseOptions(argc, argv, o)) {
    usage();
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGALRM, onWatchdog);
  std::signal(SIGINT, onWatchdog);
  std::signal(SIGTERM, onWatchdog);
  alarm(static_cast<unsigned>(std::max(o.timeLimit, 1)));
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
  if (o.churn) churnScenario(o);
  if (o.attack) attackScenario(o);
  if (o.guess) guessScenario(o);
  if (o.freeze) freezeScenario(o);
  return 0;
}
