// The box is a desktop dialog program found on PATH, started directly (no
// shell) with the title and text as single arguments, or fed through a pipe.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/msgbox.hpp"

extern char** environ;

namespace morvek::platform {

namespace {

// The first regular, executable file called `name` in a folder of PATH.
std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string_view rest(path);
  while (true) {
    const auto cut = rest.find(':');
    std::string dir(rest.substr(0, cut));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (cut == std::string_view::npos) return {};
    rest.remove_prefix(cut + 1);
  }
}

// Runs `args` (args[0] the program's path) and waits for it. With `input`,
// the program's standard input is a pipe that receives it. True when the
// program ran and ended by itself with status 0 or 1 (OK or closed).
bool runDialog(const std::vector<std::string>& args, const std::string* input) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // A socket rather than a pipe carries the input: sending on it never
  // raises SIGPIPE when the program stops reading early.
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return false;
    }
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (input) {
    ::close(fds[0]);
    std::size_t done = 0;
    while (rc == 0 && done < input->size()) {
      const ssize_t n = ::send(fds[1], input->data() + done, input->size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  }
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
}

bool hasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

}  // namespace

void msgbox(std::string_view title, std::string_view text) {
  if (title.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return;
  }
  const std::string t(title), m(text);
  if (hasDisplay()) {
    if (auto p = findOnPath("zenity"); !p.empty()) {
      if (runDialog({p, "--error", "--no-markup", "--title=" + t, "--text=" + m}, nullptr)) return;
    }
    if (auto p = findOnPath("kdialog"); !p.empty()) {
      if (runDialog({p, "--title", t, "--error", m}, nullptr)) return;
    }
    if (auto p = findOnPath("xmessage"); !p.empty()) {
      // The text comes through standard input, so none of it can be taken
      // for an option.
      if (runDialog({p, "-title", t, "-center", "-buttons", "OK:0", "-file", "-"}, &m)) return;
    }
  }
  std::fprintf(stderr, "%s: %s\n", t.c_str(), m.c_str());
  std::fflush(stderr);
}

}  // namespace morvek::platform
