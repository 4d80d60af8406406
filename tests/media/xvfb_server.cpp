#include "xvfb_server.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

extern char** environ;

namespace morvek::testing {

bool XvfbServer::start(const std::vector<std::string>& options) {
  stop();
  // Xvfb writes its display number to this pipe once it accepts
  // connections, having picked a free one. Never a number asked for: other
  // test processes start servers at the same time, and the one we just
  // stopped is free for them to take before ours comes back.
  int ready[2];
  if (pipe(ready) != 0) return false;
  fcntl(ready[0], F_SETFD, FD_CLOEXEC);

  std::vector<std::string> args{"Xvfb"};
  args.insert(args.end(), {"-displayfd", std::to_string(ready[1]), "-noreset", "-nolisten", "tcp"});
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ready[1]);
  if (rc != 0) {
    close(ready[0]);
    return false;
  }
  pid_ = pid;

  std::string line;
  char c = 0;
  while (read(ready[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(ready[0]);
  if (line.empty()) {  // it exited without ever listening
    stop();
    return false;
  }
  number_ = std::stoi(line);
  setenv("DISPLAY", name().c_str(), 1);
  return true;
}

bool XvfbServer::restart(const std::vector<std::string>& options) { return start(options); }

void XvfbServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace morvek::testing
