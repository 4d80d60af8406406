// The console relay: `--server [port] [--metrics PORT] [--memory-mb N]`.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvek {

inline constexpr int kDefaultRelayPort = 8756;

// The port named by the argument after "--server": an optional sign and
// decimal digits, 1 to 65535. Anything else gives the default port.
int serverPortArg(std::optional<std::string_view> arg);

// What the arguments after "--server" ask for. The first argument is the
// relay's port as serverPortArg reads it; the operator's options may follow
// it (or stand in its place, leaving the default port):
//   --metrics PORT   serve the figures at http://127.0.0.1:PORT/metrics
//   --memory-mb N    memory budget for message payloads, in MiB (default 256)
struct ServerArgs {
  int port = kDefaultRelayPort;
  std::optional<int> metricsPort;
  std::size_t memoryMB = 256;
  // One line per option that could not be used (printed, then ignored).
  std::vector<std::string> problems;
};
ServerArgs serverArgs(std::span<const std::string_view> args);

// Runs the relay on every IPv4 address until the interrupt signal and returns
// the process exit status: 0 after the interrupt, 1 when the port cannot be
// opened. Prints a status line every `statusEvery`.
int runServerOnly(std::span<const std::string_view> args,
                  std::chrono::milliseconds statusEvery = std::chrono::minutes(1));

}  // namespace morvek
