#include "ui/endpoints.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/empty_body.hpp>

#include "proto/framing.hpp"
#include "ui/decode.hpp"

namespace morvek::ui {

namespace {

using asio::as_tuple;
using asio::use_awaitable;

// The request's body, read through the limit; nothing when the connection
// failed (there is no one left to answer).
asio::awaitable<std::optional<exchange::body>> readJSONBody(exchange& ex) {
  exchange::body b;
  if (co_await ex.readBody(kBodyLimit, b)) co_return std::nullopt;
  co_return b;
}

asio::awaitable<void> writeNoContent(exchange& ex) {
  http::response<http::empty_body> res{http::status::no_content, ex.req().version()};
  co_await ex.send(res);
}

}  // namespace

asio::awaitable<void> handleFrame(app::App& app, exchange& ex) {
  const std::uint64_t after = frameAfter(ex.query());
  (void)after;
  (void)app;
  // Until the frame mailbox is there, no frame ever comes: the request waits
  // to be cancelled.
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(as_tuple(use_awaitable));
  co_await writeText(ex, http::status::request_timeout, "no frame");
}

asio::awaitable<void> handleConnect(app::App& app, exchange& ex) {
  const auto body = co_await readJSONBody(ex);
  if (!body) co_return;
  const auto req = decodeConnect(body->text, body->complete);
  if (!req) {
    co_await writeAPIErr(ex, kBadData);
    co_return;
  }
  co_await writeAPIErr(ex, "Sambungan ke komputer lain belum tersedia di versi ini.");
}

asio::awaitable<void> handlePassword(app::App& app, exchange& ex) {
  const auto body = co_await readJSONBody(ex);
  if (!body) co_return;
  const auto req = decodePassword(body->text, body->complete);
  if (!req) {
    co_await writeAPIErr(ex, kBadData);
    co_return;
  }
  co_await writeAPIErr(ex, "Ganti password belum tersedia di versi ini.");
}

asio::awaitable<void> handleServer(app::App& app, exchange& ex) {
  const auto body = co_await readJSONBody(ex);
  if (!body) co_return;
  const auto req = decodeServer(body->text, body->complete);
  if (!req) {
    co_await writeAPIErr(ex, kBadData);
    co_return;
  }
  co_await writeAPIErr(ex, "Pengaturan server belum tersedia di versi ini.");
}

asio::awaitable<void> handleInput(app::App& app, exchange& ex) {
  const auto body = co_await readJSONBody(ex);
  if (!body) co_return;
  const auto w = decodeInput(body->text, body->complete);
  if (!w) {
    co_await writeAPIErr(ex, kBadInput);
    co_return;
  }
  const inputCheck check = checkInput(*w);
  if (!check.known) {
    co_await writeAPIErr(ex, kUnknownInput);
    co_return;
  }
  if (check.forward) {
    bool viewing = false;
    proto::Sender send;
    {
      std::lock_guard g(app.mu);
      viewing = app.viewing;
      send = app.viewSend;
    }
    if (viewing && send) {
      const std::string json = proto::mustJSON(*check.forward);
      // A failed send is the viewer connection's business, not the page's.
      co_await proto::connSend(*send, proto::kKindJSON, proto::bytes(json));
    }
  }
  co_await writeNoContent(ex);
}

asio::awaitable<void> commandDisconnect(app::App& app) { co_return; }

asio::awaitable<void> commandKick(app::App& app) { co_return; }

asio::awaitable<void> commandAnswer(app::App& app, std::string_view t) { co_return; }

}  // namespace morvek::ui
