/*
 * Sorts each request into a routeKind and passes it to the handler that answers it. routeOf
 * decides from the current token, the caller's address, the port and the request; route then
 * writes refusals itself, serves the icon and page, or calls an endpoint. handleIndex also trades
 * a launch secret for the access cookie. The launch gate, the refusal counts and the dropOthers
 * callback live in routerState, outside the single request.
 */
#include "ui/route.hpp"

#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/span_body.hpp>

#include "platform/log.hpp"

#include "ui/decode.hpp"
#include "ui/endpoints.hpp"
#include "ui/events.hpp"
#include "ui/resources.hpp"

namespace morvek::ui {

namespace {

// Runs `handler` until it ends or the client goes away; in the second case
// the handler is cancelled and waited for.
template <class Handler>
asio::awaitable<void> whileClientStays(exchange& ex, Handler handler) {
  using namespace asio::experimental::awaitable_operators;
  // Both coroutines start here, and the first to finish cancels the other. The handler must not
  // call readBody, since watchClient is already reading from the same socket.
  co_await (std::move(handler) || ex.watchClient());
}

asio::awaitable<void> writeIcon(exchange& ex) {
  const std::string_view ico = iconICO();
  http::response<http::span_body<const char>> res{http::status::ok, ex.req().version()};
  res.set(http::field::content_type, "image/x-icon");
  res.set(http::field::cache_control, "public, max-age=86400");
  // The span points at the built-in bytes, so the icon is not copied into the answer.
  res.body() = {ico.data(), ico.size()};
  co_await ex.send(res);
}

}  // namespace

bool auth(const app::App& app, const http::request_header<>& req) {
  // The token is read on each call, so a replaced token counts from the next check.
  return auth(app.token.value(), req);
}

// HttpOnly hides the cookie from page scripts, and SameSite=Strict keeps the browser from sending
// it with requests that other sites start. With no expiry given, it is a session cookie.
std::string accessCookie(std::string_view token) {
  std::string c = "morvek=";
  c.append(token);
  c += "; Path=/; HttpOnly; SameSite=Strict";
  return c;
}

asio::awaitable<void> handleIndex(app::App& app, routerState& state, exchange& ex) {
  if (const auto secret = queryValue(ex.query(), "launch")) {
    // The secret leaves the address bar either way, so a reload never
    // presents it again.
    http::response<http::empty_body> res{http::status::see_other, ex.req().version()};
    // redeem changes the gate's state, so it is called just once per request: a second call with
    // the same secret would report `again`.
    switch (state.launch.redeem(*secret)) {
      case launchGate::use::fresh:
        res.set(http::field::set_cookie, accessCookie(app.token.value()));
        app.launchUsed();
        break;
      case launchGate::use::again:
        // Whoever came first may not have been the window. The token goes
        // first, so that nothing reconnects with the old cookie, then what
        // is open with it; this request gets no cookie either.
        app.accessTaken("http://127.0.0.1:" + std::to_string(ex.port) +
                        "/?launch=" + state.launch.mint());
        if (state.dropOthers) state.dropOthers(ex.remote);
        break;
      // Gets the same redirect as the other cases, without a cookie.
      case launchGate::use::invalid: break;
    }
    // 303 makes the browser fetch "/" with a GET, and no-store keeps an answer that may carry the
    // cookie out of caches.
    res.set(http::field::location, "/");
    res.set(http::field::cache_control, "no-store");
    co_await ex.send(res);
    co_return;
  }
  const std::string_view page = pageHTML();
  http::response<http::span_body<const char>> res{http::status::ok, ex.req().version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("Content-Security-Policy", kCSP);
  res.body() = {page.data(), page.size()};
  co_await ex.send(res);
}

// Counts every refusal but logs at most one line a minute, with the number since the last line.
// Refusals at 0, 10 and 61 seconds give a line with 1 at once, nothing at 10, and a line with 2 at
// 61. The reason logged is that of the refusal that triggers the line, whatever the reasons of the
// others counted.
void routerState::noteRefusal(std::string_view reason) {
  refused_.fetch_add(1);
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t count = 0;
  {
    std::lock_guard g(logMu_);
    ++unlogged_;
    // lastLog_ means nothing until a first line has been logged, hence the test of logged_.
    if (logged_ && now - lastLog_ < std::chrono::minutes(1)) return;
    logged_ = true;
    lastLog_ = now;
    count = std::exchange(unlogged_, 0);
  }
  // Written after the lock is released, so a slow log does not hold up other refusals.
  platform::logLine({"ui ditolak:", reason, "(" + std::to_string(count) + " permintaan)"});
}

asio::awaitable<void> route(app::App& app, routerState& state, exchange& ex) {
  const routeKind kind = routeOf(app.token.value(), ex.remote.address(), ex.port, ex.req());
  if (kind == routeKind::forbidden) {
    co_await writeText(ex, http::status::forbidden, "forbidden");
    co_return;
  }
  // Kept in the exchange rather than in one answer: prepare copies them into whichever response
  // follows, the event stream's header included.
  ex.headers.set("X-Content-Type-Options", "nosniff");
  ex.headers.set("X-Frame-Options", "DENY");

  switch (kind) {
    case routeKind::icon: co_await writeIcon(ex); break;
    case routeKind::unauthorized:
      co_await writeText(ex, http::status::unauthorized, "unauthorized");
      break;
    case routeKind::index: co_await handleIndex(app, state, ex); break;
    case routeKind::crossOrigin:
      // Of the refusals here, only this one and the non-JSON one are counted and logged.
      state.noteRefusal("asal lain");
      co_await writeText(ex, http::status::forbidden, "forbidden: cross-origin request");
      break;
    case routeKind::notJSON:
      state.noteRefusal("bukan JSON");
      co_await writeText(ex, http::status::forbidden, "forbidden: body must be application/json");
      break;
    // The event stream and the frame wait have no time limit of their own, so a client that leaves
    // is what frees them.
    case routeKind::events: co_await whileClientStays(ex, handleEvents(app, ex)); break;
    case routeKind::frame: co_await whileClientStays(ex, handleFrame(app, ex)); break;
    // The handlers from here to input read a body, so they run without watchClient; a client
    // leaving during the connect handshake does not cancel it here.
    case routeKind::connect: co_await handleConnect(app, ex); break;
    case routeKind::password: co_await handlePassword(app, ex); break;
    case routeKind::server: co_await handleServer(app, ex); break;
    case routeKind::relay: co_await handleRelay(app, ex); break;
    case routeKind::input: co_await handleInput(app, ex); break;
    // The four commands answered here: bodies not read, always ok.
    case routeKind::disconnect:
      // The command finishes before the ok is written.
      co_await commandDisconnect(app);
      co_await writeOK(ex);
      break;
    case routeKind::kick:
      co_await commandKick(app);
      co_await writeOK(ex);
      break;
    case routeKind::allow:
      co_await commandAnswer(app, true);
      co_await writeOK(ex);
      break;
    case routeKind::deny:
      co_await commandAnswer(app, false);
      co_await writeOK(ex);
      break;
    // Unlike the four commands above, this one can answer 400.
    case routeKind::plain: co_await handlePlain(app, ex); break;
    // `forbidden` was answered before the switch, so in practice only notFound arrives here.
    case routeKind::forbidden:
    case routeKind::notFound:
      co_await writeText(ex, http::status::not_found, "404 page not found");
      break;
  }
}

}  // namespace morvek::ui
