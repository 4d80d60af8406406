/*
 * Reads resource figures of a given process, of this process and of the whole machine, from /proc
 * and from getrusage and getrlimit. The functions share no state. CPU times are running totals, so
 * a caller takes two readings and works with the difference, as machineBusy does with two
 * machineCpu results. A process file that cannot be opened shows up as -1 in the figures, not as
 * an exception. Memory stays in KB until mb converts it.
 */
#include "proc_stats.hpp"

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

namespace morvek::bench {

ProcStatus readStatus(pid_t pid) {
  ProcStatus st;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) st.rssKB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) st.threads = std::atol(line.c_str() + 8);
  }
  return st;
}

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or parentheses, so splitting
  // starts after the last one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  std::string tok;
  while (rest >> tok) f.push_back(tok);
  // Fields after the command name start at field 3 (state); utime and stime
  // are fields 14 and 15.
  if (f.size() < 13) return -1;
  // f[0] is field 3, so field 14 is f[11] and field 15 is f[12].
  const double ticks = std::stod(f[11]) + std::stod(f[12]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

MachineCpu machineCpu() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  MachineCpu m;
  double v[10] = {};
  for (int i = 0; i < 10 && in >> v[i]; ++i) m.total += v[i];
  // user nice system idle iowait irq softirq steal guest guest_nice: guest
  // time is already counted in user.
  m.total -= v[8] + v[9];
  m.busy = m.total - v[3] - v[4];
  return m;
}

// With 2 processors, 100 busy ticks out of 400 give 100 / 400 * 2 * 100 = 50 %. Two readings with
// no tick between them give 0 instead of a division by zero.
double machineBusy(const MachineCpu& a, const MachineCpu& b) {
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

long openFileLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream f(line.substr(14));
      std::string soft;
      f >> soft;
      // atol would turn this word into 0, so it is mapped to a number large enough to pass a
      // comparison with a needed count.
      if (soft == "unlimited") return 1L << 30;
      return std::atol(soft.c_str());
    }
  }
  return -1;
}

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

}  // namespace morvek::bench
