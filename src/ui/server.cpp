#include "ui/server.hpp"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/read.hpp>

#include "proto/listen.hpp"
#include "ui/http.hpp"
#include "ui/route.hpp"

namespace morvek::ui {

namespace {

using namespace std::chrono_literals;
using asio::as_tuple;
using asio::use_awaitable;

// The time a client has to send a request's header, idle connections
// included. Nothing else is limited: event streams, frame waits and connect
// requests hold their answers open for long.
constexpr auto kHeaderLimit = 5s;
// Headers as large as this are read, cookies and all; the page's own
// requests need well under 2 KiB.
constexpr std::uint32_t kHeaderBytes = 16 * 1024;
// Connections served at once. The page needs a handful (its event stream,
// one frame wait, a few commands); more are closed as they are accepted.
constexpr std::size_t kMaxConnections = 64;
// A body that a handler left unread is skipped up to this size to keep the
// connection; a longer one ends it.
constexpr std::size_t kSkipBody = 256 * 1024;
// How long close waits for the connections' tasks to end.
constexpr auto kCloseWait = 3s;

}  // namespace

// One accepted connection; its task owns it, the server's list refers to it.
struct connection {
  explicit connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
};

struct server::state {
  state(app::App& a, tcp::acceptor ln) : app(a), acceptor(std::move(ln)) {}

  app::App& app;
  tcp::acceptor acceptor;  // on its own strand
  unsigned short port = 0;
  routerState router;

  mutable std::mutex m;
  std::condition_variable ended;
  bool closed = false;                            // m
  std::list<std::weak_ptr<connection>> conns;     // m: connections whose task runs
};

namespace {

// Takes the connection out of the server's list when its task ends.
struct connectionTurn {
  std::shared_ptr<server::state> st;
  std::list<std::weak_ptr<connection>>::iterator at;
  ~connectionTurn() {
    std::lock_guard g(st->m);
    st->conns.erase(at);
    st->ended.notify_all();
  }
};

asio::awaitable<void> serveConnection(std::shared_ptr<server::state> st,
                                      std::shared_ptr<connection> c,
                                      std::list<std::weak_ptr<connection>>::iterator at) {
  connectionTurn turn{st, at};
  auto& stream = c->stream;
  error_code ec;
  const tcp::endpoint remote = stream.socket().remote_endpoint(ec);
  beast::flat_buffer buffer;
  try {
    while (!ec) {
      requestParser parser;
      parser.header_limit(kHeaderBytes);
      parser.body_limit(boost::none);  // bodies are read through their handlers' limits
      stream.expires_after(kHeaderLimit);
      auto [rec, n] = co_await http::async_read_header(stream, buffer, parser,
                                                       as_tuple(use_awaitable));
      stream.expires_never();
      if (rec) break;

      exchange ex(stream, buffer, parser, remote, st->port);
      co_await route(st->app, st->router, ex);
      if (ex.closeAfter || !ex.answered || !parser.get().keep_alive()) break;
      while (!parser.is_done() && parser.get().body().size() < kSkipBody) {
        auto [bec, m] = co_await http::async_read_some(stream.socket(), buffer, parser,
                                                       as_tuple(use_awaitable));
        if (bec) break;
      }
      if (!parser.is_done()) break;
    }
  } catch (const std::exception&) {
    // A cancelled wait ends its request.
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<server::state> st) {
  for (;;) {
    tcp::socket s(asio::make_strand(st->app.executor()));
    auto [ec] = co_await st->acceptor.async_accept(s, as_tuple(use_awaitable));
    if (ec) {
      if (!st->acceptor.is_open()) co_return;
      continue;  // a connection that failed before it was accepted
    }
    auto c = std::make_shared<connection>(std::move(s));
    std::list<std::weak_ptr<connection>>::iterator at;
    bool full = false;
    {
      std::lock_guard g(st->m);
      if (st->closed) co_return;
      full = st->conns.size() >= kMaxConnections;
      if (!full) at = st->conns.insert(st->conns.end(), c);
    }
    if (full) {
      c->stream.socket().close(ec);
      continue;
    }
    auto ex = c->stream.get_executor();
    asio::co_spawn(ex, serveConnection(st, std::move(c), at), [](std::exception_ptr) {});
  }
}

}  // namespace

std::shared_ptr<server> server::start(app::App& app, app::Error& err) {
  const tcp::endpoint at{asio::ip::address_v4::loopback(), 0};
  proto::ListenError failed{at};
  auto acceptor = proto::openListener(asio::make_strand(app.executor()), at, failed);
  unsigned short port = 0;
  if (acceptor) port = acceptor->local_endpoint(failed.ec).port();
  if (!acceptor || failed.ec) {
    err = failed.text();
    return nullptr;
  }
  auto st = std::make_shared<state>(app, std::move(*acceptor));
  st->port = port;
  err.reset();
  asio::co_spawn(st->acceptor.get_executor(), acceptLoop(st), [](std::exception_ptr) {});
  return std::shared_ptr<server>(new server(std::move(st), port));
}

server::~server() { close(); }

std::string server::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string server::launchURL() { return url() + "?launch=" + state_->router.launch.mint(); }

std::uint64_t server::refusedRequests() const { return state_->router.refused(); }

void server::close() {
  std::vector<std::shared_ptr<connection>> open;
  {
    std::lock_guard g(state_->m);
    if (!state_->closed) {
      state_->closed = true;
      asio::post(state_->acceptor.get_executor(), [st = state_] {
        error_code ec;
        st->acceptor.close(ec);
      });
    }
    for (auto& w : state_->conns) {
      if (auto c = w.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) {
    asio::post(c->stream.get_executor(), [c] {
      error_code ec;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      c->stream.socket().close(ec);
    });
  }
  open.clear();
  std::unique_lock l(state_->m);
  state_->ended.wait_for(l, kCloseWait, [&] { return state_->conns.empty(); });
}

std::size_t server::openConnections() const {
  std::lock_guard g(state_->m);
  return state_->conns.size();
}

app::Error serveUI(app::App& app, app::uiServer& out) {
  app::Error err;
  auto s = server::start(app, err);
  if (!s) return err;
  out.url = s->url();
  out.launchURL = [s] { return s->launchURL(); };
  out.close = [s] { s->close(); };
  return std::nullopt;
}

}  // namespace morvek::ui
