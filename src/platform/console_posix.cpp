#include "platform/console.hpp"

#include <csignal>

#include <sys/resource.h>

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

}  // namespace morvek::platform
