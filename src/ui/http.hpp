// One request on a UI connection and the ways of answering it. Everything
// here runs on the connection's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/value.hpp>

namespace morvek::ui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using requestParser = http::request_parser<http::string_body>;

// The time a client has to send a request's body, whether a handler reads it
// or the server skips it; past it the connection ends.
inline constexpr std::chrono::seconds kBodyTime{5};

// A request whose header has been read, and its answer. The body, if any, is
// still in the connection (read it with readBody).
class exchange {
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  requestParser& parser_;

 public:
  exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, requestParser& parser,
           tcp::endpoint remote, unsigned short port)
      : stream_(stream), buffer_(buffer), parser_(parser), remote(remote), port(port) {}

  const http::request<http::string_body>& req() const { return parser_.get(); }
  std::string_view method() const { return req().method_string(); }
  // The target's path: everything before the first "?".
  std::string_view path() const;
  // The target's query: everything after the first "?", or empty.
  std::string_view query() const;

  // Reads the body up to `limit` bytes within kBodyTime. `complete` is false
  // when the body is longer (the rest is left unread and the connection ends
  // after the answer). An error when the connection fails or the time is up
  // (the connection then ends unanswered).
  struct body {
    std::string_view text;
    bool complete = true;
  };
  asio::awaitable<error_code> readBody(std::size_t limit, body& out);

  // Writes an answer: `headers` are added, the version and the connection's
  // keep-alive set, Content-Length computed. One answer per request.
  template <class Body>
  asio::awaitable<error_code> send(http::response<Body>& res) {
    prepare(res);
    res.prepare_payload();
    answered = true;
    auto [ec, n] = co_await http::async_write(stream_.socket(), res,
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) closeAfter = true;
    co_return ec;
  }

  // Sets the answer's version, the common headers and keep-alive; for
  // answers written piece by piece.
  template <class Body>
  void prepare(http::response<Body>& res) {
    res.version(req().version());
    for (const auto& f : headers) res.insert(f.name_string(), f.value());
    res.keep_alive(req().keep_alive() && !closeAfter);
  }

  // Ends when the client closes its side or the connection fails; whatever
  // the client sends meanwhile is kept for the next request. Run beside a
  // handler that waits, so the handler is cancelled when the client leaves.
  asio::awaitable<void> watchClient();

  tcp::socket& socket() { return stream_.socket(); }
  requestParser& parser() { return parser_; }

  const tcp::endpoint remote;  // the caller
  const unsigned short port;   // this server's port
  http::fields headers;        // added to every answer of this request
  bool answered = false;
  bool closeAfter = false;  // the connection ends after this request
};

// A plain-text answer: `Content-Type` "text/plain; charset=utf-8", the text
// and a line feed.
asio::awaitable<void> writeText(exchange& ex, http::status status, std::string_view text);

// `value` as JSON with object keys in alphabetical order and "<", ">", "&"
// escaped, then a line feed; `Content-Type` "application/json;
// charset=utf-8". A write error is ignored.
asio::awaitable<void> writeJSON(exchange& ex, unsigned status, const boost::json::value& value);
// 200 {"ok":true}
asio::awaitable<void> writeOK(exchange& ex);
// 400 {"msg":text}
asio::awaitable<void> writeAPIErr(exchange& ex, std::string_view text);

// The JSON text that writeJSON writes, without the line feed.
std::string encodeJSON(const boost::json::value& value);

}  // namespace morvek::ui
