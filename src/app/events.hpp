// Writing the state event stream.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace morvek::app {

// The body of an event-stream response whose header has been sent: HTTP/1.1
// bodies go out as chunks, HTTP/1.0 bodies as they are until the connection
// closes. Every write reaches the client at once.
struct sseResponse {
  boost::asio::ip::tcp::socket& socket;
  bool chunked = true;
};

// One event: "data: ", the payload (one line of JSON), two line feeds.
boost::asio::awaitable<boost::system::error_code> writeSSE(sseResponse& res,
                                                           std::string_view payload);

// The keep-alive comment ": ping" and an empty line.
inline constexpr std::string_view kKeepAlive = ": ping\n\n";
boost::asio::awaitable<boost::system::error_code> writeKeepAlive(sseResponse& res);

}  // namespace morvek::app
