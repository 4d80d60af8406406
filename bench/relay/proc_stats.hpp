// Figures of processes and of the machine, read from /proc.
#pragma once

#include <sys/types.h>

#include <string>

#include "bench_common.hpp"

namespace morvek::bench {

struct ProcStatus {
  long rssKB = -1;
  long threads = -1;
};

ProcStatus readStatus(pid_t pid);

// User plus system time of the process, in seconds.
double cpuSeconds(pid_t pid);

// Busy and total time of all processors, from /proc/stat, in clock ticks.
struct MachineCpu {
  double busy = 0, total = 0;
};

MachineCpu machineCpu();

// How busy the whole machine was between two readings, in percent of one
// processor (2 processors fully busy = 200 %).
double machineBusy(const MachineCpu& a, const MachineCpu& b);

double ownCpuSeconds();

// CPU use over a measuring window: the relay's (when it runs as a process of
// its own), this tool's and the whole machine's, in % of one core.
class CpuWindow {
 public:
  explicit CpuWindow(pid_t relayPid)
      : relayPid_(relayPid),
        relay0_(relayPid > 0 ? cpuSeconds(relayPid) : 0),
        own0_(ownCpuSeconds()),
        machine0_(machineCpu()),
        start_(Clock::now()) {}

  struct Figures {
    double seconds = 0, relayCpu = -1, ownCpu = 0, busy = 0;
  };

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
long openFileLimit(pid_t pid);

void raiseOwnFileLimit();

long ownFileLimit();

double mb(long kb);

}  // namespace morvek::bench
