#include "ui/server.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/log.hpp"
#include "platform/peer_account.hpp"
#include "proto/listen.hpp"
#include "ui/access.hpp"
#include "ui/http.hpp"
#include "ui/route.hpp"

namespace morvek::ui {

namespace {

using namespace std::chrono_literals;
using asio::as_tuple;
using asio::use_awaitable;

// The time a client has to send a request's header, idle connections
// included, and its body (kBodyTime). Answers are not limited: event
// streams, frame waits and connect requests hold them open for long.
constexpr auto kHeaderLimit = 5s;
// Headers as large as this are read, cookies and all; the page's own
// requests need well under 2 KiB.
constexpr std::uint32_t kHeaderBytes = 16 * 1024;
// Connections served at once, in two parts. A connection is accepted into
// the open part, where it stays until a request's header shows the access
// cookie; it then moves to the part kept for the cookie holder, which no
// one else can fill. The page needs a handful (its event stream, one frame
// wait, a command or two at a time, a connect request). When a connection
// arrives while the open part is full, the open connection accepted longest
// ago is closed to make room: a flood of connections that never send a
// header, or never read their answers, pushes out only itself, and the
// window's next connection stays long enough to show its cookie.
constexpr std::size_t kOpenSlots = 48;
constexpr std::size_t kHolderSlots = 16;
// A body that a handler left unread is skipped up to this size to keep the
// connection; a longer one ends it. Only the cookie holder's bodies are
// skipped; without the cookie, a request with a body ends its connection.
constexpr std::size_t kSkipBody = 256 * 1024;
// How long close waits for the connections' tasks to end.
constexpr auto kCloseWait = 3s;

}  // namespace

// One accepted connection; its task owns it, the server's list refers to it.
struct connection {
  explicit connection(tcp::socket s) : stream(std::move(s)) {
    error_code ec;
    remote = stream.socket().remote_endpoint(ec);
  }
  beast::tcp_stream stream;
  tcp::endpoint remote;  // the caller's end, as accepted
};

// A connection's place in the server's list.
struct slot {
  std::weak_ptr<connection> conn;
  bool holder = false;     // counted in the cookie holder's part
  bool pushedOut = false;  // closed to make room; counted only as ending
};

struct server::state {
  state(app::App& a, tcp::acceptor ln) : app(a), acceptor(std::move(ln)) {}

  app::App& app;
  tcp::acceptor acceptor;  // on its own strand
  unsigned short port = 0;
  routerState router;
  std::atomic<std::uint64_t> otherAccount{0};  // connections refused as another account's

  mutable std::mutex m;
  std::condition_variable ended;
  bool closed = false;      // m
  std::list<slot> conns;    // m: connections whose task runs, oldest first
  std::size_t open = 0;     // m: in the open part
  std::size_t holders = 0;  // m: in the cookie holder's part
  std::size_t ending = 0;   // m: pushed out, task still running
};

namespace {

using slotAt = std::list<slot>::iterator;

// Takes the connection out of the server's list when its task ends.
struct connectionTurn {
  std::shared_ptr<server::state> st;
  slotAt at;
  ~connectionTurn() {
    std::lock_guard g(st->m);
    if (at->pushedOut) {
      --st->ending;
    } else if (at->holder) {
      --st->holders;
    } else {
      --st->open;
    }
    st->conns.erase(at);
    st->ended.notify_all();
  }
};

// Moves a connection whose header showed the access cookie into the cookie
// holder's part, while it has room; a connection stays there until it ends.
void promote(server::state& st, slotAt at) {
  std::lock_guard g(st.m);
  if (at->holder || at->pushedOut || st.holders >= kHolderSlots) return;
  at->holder = true;
  --st.open;
  ++st.holders;
}

// Makes room in the open part by pushing out the open connection accepted
// longest ago; the caller closes it. Nothing when none can go: the
// connections pushed out before have not yet ended as many as the open
// part holds, which bounds the sockets kept while a flood goes on.
std::shared_ptr<connection> pushOutOldest(server::state& st) {
  if (st.ending >= kOpenSlots) return nullptr;
  for (auto& s : st.conns) {
    if (s.holder || s.pushedOut) continue;
    auto c = s.conn.lock();
    if (!c) continue;
    s.pushedOut = true;
    --st.open;
    ++st.ending;
    return c;
  }
  return nullptr;
}

void closeOn(std::shared_ptr<connection> c) {
  auto ex = c->stream.get_executor();
  asio::post(ex, [c = std::move(c)] {
    error_code ec;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c->stream.socket().close(ec);
  });
}

asio::awaitable<void> serveConnection(std::shared_ptr<server::state> st,
                                      std::shared_ptr<connection> c, slotAt at) {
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
      const bool holder = auth(st->app.token.value(), parser.get());
      if (holder) promote(*st, at);
      // Without the cookie a body is never read: the request is answered
      // and the connection ends.
      if (!holder && !parser.is_done()) ex.closeAfter = true;
      co_await route(st->app, st->router, ex);
      if (ex.closeAfter || !ex.answered || !parser.get().keep_alive()) break;
      stream.expires_after(kBodyTime);
      while (!parser.is_done() && parser.get().body().size() < kSkipBody) {
        auto [bec, m] = co_await http::async_read_some(stream, buffer, parser,
                                                       as_tuple(use_awaitable));
        if (bec) break;
      }
      stream.expires_never();
      if (!parser.is_done()) break;
    }
  } catch (const std::exception&) {
    // A cancelled wait ends its request.
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

// The accepted connection's ends, for the account look-up; nothing for a
// connection that is not IPv4 (the listener is) or has already failed.
std::optional<std::pair<platform::tcpEnd, platform::tcpEnd>> endsOf(const tcp::socket& s) {
  error_code ec1, ec2;
  const auto local = s.local_endpoint(ec1);
  const auto remote = s.remote_endpoint(ec2);
  if (ec1 || ec2 || !local.address().is_v4() || !remote.address().is_v4()) return std::nullopt;
  return std::pair{platform::tcpEnd{local.address().to_v4().to_bytes(), local.port()},
                   platform::tcpEnd{remote.address().to_v4().to_bytes(), remote.port()}};
}

// A connection from another account of this computer, where the system
// tells: it never gets a request in.
bool fromAnotherAccount(const tcp::socket& s) {
  const auto ends = endsOf(s);
  return ends && platform::peerAccountOf(ends->first, ends->second) == platform::peerAccount::other;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<server::state> st) {
  for (;;) {
    tcp::socket s(asio::make_strand(st->app.executor()));
    auto [ec] = co_await st->acceptor.async_accept(s, as_tuple(use_awaitable));
    if (ec) {
      if (!st->acceptor.is_open()) co_return;
      continue;  // a connection that failed before it was accepted
    }
    if (fromAnotherAccount(s)) {
      s.close(ec);
      if (const auto n = platform::sparseCount(st->otherAccount)) {
        platform::logLine({"ui ditolak:", "sambungan dari akun lain",
                           "(" + std::to_string(n) + " sambungan)"});
      }
      continue;
    }
    auto c = std::make_shared<connection>(std::move(s));
    slotAt at;
    bool admitted = false;
    std::shared_ptr<connection> pushed;
    {
      std::lock_guard g(st->m);
      if (st->closed) co_return;
      if (st->open >= kOpenSlots) pushed = pushOutOldest(*st);
      if (st->open < kOpenSlots) {
        at = st->conns.insert(st->conns.end(), slot{c});
        ++st->open;
        admitted = true;
      }
    }
    if (pushed) closeOn(std::move(pushed));
    if (!admitted) {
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
  // The router lives in the state, so it never outlives what it points to.
  st->router.dropOthers = [s = st.get()](const tcp::endpoint& keep) {
    std::vector<std::shared_ptr<connection>> others;
    {
      std::lock_guard g(s->m);
      for (auto& sl : s->conns) {
        auto c = sl.conn.lock();
        if (c && c->remote != keep) others.push_back(std::move(c));
      }
    }
    for (auto& c : others) closeOn(std::move(c));
  };
  err.reset();
  asio::co_spawn(st->acceptor.get_executor(), acceptLoop(st), [](std::exception_ptr) {});
  return std::shared_ptr<server>(new server(std::move(st), port));
}

server::~server() { close(); }

std::string server::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string server::launchURL() { return url() + "?launch=" + state_->router.launch.mint(); }

std::uint64_t server::refusedRequests() const { return state_->router.refused(); }

std::uint64_t server::refusedConnections() const { return state_->otherAccount.load(); }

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
    for (auto& s : state_->conns) {
      if (auto c = s.conn.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) closeOn(std::move(c));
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
