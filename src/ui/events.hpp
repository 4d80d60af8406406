// GET /events: the state event stream over HTTP.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "app/app.hpp"
#include "ui/http.hpp"

namespace morvek::ui {

// The body of an event-stream response whose header has been sent: HTTP/1.1
// bodies go out as chunks, HTTP/1.0 bodies as they are until the connection
// closes. Every write reaches the client at once.
struct sseResponse {
  tcp::socket& socket;
  bool chunked = true;
};

// One event: "data: ", the payload (one line of JSON), two line feeds.
asio::awaitable<error_code> writeSSE(sseResponse& res, std::string_view payload);

// The keep-alive comment ": ping" and an empty line.
inline constexpr std::string_view kKeepAlive = ": ping\n\n";
asio::awaitable<error_code> writeKeepAlive(sseResponse& res);

// Answers with the event-stream headers, then the state snapshot, then every
// published event and a keep-alive comment every 15 s, until a write fails
// or the coroutine is cancelled (the client went away, or the server is
// closing). The stream's queue is in `sse` of `app` exactly while this runs.
// The connection ends afterwards.
asio::awaitable<void> handleEvents(app::App& app, exchange& ex);

}  // namespace morvek::ui
