// The fallback browser on Linux and other POSIX systems: Edge, Chrome or
// Chromium found on PATH, started with posix_spawn.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string_view>

#include "platform/app_folder.hpp"
#include "platform/browser.hpp"
#include "platform/files.hpp"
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

// What /proc/<pid>/stat says of a process: its state letter and its start
// time in clock ticks after boot (the 22nd field). Nothing when the process
// does not exist or /proc cannot tell.
struct ProcStat {
  char state = 0;
  std::uint64_t started = 0;
};

std::optional<ProcStat> procStat(std::uint64_t pid) {
  std::string text;
  if (readSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096, text)) return std::nullopt;
  // The name in parentheses (field 2) may hold spaces and parentheses of its
  // own; the fields after it are counted from the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(close + 1);
  ProcStat stat;
  for (int field = 3; field <= 22; ++field) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    if (field == 3) stat.state = value.front();
    if (field == 22 &&
        std::from_chars(value.data(), value.data() + value.size(), stat.started).ec != std::errc()) {
      return std::nullopt;
    }
    rest.remove_prefix(end);
  }
  return stat;
}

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
    if (mkdir(path.c_str(), 0700) == 0) {
      // Without the record the folder is still swept, only later.
      recordProfileOwner(path, currentProcess());
      return {std::move(path), std::nullopt};
    }
    if (errno != EEXIST) {
      return {{}, errString("mkdir " + path + ": " + std::strerror(errno))};
    }
  }
  return {{}, errString("mkdir " + joinPath(parent, "ui-*") + ": " + std::strerror(EEXIST))};
}

// std::filesystem::remove_all removes a symbolic link, at the top or inside,
// as a link: it never descends into the folder a link names.
void removeTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

ProcessStamp currentProcess() {
  const auto pid = static_cast<std::uint64_t>(getpid());
  const auto stat = procStat(pid);
  return {pid, stat ? stat->started : 0};
}

bool processRunning(const ProcessStamp& owner) {
  if (owner.pid == 0 || owner.pid > static_cast<std::uint64_t>(INT_MAX)) return false;
  if (const auto stat = procStat(owner.pid)) {
    // A zombie has ended; only its parent has not collected it yet.
    if (stat->state == 'Z' || stat->state == 'X') return false;
    return owner.started == 0 || stat->started == owner.started;
  }
  // Without /proc: whether the id belongs to any process at all.
  return kill(static_cast<pid_t>(owner.pid), 0) == 0 || errno == EPERM;
}

std::vector<ProfileFolder> listProfileFolders(const std::string& parent) {
  using std::chrono::system_clock;
  std::vector<ProfileFolder> folders;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(parent.c_str()), closedir);
  if (!dir) return folders;
  while (const dirent* entry = readdir(dir.get())) {
    if (std::string_view(entry->d_name).rfind("ui-", 0) != 0) continue;
    std::string path = joinPath(parent, entry->d_name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const auto changed = std::chrono::seconds(st.st_mtim.tv_sec) +
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    folders.push_back({std::move(path), system_clock::time_point(
                                            std::chrono::duration_cast<system_clock::duration>(changed))});
  }
  return folders;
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
