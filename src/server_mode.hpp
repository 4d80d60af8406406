// The console relay: `--server [port] [--metrics PORT] [--memory-mb N]
// [--reserve-minutes N] [--hosts-per-address N] [--exempt-loopback]
// [--proxy-protocol FROM]`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
//   --reserve-minutes N    how long a left host's ID stays reserved for its
//                          password (default 10; 0: not at all)
//   --hosts-per-address N  registered hosts one source address may hold,
//                          and its IDs reserved (default 64)
//   --exempt-loopback      no per-address limits for 127.0.0.0/8
//   --proxy-protocol FROM  connections from the load balancers FROM (IPv4
//                          addresses, comma-separated; the option may be
//                          repeated and the lists add up) start with a
//                          PROXY v2 header naming the client; one of theirs
//                          without a well-formed header is closed. A header
//                          is believed from these addresses only: from any
//                          other peer it closes the connection. Without
//                          FROM (nothing follows, or another "--" option
//                          does) or with a bad address the relay does not
//                          start.
struct ServerArgs {
  int port = kDefaultRelayPort;
  std::optional<int> metricsPort;
  std::size_t memoryMB = 256;
  int reserveMinutes = 10;
  int hostsPerAddress = 64;
  bool exemptLoopback = false;
  // The load balancers of --proxy-protocol, as host-order numbers
  // (address_v4::to_uint), each once, in the order given.
  std::vector<std::uint32_t> proxyFrom;
  // One line per option that could not be used (printed, then ignored).
  std::vector<std::string> problems;
  // One line per option whose mistake keeps the relay from starting: a relay
  // that ignored it would run otherwise than the operator meant (one without
  // its balancers would close every connection they carry).
  std::vector<std::string> fatal;
};
ServerArgs serverArgs(std::span<const std::string_view> args);

// Runs the relay on every IPv4 address until the interrupt signal and returns
// the process exit status: 0 after the interrupt, 1 when the port cannot be
// opened or ServerArgs::fatal is not empty (printed; no port is opened then).
// Prints a status line every `statusEvery`.
int runServerOnly(std::span<const std::string_view> args,
                  std::chrono::milliseconds statusEvery = std::chrono::minutes(1));

}  // namespace morvek
