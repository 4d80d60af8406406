// A test client of the UI server over real loopback connections, and an
// instance with its server running. Every read has a time limit, so a
// missing answer fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "ui/server.hpp"

namespace morvek::test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct httpAnswer {
  unsigned status = 0;  // 0: no answer in time, or the connection closed
  http::fields headers;
  std::string body;
  bool keepAlive = false;

  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  bool has(std::string_view name) const { return headers.find(name) != headers.end(); }
};

class httpClient {
 public:
  explicit httpClient(unsigned short port);

  bool connected() const { return connected_; }
  // Writes raw bytes; false when the write failed.
  bool send(std::string_view bytes);
  // Reads one answer (header and whole body).
  httpAnswer read(std::chrono::milliseconds limit = 10s);
  // Reads only the header of an answer whose body streams (event stream);
  // the body bytes that follow are read with readSome.
  httpAnswer readHeader(std::chrono::milliseconds limit = 10s);
  // Raw bytes of a streamed body (chunked framing included); empty at the
  // end of the connection or when nothing came in time.
  std::string readSome(std::chrono::milliseconds limit = 10s);
  // True when the server closes the connection within `limit`, whatever it
  // sends before.
  bool closedWithin(std::chrono::milliseconds limit);
  void close();

  httpAnswer call(std::string_view bytes) {
    send(bytes);
    return read();
  }

  tcp::socket& socket() { return sock_; }

 private:
  asio::io_context io_;
  tcp::socket sock_{io_};
  boost::beast::flat_buffer buf_;
  bool connected_ = false;
};

// A request's text with a Host header naming the server (unless `host` says
// otherwise; "-" leaves it out) and the given cookie and body.
std::string requestText(std::string_view method, std::string_view target, unsigned short port,
                        const std::string& cookie = {}, const std::string& body = {},
                        std::optional<std::string> host = std::nullopt,
                        std::string_view version = "1.1");

// An instance record for the tests, with a known token and state.
std::shared_ptr<app::App> testApp();
inline constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// An instance and its running UI server.
class uiFixture {
 public:
  uiFixture();
  ~uiFixture();

  unsigned short port() const { return srv->port(); }
  std::string cookie() const { return "morvek=" + std::string(kToken); }
  // One request on a fresh connection with the access cookie.
  httpAnswer call(std::string_view method, std::string_view target, const std::string& body = {});
  // Waits until the server has `n` open connections; false on time-out.
  bool waitConnections(std::size_t n, std::chrono::milliseconds limit = 10s);
  // Waits until `n` event streams are registered; false on time-out.
  bool waitStreams(std::size_t n, std::chrono::milliseconds limit = 10s);

  std::shared_ptr<app::App> app;
  std::shared_ptr<ui::server> srv;
};

}  // namespace morvek::test
