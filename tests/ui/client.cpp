/*
 * Drives the UI server from a test over loopback sockets and sets up the instance that it serves.
 * An httpClient read starts one asynchronous operation on the client's own io_context, and runFor
 * runs it to its end or cancels it. Reads share buf_, so bytes that arrive beyond one answer or
 * header stay there for the next read. A uiFixture starts the server on a testApp, and its call()
 * sends each request through a new httpClient.
 */
#include "client.hpp"

#include "support/eventually.hpp"

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace morvek::test {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// Runs the client's pending operation for at most `limit`; cancels it when
// the time is up.
bool runFor(asio::io_context& io, tcp::socket& s, std::chrono::milliseconds limit, bool& done) {
  // The context stops once it runs out of work, and without a restart the next run would return at
  // once.
  io.restart();
  io.run_for(limit);
  if (done) return true;
  error_code ec;
  s.cancel(ec);
  io.restart();
  // The cancelled handler still has to run here: it refers to the caller's locals, which are gone
  // once the caller returns.
  io.run();
  return false;
}

httpAnswer answerOf(const http::response_parser<http::string_body>& p) {
  httpAnswer a;
  const auto& m = p.get();
  a.status = m.result_int();
  // Unlike set, insert keeps repeated headers, such as two Set-Cookie lines, as separate fields.
  for (const auto& f : m) a.headers.insert(f.name_string(), f.value());
  a.body = m.body();
  a.keepAlive = m.keep_alive();
  return a;
}

}  // namespace

httpClient::httpClient(unsigned short port) {
  error_code ec;
  sock_.connect({asio::ip::address_v4::loopback(), port}, ec);
  connected_ = !ec;
}

bool httpClient::send(std::string_view bytes) {
  error_code ec;
  asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

httpAnswer httpClient::read(std::chrono::milliseconds limit) {
  http::response_parser<http::string_body> p;
  // Raises Beast's default limit to 64 MiB; a longer body ends the read with an error, which the
  // caller sees as status 0.
  p.body_limit(64 * 1024 * 1024);
  bool done = false;
  error_code result;
  http::async_read(sock_, buf_, p, [&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (!runFor(io_, sock_, limit, done) || result) return {};
  return answerOf(p);
}

// Reading the header can also pull in the first body bytes. They stay in buf_, and the answer
// returned here has an empty body.
httpAnswer httpClient::readHeader(std::chrono::milliseconds limit) {
  http::response_parser<http::string_body> p;
  bool done = false;
  error_code result;
  http::async_read_header(sock_, buf_, p, [&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (!runFor(io_, sock_, limit, done) || result) return {};
  return answerOf(p);
}

std::string httpClient::readSome(std::chrono::milliseconds limit) {
  // Body bytes that came along with the header go out first, without waiting; going straight to
  // the socket would lose the start of the stream.
  if (buf_.size() > 0) {
    std::string out = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    return out;
  }
  char data[16384];
  bool done = false;
  std::size_t got = 0;
  sock_.async_read_some(asio::buffer(data), [&](error_code ec, std::size_t n) {
    got = ec ? 0 : n;
    done = true;
  });
  if (!runFor(io_, sock_, limit, done)) return {};
  return std::string(data, got);
}

bool httpClient::closedWithin(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char data[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    bool done = false;
    error_code result;
    sock_.async_read_some(asio::buffer(data), [&](error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (!runFor(io_, sock_, left, done)) return false;
    // Data that arrives is dropped and the loop reads on; a read error, such as end of stream or a
    // reset, is what counts as closed.
    if (result) return true;
  }
}

void httpClient::close() {
  error_code ec;
  sock_.close(ec);
}

std::string requestText(std::string_view method, std::string_view target, unsigned short port,
                        const std::string& cookie, const std::string& body,
                        std::optional<std::string> host, std::string_view version) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/").append(version).append("\r\n");
  // An empty `host` still sends a Host line, with no value; only "-" drops the line.
  const std::string h = host ? *host : "127.0.0.1:" + std::to_string(port);
  if (h != "-") r += "Host: " + h + "\r\n";
  if (!cookie.empty()) r += "Cookie: " + cookie + "\r\n";
  // A POST without a body still states "Content-Length: 0", while a GET without one sends neither
  // header.
  if (!body.empty() || method == "POST") {
    r += "Content-Type: application/json\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  r += "\r\n";
  r += body;
  return r;
}

std::shared_ptr<app::App> testApp() {
  auto a = std::make_shared<app::App>();
  // Tests rely on these values: the password test, for one, expects the password set here to stay
  // in force after a refused change.
  a->page().change([](app::pageFields& f) {
    f.cfg = {"123456789", "secret", "127.0.0.1", 8756, true, ""};
    f.name = "Komputer Uji";
    f.status = "Menyambungkan ke server...";
  });
  // The same token goes into uiFixture::cookie(), so the two must stay equal for call() to present
  // the instance's own token.
  a->token.replace(std::string(kToken));
  return a;
}

uiFixture::uiFixture() : app(testApp()) {
  app::Error err;
  srv = ui::server::start(*app, err);
  // A failed start is recorded but does not stop the constructor, so the destructor checks srv
  // before closing it.
  EXPECT_TRUE(srv) << err.value_or("");
}

uiFixture::~uiFixture() {
  if (srv) srv->close();
}

httpAnswer uiFixture::call(std::string_view method, std::string_view target,
                           const std::string& body) {
  // The client lives only for this call, so its connection closes on return even if the answer
  // allowed keep-alive. A failed connection shows as status 0.
  httpClient c(port());
  return c.call(requestText(method, target, port(), cookie(), body));
}

bool uiFixture::waitConnections(std::size_t n, std::chrono::milliseconds limit) {
  // The count must equal `n` exactly, so waiting for 0 proves that no connection was left behind.
  return eventually([&] { return srv->openConnections() == n; }, limit);
}

bool uiFixture::waitStreams(std::size_t n, std::chrono::milliseconds limit) {
  // Counts event streams only: with two of them among six open connections, this waits for 2 and
  // waitConnections for 6.
  return eventually([&] { return app->page().streams() == n; }, limit);
}

}  // namespace morvek::test
