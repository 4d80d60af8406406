/*
 * Turns a request's peer address, headers, method and path into one routeKind, without touching a
 * connection. routeOf runs the checks in a fixed order, and the first one that settles the matter
 * gives the answer: caller and Host, the icon, the cookie, the route table, then origin and JSON
 * type for the row found. The helpers keep no state, and the views they pass around point into the
 * request's header, so it must outlive them.
 */
#include "ui/access.hpp"

#include <optional>
#include <string>

#include <boost/beast/core/string.hpp>

#include "proto/listen.hpp"
#include "proto/rules.hpp"

namespace morvek::ui {

namespace {

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Printable ASCII without the double quote, semicolon and backslash; a space passes, while control
// bytes and anything from 0x7f up do not.
bool cookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// The value of the first well-formed cookie named `name` in the request's
// Cookie headers. Surrounding double quotes are not part of the value.
std::optional<std::string_view> findCookie(const http::request_header<>& req,
                                           std::string_view name) {
  const auto [first, last] = req.equal_range(http::field::cookie);
  for (auto f = first; f != last; ++f) {
    std::string_view line = f->value();
    while (!line.empty()) {
      const auto semi = line.find(';');
      std::string_view part = trimOWS(line.substr(0, semi));
      // Moves on before any `continue`, so a skipped part cannot be read again; without a further
      // semicolon the line becomes empty and the loop ends.
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      const auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // A lone quote is both front and back of its value; the size test leaves it in place, and
      // the byte check below then refuses it.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool ok = true;
      for (char c : value) ok = ok && cookieValueByte(static_cast<unsigned char>(c));
      // A malformed value does not end the search: a later cookie of the same name may still be
      // taken.
      if (ok) return value;
    }
  }
  return std::nullopt;
}

struct routeRow {
  http::verb method;
  std::string_view path;
  routeKind kind;
};

// The cookie-checked routes, by method and exact path.
constexpr routeRow kRoutes[] = {
    {http::verb::get, "/", routeKind::index},
    {http::verb::get, "/events", routeKind::events},
    {http::verb::get, "/frame", routeKind::frame},
    {http::verb::post, "/api/connect", routeKind::connect},
    {http::verb::post, "/api/disconnect", routeKind::disconnect},
    {http::verb::post, "/api/kick", routeKind::kick},
    {http::verb::post, "/api/allow", routeKind::allow},
    {http::verb::post, "/api/deny", routeKind::deny},
    {http::verb::post, "/api/plain", routeKind::plain},
    {http::verb::post, "/api/password", routeKind::password},
    {http::verb::post, "/api/server", routeKind::server},
    {http::verb::post, "/api/relay", routeKind::relay},
    {http::verb::post, "/api/input", routeKind::input},
};

// "/frame?after=5" gives "/frame"; without a "?" the whole target is kept. Nothing is
// percent-decoded, so an escaped path matches no route.
std::string_view pathOf(const http::request_header<>& req) {
  const std::string_view t = req.target();
  return t.substr(0, t.find('?'));
}

}  // namespace

bool loopbackCaller(const asio::ip::address& remote) { return proto::isLoopback(remote); }

bool hostAllowed(const http::request_header<>& req, unsigned short port) {
  const auto range = req.equal_range(http::field::host);
  if (range.first == range.second || std::next(range.first) != range.second) return false;
  const std::string_view host = range.first->value();
  const std::string suffix = ":" + std::to_string(port);
  // Demanding more than the suffix's length keeps the subtraction from wrapping and the name from
  // being empty. For port 8756, "localhost:8756" leaves "localhost", while a bare "localhost" is
  // refused.
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) {
    return false;
  }
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  return name == "127.0.0.1" || beast::iequals(name, "localhost") || name == "[::1]";
}

bool auth(std::string_view token, const http::request_header<>& req) {
  const auto value = findCookie(req, "morvek");
  return value && proto::pwMatch(*value, token);
}

bool sameOrigin(const http::request_header<>& req) {
  const auto origins = req.equal_range(http::field::origin);
  for (auto f = origins.first; f != origins.second; ++f) {
    const std::string_view origin = f->value();
    const std::string_view host = req[http::field::host];
    constexpr std::string_view kScheme = "http://";
    // Equal lengths rule out anything after the host, such as a trailing slash. The scheme must
    // match in case, the host need not; an Origin of "null" fails.
    if (origin.size() != kScheme.size() + host.size() || !origin.starts_with(kScheme) ||
        !beast::iequals(origin.substr(kScheme.size()), host)) {
      return false;
    }
  }
  const auto sites = req.equal_range("Sec-Fetch-Site");
  for (auto f = sites.first; f != sites.second; ++f) {
    const std::string_view site = f->value();
    if (site != "same-origin" && site != "none") return false;
  }
  return true;
}

bool declaresJSON(const http::request_header<>& req) {
  const auto range = req.equal_range(http::field::content_type);
  if (range.first == range.second || std::next(range.first) != range.second) return false;
  const std::string_view type = range.first->value();
  // Cuts the parameters off first: "application/json; charset=utf-8" compares as
  // "application/json".
  return beast::iequals(trimOWS(type.substr(0, type.find(';'))), "application/json");
}

routeKind routeOf(std::string_view token, const asio::ip::address& remote, unsigned short port,
                  const http::request_header<>& req) {
  if (!loopbackCaller(remote) || !hostAllowed(req, port)) return routeKind::forbidden;
  const std::string_view path = pathOf(req);
  const std::string_view method = req.method_string();
  if (method == "GET" && path == "/favicon.ico") return routeKind::icon;
  // The page is exempt because it is what hands out the cookie. For other paths this comes before
  // the table, so a caller without the cookie gets the same answer whether or not the path exists.
  if (path != "/" && !auth(token, req)) return routeKind::unauthorized;
  for (const auto& row : kRoutes) {
    // By the method's name: an unknown method's name never matches.
    if (method != http::to_string(row.method) || path != row.path) continue;
    // Everything but the page itself acts or shows what only the page may.
    if (row.kind != routeKind::index && !sameOrigin(req)) return routeKind::crossOrigin;
    if (row.method == http::verb::post && !declaresJSON(req)) return routeKind::notJSON;
    return row.kind;
  }
  // A known path with the wrong method also ends here, such as GET on "/api/kick" with a valid
  // cookie.
  return routeKind::notFound;
}

}  // namespace morvek::ui
