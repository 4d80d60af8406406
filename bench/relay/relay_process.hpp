// The relay under test, run as a process of its own, and the watchdog that
// ends it (and the run) if the run overstays its time limit.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include <sys/types.h>

#include "bench_common.hpp"

namespace morvek::bench {

// The pid the watchdog kills if the run overstays; 0 when no relay runs.
extern volatile sig_atomic_t g_relayPid;

void onWatchdog(int sig);

class RelayProcess {
 public:
  RelayProcess() = default;
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  ~RelayProcess() { stop(); }

  // Starts the relay with `flags` after its port and waits (up to 10 s) for
  // its "listening" line. By default the per-address limits spare loopback:
  // the scenarios play thousands of clients from a few loopback addresses.
  bool start(const std::string& exe, unsigned short port, std::string& err,
             const std::vector<std::string>& flags = {"--exempt-loopback"});
  // start, saying why not ("  could not start the relay: ...") when it fails.
  bool startOrSay(const std::string& exe, unsigned short port);
  // The same as start for this tool's own echo server (the idle scale's floor).
  bool startEcho(unsigned short port, std::string& err);


  pid_t pid() const { return pid_; }

  // SIGINT, then SIGKILL if it has not ended within 10 s.
  void stop();


 private:
  bool launch(const std::string& exe, const char* mode, unsigned short port, std::string& err,
              const std::vector<std::string>& flags = {});

  pid_t pid_ = -1;
  int out_ = -1;
};

// A port nobody listens on right now, chosen by the kernel.
unsigned short freePort();

}  // namespace morvek::bench
