#include "platform/console.hpp"

#include <csignal>

#include <sys/resource.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace morvek::platform {

// A terminal already is the console on POSIX systems.
void openConsole() {}
void attachParentConsole() {}

std::vector<int> interruptSignals() { return {SIGINT, SIGTERM}; }

void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void returnLargeFreesToSystem() {
#if defined(__GLIBC__)
  // Blocks of 128 KiB and more are mapped on their own and given back to the
  // system when freed. glibc otherwise raises this threshold after the first
  // large free and keeps later blocks' memory cached.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

std::tm localTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace morvek::platform
