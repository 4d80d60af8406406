// The relay address that host and viewer dial, and the dial itself.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proto/framing.hpp"

namespace morvek::app {

// The relay port every instance dials.
inline constexpr std::string_view kRelayPort = "8756";

// host:port for `host` on the relay port, the host bracketed when it holds a
// colon (an IPv6 address).
std::string joinHostPort(std::string_view host, std::string_view port);

// The dial address for a relay setting: a bare host gets the relay port; a
// value that already names a port ("host:port", "[v6]:port") is kept. Blank
// gives the build's default relay host.
std::string relayAddrFor(std::string_view setting);

// The relay address of this process: the build's default relay host on the
// relay port, or the MORVEK_RELAY environment variable when it is set and
// not blank.
std::string defaultDialAddr();

// The address host and viewer dial, by precedence: `env` (the value of
// MORVEK_RELAY, null when unset) when not blank, else the relay chosen in the
// page (`setting`) when not blank, else the build's default relay host.
std::string chooseDialAddr(const char* env, std::string_view setting);
// chooseDialAddr with this process's MORVEK_RELAY.
std::string dialAddrFor(std::string_view setting);

// Why `setting` cannot be the relay chosen in the page, as a sentence for the
// user; nothing when it can. Accepted (after trimming): blank (back to the
// build's relay), a host name or address, "host:port", a bare IPv6 address,
// "[v6]" and "[v6]:port", with a port from 1 to 65535 and no white space.
std::optional<std::string> relaySettingError(std::string_view setting);

// Splits "host:port" or "[v6]:port" into its host (without brackets) and
// port. False when the text has no port.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port);

// Opens a TCP connection to `addr` ("host:port") within `limit`, on a new
// strand of `ex`, with the relay connection's TCP options set. On failure the
// error and no connection; a time-out is asio::error::timed_out.
boost::asio::awaitable<std::pair<proto::error_code, std::shared_ptr<proto::Conn>>> dialConn(
    boost::asio::any_io_executor ex, std::string addr, std::chrono::steady_clock::duration limit);

}  // namespace morvek::app
