// Feeds arbitrary bytes to the UI server's request parser as a connection
// would deliver them and routes every request header that parses, from a
// loopback and a foreign caller. Checks the router's promises: a foreign
// caller or Host is always refused, nothing but "/" and the icon passes
// without the access cookie, and the frame number of any query is read
// without fault.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "ui/access.hpp"
#include "ui/decode.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace morvek::ui;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr unsigned short kPort = 4000;

void check(bool ok) {
  if (!ok) std::abort();
}

void routeOne(const http::request_header<>& req) {
  static const auto loopback = asio::ip::make_address("127.0.0.1");
  static const auto foreign = asio::ip::make_address("192.168.1.20");
  check(routeOf(kToken, foreign, kPort, req) == routeKind::forbidden);

  const routeKind k = routeOf(kToken, loopback, kPort, req);
  check(k == routeOf(kToken, loopback, kPort, req));
  const bool hostOK = hostAllowed(req, kPort);
  check((k == routeKind::forbidden) == !hostOK);
  const std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));
  switch (k) {
    case routeKind::forbidden:
    case routeKind::unauthorized: break;
    case routeKind::icon: check(path == "/favicon.ico" && req.method_string() == "GET"); break;
    case routeKind::index: check(path == "/" && req.method_string() == "GET"); break;
    case routeKind::notFound: check(path == "/" || auth(kToken, req)); break;
    case routeKind::crossOrigin: check(auth(kToken, req) && !sameOrigin(req)); break;
    case routeKind::notJSON:
      check(auth(kToken, req) && sameOrigin(req) && req.method_string() == "POST" &&
            !declaresJSON(req));
      break;
    default:
      // Every command and stream: the cookie, the page's own origin, and
      // bodies declared as JSON.
      check(auth(kToken, req) && sameOrigin(req) &&
            (req.method_string() != "POST" || declaresJSON(req)));
      break;
  }
  if (k == routeKind::unauthorized) check(!auth(kToken, req) && path != "/");
  const auto q = target.find('?');
  frameAfter(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Pieces of varying size, as reads hand them over; requests one after the
  // other on one connection.
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!rest.empty()) {
    http::request_parser<http::string_body> p;
    p.header_limit(1 << 20);
    p.body_limit(1 << 20);
    boost::system::error_code ec;
    std::size_t used = 0;   // bytes the parser took
    std::size_t avail = 0;  // bytes offered beyond those, not yet taken
    bool headerDone = false;
    while (!p.is_done()) {
      // What was not taken is offered again with more after it: one more
      // piece, or twice as much when the parser took nothing last time, so a
      // long header costs a few passes, not one per piece.
      avail = std::min(std::max(avail + chunk, 2 * avail), rest.size() - used);
      const std::size_t n = p.put(asio::buffer(rest.data() + used, avail), ec);
      used += n;
      avail -= n;
      if (ec == http::error::need_more) {
        ec = {};
        if (n == 0 && used + avail == rest.size()) return 0;  // ends mid-message
      } else if (ec) {
        return 0;  // the server closes such a connection
      } else if (n == 0 && !p.is_done()) {
        return 0;  // nothing taken and nothing asked for: stop, never spin
      }
      if (!headerDone && p.is_header_done()) {
        headerDone = true;
        routeOne(p.get().base());
      }
    }
    rest.remove_prefix(used);
  }
  return 0;
}
