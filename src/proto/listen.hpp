// Listening sockets and the loopback rule, shared by the relay, its metrics
// endpoint and the local UI server.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace morvek::proto {

// Why a listener could not be opened on `at`.
struct ListenError {
  boost::asio::ip::tcp::endpoint at;
  const char* step = "";  // "socket", "bind" or "listen"
  boost::system::error_code ec;

  // "listen tcp 127.0.0.1:8756: <reason>"
  std::string text() const;
  // The same with the step before the reason: "listen tcp 0.0.0.0:8756: bind: <reason>".
  std::string textWithStep() const;
};

// An acceptor on `ex`, open, bound to `at` and listening with the system's
// largest backlog; SO_REUSEADDR as kListenerReusesAddress says. Port 0 lets
// the system pick a free one. On failure returns nothing and fills `err`.
std::optional<boost::asio::ip::tcp::acceptor> openListener(const boost::asio::any_io_executor& ex,
                                                           const boost::asio::ip::tcp::endpoint& at,
                                                           ListenError& err);

// True for 127.0.0.0/8, ::1, and IPv4 loopback mapped into IPv6.
bool isLoopback(const boost::asio::ip::address& a);

}  // namespace morvek::proto
