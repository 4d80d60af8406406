/*
 * Reads request bodies, watches for a client that leaves, and builds the text and JSON answers.
 * writeOK and writeAPIErr each build an object for writeJSON, which encodes it with appendJSON;
 * these answers, like writeText's, leave through exchange::send. readBody and watchClient read
 * from the same connection into buffer_, so they must not run at the same time. When readBody
 * leaves a connection that cannot carry another request it sets closeAfter, and send then turns
 * keep-alive off.
 */
#include "ui/http.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

#include "proto/json_text.hpp"

namespace morvek::ui {

namespace {

using asio::as_tuple;
using asio::use_awaitable;

// Bytes a client may send ahead while a request is answered; beyond that
// they are left in the connection until the answer is done.
constexpr std::size_t kReadAhead = 64 * 1024;

void appendJSON(std::string& out, const boost::json::value& v) {
  namespace json = boost::json;
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: proto::json::appendInt(out, v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_:
      // When appendNumber returns false, null takes the number's place.
      if (!proto::json::appendNumber(out, v.get_double())) out += "null";
      break;
    case json::kind::string: proto::json::appendString(out, v.get_string()); break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        appendJSON(out, e);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      const auto& obj = v.get_object();
      // Pointers are sorted instead of the members, so the value stays untouched and no key is
      // copied. An object filled as "ok", "name" is written "name", "ok".
      std::vector<const json::key_value_pair*> members;
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out.push_back(',');
        first = false;
        proto::json::appendString(out, kv->key());
        out.push_back(':');
        appendJSON(out, kv->value());
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string_view exchange::path() const {
  const std::string_view t = req().target();
  // Without a "?" find gives npos and substr keeps the whole target; "/frame?after=5" gives
  // "/frame". The view points into the request held by the parser.
  return t.substr(0, t.find('?'));
}

std::string_view exchange::query() const {
  const std::string_view t = req().target();
  const auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

asio::awaitable<error_code> exchange::readBody(std::size_t limit, body& out) {
  // A client that sent this header may hold its body back until told to go on, so waiting for the
  // body first could last until the time is up. HTTP/1.0 has no interim answers.
  if (!parser_.is_done() &&
      beast::iequals(req()[http::field::expect], "100-continue") && req().version() >= 11) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream_.socket(), asio::buffer(kContinue),
                                              as_tuple(use_awaitable));
    if (ec) {
      closeAfter = true;
      co_return ec;
    }
  }
  // Set once before the loop, so the time covers the whole body and slow single bytes do not
  // extend it.
  stream_.expires_after(kBodyTime);
  // A body of exactly `limit` bytes still reads on to its end; one byte more stops the loop. With
  // a limit of 10, the 11th byte ends reading and the text is the first 10.
  while (!parser_.is_done() && parser_.get().body().size() <= limit) {
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_,
                                                  as_tuple(use_awaitable));
    if (ec) {
      closeAfter = true;
      co_return ec;
    }
  }
  // The deadline would otherwise still apply to later operations on this stream.
  stream_.expires_never();
  const std::string& all = parser_.get().body();
  // Both tests are needed: the last read can bring the body's end and pass the limit together.
  out.complete = parser_.is_done() && all.size() <= limit;
  // A view into the parser's body, usable only as long as the parser keeps it.
  out.text = std::string_view(all).substr(0, std::min(all.size(), limit));
  // The unread rest would otherwise be taken for the start of the next request.
  if (!parser_.is_done()) closeAfter = true;
  co_return error_code{};
}

asio::awaitable<void> exchange::watchClient() {
  for (;;) {
    if (buffer_.size() >= kReadAhead) {
      // Enough kept: wait, without reading, to be cancelled.
      asio::steady_timer idle(stream_.socket().get_executor(),
                              asio::steady_timer::time_point::max());
      co_await idle.async_wait(as_tuple(use_awaitable));
      co_return;
    }
    // The bytes are stored unparsed. The size is checked before each read, so the buffer can pass
    // kReadAhead by less than 4096 bytes.
    auto [ec, n] = co_await stream_.socket().async_read_some(buffer_.prepare(4096),
                                                             as_tuple(use_awaitable));
    buffer_.commit(n);
    if (ec) {
      closeAfter = true;
      co_return;
    }
  }
}

std::string encodeJSON(const boost::json::value& value) {
  std::string out;
  appendJSON(out, value);
  return out;
}

asio::awaitable<void> writeText(exchange& ex, http::status status, std::string_view text) {
  http::response<http::string_body> res{status, ex.req().version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body().reserve(text.size() + 1);
  res.body().append(text);
  res.body().push_back('\n');
  co_await ex.send(res);
}

asio::awaitable<void> writeJSON(exchange& ex, unsigned status, const boost::json::value& value) {
  // Version and keep-alive are left out here because send sets them through prepare.
  http::response<http::string_body> res;
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.result(status);
  res.body() = encodeJSON(value);
  res.body().push_back('\n');
  co_await ex.send(res);
}

asio::awaitable<void> writeOK(exchange& ex) {
  boost::json::object v;
  v["ok"] = true;
  co_await writeJSON(ex, 200, v);
}

asio::awaitable<void> writeAPIErr(exchange& ex, std::string_view text) {
  boost::json::object v;
  v["msg"] = text;
  co_await writeJSON(ex, 400, v);
}

}  // namespace morvek::ui
