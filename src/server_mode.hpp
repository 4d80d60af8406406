// The console relay: `--server [port]`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvek {

inline constexpr int kDefaultRelayPort = 8756;

// The port named by the argument after "--server": an optional sign and
// decimal digits, 1 to 65535. Anything else gives the default port.
int serverPortArg(std::optional<std::string_view> arg);

// Runs the relay on every IPv4 address until the interrupt signal and returns
// the process exit status: 0 after the interrupt, 1 when the port cannot be
// opened.
int runServerOnly(std::optional<std::string_view> portArg);

}  // namespace morvek
