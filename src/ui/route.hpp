// The router of the UI server: it takes the decision of access.hpp for each
// request, sets the headers every answer carries and calls the handler.
// `route` is the server's only handler.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>

#include "app/app.hpp"
#include "ui/access.hpp"
#include "ui/http.hpp"

namespace morvek::ui {

bool auth(const app::App& app, const http::request_header<>& req);

// Answers one request; runs on the connection's strand.
asio::awaitable<void> route(app::App& app, exchange& ex);

// GET "/": the page with the access cookie.
asio::awaitable<void> handleIndex(app::App& app, exchange& ex);

// The common headers, the cookie and the page's content security policy.
inline constexpr std::string_view kCSP =
    "default-src 'none'; img-src 'self' blob: data:; style-src 'unsafe-inline'; "
    "script-src 'unsafe-inline'; connect-src 'self'";
std::string accessCookie(std::string_view token);

}  // namespace morvek::ui
