/*
 * Starts this test binary again as a helper process and talks to it over two pipes, on systems
 * other than Windows. The constructor spawns the child and keeps one end of each pipe, readLine
 * and closeInput use them, and wait collects the exit status. A pid_ of -1 means there is no child
 * to signal or wait for.
 */
#include "support.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

extern char** environ;

namespace morvek::test {

namespace {

std::string selfPath() {
  char buf[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

Child::Child(const std::vector<std::string>& args, const std::string& stderrPath) {
  int inPipe[2], outPipe[2];
  // Close-on-exec keeps the child from inheriting the original ends; holding the write end of its
  // own input, it would never see that input end. The dup2 copies below stay open.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  const std::string exe = selfPath();
  std::vector<std::string> all{exe, "--helper"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of all, which must not change before the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderrPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "spawn failed: " << rc;
  }
}

Child::~Child() {
  closeInput();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Child::readLine() {
  for (;;) {
    const auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      // One read may bring several lines or part of one, so the rest stays buffered for the next
      // call.
      buffered_.erase(0, nl + 1);
      return line;
    }
    char buf[256];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

void Child::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::kill(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Forgets the reaped process, so that a later kill cannot hit a reused pid.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGKILL, number 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace morvek::test
#endif
