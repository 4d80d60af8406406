#include <atomic>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "platform/app_folder.hpp"
#include "platform/log.hpp"

namespace morvek::platform {

namespace {

// The log's file descriptor. It only ever changes from standard error to the
// log file, once, and the file stays open for the life of the process.
std::atomic<int> logFd{STDERR_FILENO};

}  // namespace

void setupLog() {
  const std::string path = joinPath(appDir(), "app.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const int old = logFd.exchange(fd);
  // A second call replaces the first file; the old descriptor is left open,
  // as a writer on another thread may still hold it.
  (void)old;
}

void logLine(std::initializer_list<std::string_view> parts) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  const std::string line = formatLogLine(
      {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}, parts);
  // One write per line: with O_APPEND the kernel places each whole line at
  // the end of the file, whatever other threads or processes write.
  const int fd = logFd.load();
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace morvek::platform
