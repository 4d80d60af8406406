/*
 * Spawns a server as a child process, waits until it reports its port, and later ends and reaps
 * it. The start methods differ in the executable and mode they hand to launch, which keeps the pid
 * and the read end of the child's stdout pipe for stop. The pid is mirrored in a global so that a
 * signal handler can kill the child.
 */
#include "relay_process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "proto/framing.hpp"
#include "proto/wire.hpp"

extern char** environ;

namespace morvek::bench {

volatile sig_atomic_t g_relayPid = 0;

// Sticks to calls allowed in a signal handler, hence write instead of printf. _exit skips
// destructors, so ~RelayProcess does not run on this path and the child has to be killed here. The
// pid check matters because kill(0, ...) would signal this tool's own process group.
void onWatchdog(int sig) {
  const pid_t pid = g_relayPid;
  if (pid > 0) kill(pid, SIGKILL);
  const char* msg = sig == SIGALRM ? "\nrelay bench: time limit reached, stopping\n"
                                   : "\nrelay bench: interrupted, stopping\n";
  [[maybe_unused]] auto n = write(STDERR_FILENO, msg, std::strlen(msg));
  _exit(3);
}

bool RelayProcess::start(const std::string& exe, unsigned short port, std::string& err,
                         const std::vector<std::string>& flags) {
  return launch(exe, "--server", port, err, flags);
}

bool RelayProcess::startOrSay(const std::string& exe, unsigned short port) {
  std::string err;
  if (start(exe, port, err)) return true;
  std::printf("  could not start the relay: %s\n", err.c_str());
  return false;
}

bool RelayProcess::startEcho(unsigned short port, std::string& err) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    err = std::string("readlink /proc/self/exe: ") + std::strerror(errno);
    return false;
  }
  // readlink adds no terminating NUL, so the length comes from n.
  return launch(std::string(self, static_cast<std::size_t>(n)), "--echo-server", port, err);
}

bool RelayProcess::launch(const std::string& exe, const char* mode, unsigned short port,
                          std::string& err, const std::vector<std::string>& flags) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    err = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copy, so the child keeps its stdout while both original pipe
  // ends close at exec.
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  const std::string portText = std::to_string(port);
  std::vector<char*> args{const_cast<char*>(exe.c_str()), const_cast<char*>(mode),
                          const_cast<char*>(portText.c_str())};
  for (const auto& f : flags) args.push_back(const_cast<char*>(f.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held this write end, read could not return 0 after the child ends.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    err = "cannot start " + exe + ": " + std::strerror(rc);
    return false;
  }
  pid_ = pid;
  out_ = fds[0];
  g_relayPid = pid;

  const std::string ready = "berjalan di port " + portText;
  std::string text;
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    // The 100 ms timeout keeps the deadline and the waitpid check going while the child is silent.
    // The ready line may arrive split over several reads, so text accumulates.
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[512];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
      if (text.find(ready) != std::string::npos) return true;
      if (n == 0) break;  // the relay closed its output: it has ended
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Already reaped, so clearing the pid keeps stop from signalling a number the system may
      // reuse.
      pid_ = -1;
      g_relayPid = 0;
      break;
    }
  }
  err = "relay did not report listening on port " + portText;
  if (!text.empty()) err += "; it printed: " + text;
  stop();
  return false;
}

// Resets both fields to -1, so the destructor's call after an explicit stop does nothing.
void RelayProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGINT);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
      else std::this_thread::sleep_for(10ms);
    }
    if (!ended) {
      std::printf("  (relay did not end within 10 s of SIGINT; killed)\n");
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    g_relayPid = 0;
    pid_ = -1;
  }
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
}

unsigned short freePort() {
  asio::io_context io;
  // Port 0 lets the kernel choose; the acceptor closes on return, leaving the port for the relay
  // to bind.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

}  // namespace morvek::bench
