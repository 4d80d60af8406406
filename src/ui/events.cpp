#include "ui/events.hpp"

#include <array>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>

#include "app/state.hpp"

namespace morvek::ui {

namespace {

using namespace std::chrono_literals;
using asio::as_tuple;
using asio::use_awaitable;

constexpr auto kKeepAlivePeriod = 15s;

template <class Buffers>
asio::awaitable<error_code> writeBody(sseResponse& res, const Buffers& bufs) {
  if (res.chunked) {
    auto [ec, n] = co_await asio::async_write(res.socket, http::make_chunk(bufs),
                                              as_tuple(use_awaitable));
    co_return ec;
  }
  auto [ec, n] = co_await asio::async_write(res.socket, bufs, as_tuple(use_awaitable));
  co_return ec;
}

asio::awaitable<void> tickAt(asio::steady_timer& timer, std::chrono::steady_clock::time_point t) {
  timer.expires_at(t);
  co_await timer.async_wait(as_tuple(use_awaitable));
}

// Writes the queue's events and the keep-alives until a write fails. The
// keep-alive runs on its own schedule, every 15 s from the start, however
// many events flow.
asio::awaitable<void> pump(sseResponse& res, app::sseQueue& q) {
  using namespace asio::experimental::awaitable_operators;
  using clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto nextTick = clock::now() + kKeepAlivePeriod;
  for (;;) {
    while (auto ev = q.poll()) {
      if (co_await writeSSE(res, **ev)) co_return;
    }
    const auto now = clock::now();
    if (now >= nextTick) {
      if (co_await writeKeepAlive(res)) co_return;
      // A tick missed while a write was stuck is not made up for.
      while (nextTick <= now) nextTick += kKeepAlivePeriod;
      continue;
    }
    co_await (q.wait() || tickAt(timer, nextTick));
  }
}

}  // namespace

asio::awaitable<error_code> writeSSE(sseResponse& res, std::string_view payload) {
  static constexpr std::string_view kData = "data: ";
  static constexpr std::string_view kEnd = "\n\n";
  const std::array<asio::const_buffer, 3> bufs{asio::buffer(kData.data(), kData.size()),
                                               asio::buffer(payload.data(), payload.size()),
                                               asio::buffer(kEnd.data(), kEnd.size())};
  co_return co_await writeBody(res, bufs);
}

asio::awaitable<error_code> writeKeepAlive(sseResponse& res) {
  co_return co_await writeBody(res, asio::buffer(kKeepAlive.data(), kKeepAlive.size()));
}

asio::awaitable<void> handleEvents(app::App& app, exchange& ex) {
  ex.closeAfter = true;  // the stream ends only with its connection
  http::response<http::empty_body> res{http::status::ok, ex.req().version()};
  ex.prepare(res);
  res.set(http::field::content_type, "text/event-stream; charset=utf-8");
  res.set(http::field::cache_control, "no-cache");
  const bool chunked = ex.req().version() >= 11;
  if (chunked) res.chunked(true);
  ex.answered = true;

  // A change made before the subscription is in the snapshot, a change made
  // after is offered to the queue.
  auto [q, snapshot] = app.page().subscribe(co_await asio::this_coro::executor);
  struct Unsubscribe {
    app::PageState& page;
    const std::shared_ptr<app::sseQueue>& q;
    ~Unsubscribe() { page.unsubscribe(q); }
  } unsubscribe{app.page(), q};

  http::response_serializer<http::empty_body> sr{res};
  auto [ec, n] = co_await http::async_write_header(ex.socket(), sr, as_tuple(use_awaitable));
  if (ec) co_return;
  sseResponse out{ex.socket(), chunked};
  if (co_await writeSSE(out, app::encodeState(snapshot))) co_return;
  co_await pump(out, *q);
}

}  // namespace morvek::ui
