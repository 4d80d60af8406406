/*
 * Creates a temporary system account and makes loopback connections under its identity. The
 * constructor leaves either a uid and gid or a reason for failure, and the destructor deletes the
 * account by the stored name. Each connection is made in a forked child that switches credentials
 * before it opens its socket, so the parent keeps its own identity. An exchange comes back through
 * a pipe and the child's exit status, while a held connection hands its pid to the caller, who
 * must reap it.
 */
#include "other_account.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace morvek::test {

namespace {

bool runQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// In the child, straight after fork: only system calls from here on (the
// parent's other threads do not exist here). The raw calls change this one
// thread's credentials, which is the whole process.
bool become(uid_t uid, gid_t gid) {
  // Groups and gid go first: once the uid is no longer root, the process may not change them.
  return syscall(SYS_setgroups, 0, nullptr) == 0 && syscall(SYS_setresgid, gid, gid, gid) == 0 &&
         syscall(SYS_setresuid, uid, uid, uid) == 0 && geteuid() == uid;
}

int connectLoopback(unsigned short port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return s;
}

// Bounds each single recv, not the whole exchange. The split gives 300 ms as 0 s and 300000 us.
void receiveLimit(int s, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

otherAccount::otherAccount() {
  if (geteuid() != 0) {
    why_ = "needs root to make a second account";
    return;
  }
  name_ = "morvek-ui-" + std::to_string(getpid());
  // Another run may hold the account files' lock for a moment.
  bool added = false;
  // Up to 20 tries with 200 ms after each failure, so about 4 s of pauses before giving up.
  for (int i = 0; i < 20 && !added; ++i) {
    added = runQuiet("useradd --system --no-create-home --user-group --shell /usr/sbin/nologin " +
                     name_);
    if (!added) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!added) {
    why_ = "useradd " + name_ + " failed";
    // An empty name tells the destructor that there is no account to delete.
    name_.clear();
    return;
  }
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwnam_r(name_.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) {
    // The name stays set here, so the destructor still runs userdel.
    why_ = "no passwd entry for " + name_;
    return;
  }
  uid_ = pw.pw_uid;
  gid_ = pw.pw_gid;
}

otherAccount::~otherAccount() {
  if (name_.empty()) return;
  for (int i = 0; i < 20; ++i) {
    if (runQuiet("userdel " + name_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::optional<std::string> otherAccount::ask(unsigned short port, const std::string& request,
                                             int limitMs) const {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child < 0) {
    close(out[0]);
    close(out[1]);
    return std::nullopt;
  }
  if (child == 0) {
    close(out[0]);
    // Any nonzero exit status becomes nullopt in the parent, which keeps a failed child distinct
    // from an empty answer.
    if (!become(uid_, gid_)) _exit(2);
    const int s = connectLoopback(port);
    if (s < 0) _exit(3);
    receiveLimit(s, limitMs);
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += std::size_t(n);
    }
    // Static storage needs no allocation after the fork; its size also caps the answer at 16384
    // bytes.
    static char got[16384];
    std::size_t have = 0;
    bool headerSeen = false;
    while (have < sizeof got) {
      const ssize_t n = recv(s, got + have, sizeof got - have, 0);
      if (n <= 0) break;
      have += std::size_t(n);
      // A streamed answer never ends: after its header, a moment more.
      if (!headerSeen && memmem(got, have, "\r\n\r\n", 4)) {
        headerSeen = true;
        receiveLimit(s, 300);
      }
    }
    for (std::size_t w = 0; w < have;) {
      const ssize_t n = write(out[1], got + w, have - w);
      if (n <= 0) _exit(4);
      w += std::size_t(n);
    }
    _exit(0);
  }
  // While the parent held a write end, read would never report the end of the child's output.
  close(out[1]);
  std::string got;
  // One deadline for the whole exchange: the default 3000 ms gives 13 s.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs + 10000);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) {
      // A killed child fails the WIFEXITED check below, so bytes already received are dropped.
      kill(child, SIGKILL);
      break;
    }
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return got;
}

pid_t otherAccount::connectAndHold(unsigned short port, int holdMs) const {
  const pid_t child = fork();
  // A failed fork becomes 0, which finish ignores.
  if (child != 0) return child < 0 ? 0 : child;
  if (!become(uid_, gid_)) _exit(2);
  if (connectLoopback(port) < 0) _exit(3);
  timespec t{holdMs / 1000, (holdMs % 1000) * 1000000L};
  nanosleep(&t, nullptr);
  _exit(0);
}

void otherAccount::finish(pid_t child) {
  if (child <= 0) return;
  kill(child, SIGKILL);
  int status = 0;
  // Waiting collects the child's exit status, so no zombie remains.
  waitpid(child, &status, 0);
}

}  // namespace morvek::test
