// The router's decisions, apart from any connection: who may call, which
// requests need the access cookie, which route a method and path take.
#pragma once

#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>

namespace morvek::ui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// What the router does with a request.
enum class routeKind {
  forbidden,     // 403 "forbidden": not a loopback caller, or a foreign Host
  crossOrigin,   // 403: a command, /events or /frame asked for by another origin
  notJSON,       // 403: a POST whose body is not declared as JSON
  icon,          // GET /favicon.ico, no cookie needed
  unauthorized,  // 401 "unauthorized"
  index,         // GET "/": the page and the cookie
  events,
  frame,
  connect,
  disconnect,
  kick,
  allow,
  deny,
  plain,  // POST /api/plain: go on without encryption
  password,
  server,
  relay,
  input,
  notFound,  // 404 "404 page not found"
};

// Only loopback callers (127.0.0.0/8, ::1, and IPv4 loopback mapped into
// IPv6) are served.
bool loopbackCaller(const asio::ip::address& remote);

// The request's Host header names this server: exactly one Host header,
// "127.0.0.1:<port>", "localhost:<port>" or "[::1]:<port>". Anything else is
// another name for the loopback address (a rebound DNS name, say) and is
// refused, so a web site cannot reach the page through the user's browser.
bool hostAllowed(const http::request_header<>& req, unsigned short port);

// Whether a browser says the request comes from this server's own page: an
// Origin header, when there is one, is exactly "http://" and the request's
// Host, and a Sec-Fetch-Site header, when there is one, is "same-origin" or
// "none". A page of any other origin (another port of this computer
// included: cookies do not tell ports apart) fails one of the two. Callers
// that are not browsers send neither and pass; the cookie still guards them.
bool sameOrigin(const http::request_header<>& req);

// The request declares its body as JSON: Content-Type "application/json",
// parameters allowed. A page of another origin cannot send such a request
// without the browser first asking this server, which never agrees.
bool declaresJSON(const http::request_header<>& req);

// Whether the request carries the access cookie: the first cookie named
// "morvek" holds exactly `token`. Compared in time independent of where the
// first difference lies.
bool auth(std::string_view token, const http::request_header<>& req);

// The router's decision for a request of `remote` to this server on `port`.
routeKind routeOf(std::string_view token, const asio::ip::address& remote, unsigned short port,
                  const http::request_header<>& req);


}  // namespace morvek::ui
