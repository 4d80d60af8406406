// A private Xvfb for tests and benchmarks: started on a free display number,
// stopped by its own pid, never by name.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace morvek::testing {

class XvfbServer {
 public:
  XvfbServer() = default;
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  ~XvfbServer() { stop(); }

  // Starts `Xvfb -noreset <options>` on the first free display number and
  // waits until it accepts connections. False if it did not come up.
  bool start(const std::vector<std::string>& options);
  // Stops the server and starts a new one with new options, on a free
  // number again (not necessarily the old one); $DISPLAY follows it.
  bool restart(const std::vector<std::string>& options);
  // Terminates the server this object started and waits for it to exit.
  void stop();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // ":N", for $DISPLAY.
  std::string name() const { return ":" + std::to_string(number_); }

 private:
  pid_t pid_ = -1;
  int number_ = -1;
};

}  // namespace morvek::testing
