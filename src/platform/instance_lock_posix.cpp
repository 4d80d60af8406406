// Every desktop instance holds a shared lock on "instance.lock" in the
// application folder for its whole life. A starting instance first asks for
// the lock exclusively without waiting: it gets it exactly when no other
// instance holds any lock on the file, and is then primary. Either way it
// ends up holding the shared lock.
//
// The locks are open-file-description locks: they belong to this open file,
// vanish with the process, and an exclusive lock turns into a shared one
// atomically, so a newcomer never finds the file unlocked while a primary is
// converting its lock.
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "platform/app_folder.hpp"
#include "platform/instance_lock.hpp"
#include "platform/log.hpp"

namespace morvek::platform {

namespace {

// The lock file's descriptor, open until the process ends.
int instanceFd = -1;

int setLock(int fd, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
#if defined(F_OFD_SETLK)
  int r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  if (r == 0 || errno != EINVAL) return r;
  fl.l_pid = 0;
#endif
  // Kernels without open-file-description locks: classic record locks work
  // the same here, as this process opens the file once and never closes it.
  return ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
}

int setLockRetrying(int fd, short type, bool wait) {
  int r;
  do {
    r = setLock(fd, type, wait);
  } while (r != 0 && errno == EINTR);
  return r;
}

bool failed(const std::string& what) {
  logLine({"mutex:", what});
  return true;
}

}  // namespace

bool acquirePrimary() {
  if (instanceFd >= 0) return false;  // this process is an instance already
  const std::string path = joinPath(appDir(), "instance.lock");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return failed("open " + path + ": " + std::strerror(errno));

  bool primary = true;
  if (setLockRetrying(fd, F_WRLCK, false) != 0) {
    if (errno != EAGAIN && errno != EACCES) {
      const int err = errno;
      ::close(fd);
      return failed("lock " + path + ": " + std::strerror(err));
    }
    primary = false;
  }
  // Primary: the exclusive lock becomes shared in one step. Otherwise wait
  // for the shared lock; only another newcomer still converting its
  // exclusive lock can hold it up, and only for a moment.
  // A failure here leaves the answer as found: a primary keeps its exclusive
  // lock, which marks it just as well; a later instance stays non-primary.
  if (setLockRetrying(fd, F_RDLCK, !primary) != 0) {
    logLine({"mutex:", "lock " + path + ": " + std::strerror(errno)});
  }
  instanceFd = fd;
  return primary;
}

}  // namespace morvek::platform
