// The fallback browser on Linux and other POSIX systems: Edge, Chrome or
// Chromium found on PATH, started with posix_spawn.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string_view>

#include "platform/app_folder.hpp"
#include "platform/browser.hpp"
#include "platform/window.hpp"

extern char** environ;

namespace morvek::platform {

namespace {

// The common names of each browser's program, Edge first, then Chrome, then
// Chromium.
constexpr std::string_view kBrowserNames[] = {
    "microsoft-edge", "microsoft-edge-stable", "google-chrome",
    "google-chrome-stable", "chromium", "chromium-browser",
};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

errString systemError(int code) { return errString(std::strerror(code)); }

class PosixBrowser final : public BrowserProcess {
 public:
  explicit PosixBrowser(pid_t pid) : pid_(pid) {}

  ~PosixBrowser() override {
    // Never left running or unreaped: a caller that did not wait ends it.
    if (!reaped_) {
      terminate();
      wait();
    }
  }

  std::optional<errString> wait() override {
    // Waits for the end without reaping, so that `terminate` can never
    // signal a process id that has been handed to another process.
    siginfo_t info{};
    while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return systemError(errno);
    }
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return systemError(errno);
    }
    reaped_ = true;
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) == 0) return std::nullopt;
      return errString("exit status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
      return errString(std::string("signal: ") + strsignal(WTERMSIG(status)));
    }
    return errString("exit status unknown");
  }

  void terminate() override {
    std::lock_guard lock(mu_);
    if (!ended_) kill(pid_, SIGTERM);
  }

 private:
  const pid_t pid_;
  std::mutex mu_;
  bool ended_ = false;  // mu_: exited, maybe not yet reaped
  bool reaped_ = false;  // the waiting thread's own
};

}  // namespace

Outcome<std::string> findBrowser() {
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path ? path : "";
  for (const std::string_view name : kBrowserNames) {
    std::size_t from = 0;
    while (from <= dirs.size()) {
      std::size_t to = dirs.find(':', from);
      if (to == std::string_view::npos) to = dirs.size();
      const std::string_view dir = dirs.substr(from, to - from);
      from = to + 1;
      // An empty or relative entry would mean the current folder.
      if (dir.empty() || dir.front() != '/') continue;
      std::string candidate = joinPath(dir, name);
      if (isExecutableFile(candidate)) return {std::move(candidate), std::nullopt};
    }
  }
  return {{}, errString(std::string(kBrowserNotFound))};
}

Outcome<std::string> makeProfileFolder(const std::string& parent) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = joinPath(parent, "ui-" + std::to_string(random()));
    if (mkdir(path.c_str(), 0700) == 0) return {std::move(path), std::nullopt};
    if (errno != EEXIST) {
      return {{}, errString("mkdir " + path + ": " + std::strerror(errno))};
    }
  }
  return {{}, errString("mkdir " + joinPath(parent, "ui-*") + ": " + std::strerror(EEXIST))};
}

void removeTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::unique_ptr<BrowserProcess> BrowserProcess::start(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      std::optional<errString>& err) {
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Our sockets (the UI server's listener among them) must not outlive us
  // in the browser.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    err = systemError(rc);
    return nullptr;
  }
  return std::make_unique<PosixBrowser>(pid);
}

}  // namespace morvek::platform
