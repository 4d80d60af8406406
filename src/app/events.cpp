// State publishing and the /events stream.
#include "app/events.hpp"

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "app/app.hpp"
#include "app/text.hpp"

namespace morvek::app {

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

// Ends when the client closes its side or the connection fails. Anything the
// client sends meanwhile is read and ignored.
asio::awaitable<void> watchClient(tcp::socket& socket) {
  std::array<char, 512> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> tickAt(asio::steady_timer& timer, std::chrono::steady_clock::time_point t) {
  timer.expires_at(t);
  co_await timer.async_wait(as_tuple(use_awaitable));
}

// Writes the queue's events and the keep-alives until a write fails. The
// keep-alive runs on its own schedule, every 15 s from the start, however
// many events flow.
asio::awaitable<void> pump(sseResponse& res, sseQueue& q) {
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

// --- sseQueue ---------------------------------------------------------------

void sseQueue::offer(Event ev) {
  {
    std::lock_guard g(m_);
    if (items_.size() >= kCapacity) items_.pop_front();
    items_.push_back(std::move(ev));
  }
  // A bell that already rings needs no second ring.
  bell_.try_send(error_code{});
}

std::optional<Event> sseQueue::poll() {
  std::lock_guard g(m_);
  if (items_.empty()) return std::nullopt;
  Event ev = std::move(items_.front());
  items_.pop_front();
  return ev;
}

asio::awaitable<void> sseQueue::wait() {
  {
    std::lock_guard g(m_);
    if (!items_.empty()) co_return;
  }
  co_await bell_.async_receive(as_tuple(use_awaitable));
}

// --- writing ----------------------------------------------------------------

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

// --- publishing -------------------------------------------------------------

uiState App::snapshotLocked() const {
  uiState s;
  s.ID = cfg.ID;
  s.Password = cfg.Password;
  s.Status = status;
  s.ServerHost = cfg.ServerHost;
  s.ServerPort = cfg.ServerPort;
  s.RunServer = cfg.RunServer && !ephemeral;
  s.Lan = lan;
  s.RelayErr = relayErr;
  s.Controlled = controlled;
  s.Controller = controller;
  s.Asking = asking;
  s.Asker = asker;
  s.Viewing = viewing;
  s.ViewID = viewID;
  s.ViewName = viewName;
  s.Ephemeral = ephemeral;
  s.Online = online;
  s.Name = name;
  return s;
}

void App::pushState(const uiState& snapshot) {
  fanout(std::make_shared<const std::string>(encodeState(snapshot)));
}

void App::toast(std::string_view msg) {
  const std::string_view text = trimSpace(msg);
  if (text.empty() || text == "id-taken") return;
  fanout(std::make_shared<const std::string>(encodeToast(text)));
}

void App::fanout(Event event) {
  std::vector<std::shared_ptr<sseQueue>> streams;
  {
    std::lock_guard g(mu);
    streams = sse;
  }
  for (const auto& q : streams) q->offer(event);
}

void App::removeSSE(const std::shared_ptr<sseQueue>& q) {
  std::lock_guard g(mu);
  std::erase(sse, q);
}

// --- GET /events ------------------------------------------------------------

asio::awaitable<void> App::handleEvents(tcp::socket& socket, const http::request_header<>& req,
                                        http::fields headers) {
  using namespace asio::experimental::awaitable_operators;

  http::response<http::empty_body> res{http::status::ok, req.version()};
  for (const auto& f : headers) res.insert(f.name_string(), f.value());
  res.set(http::field::content_type, "text/event-stream; charset=utf-8");
  res.set(http::field::cache_control, "no-cache");
  const bool chunked = req.version() >= 11;
  if (chunked) {
    res.chunked(true);
  } else {
    res.keep_alive(false);  // the body ends when the connection does
  }

  // Registered and snapshotted under one hold of mu: a change made before is
  // in the snapshot, a change made after is offered to the queue.
  auto q = std::make_shared<sseQueue>(co_await asio::this_coro::executor);
  uiState snapshot;
  {
    std::lock_guard g(mu);
    sse.push_back(q);
    snapshot = snapshotLocked();
  }
  struct Unregister {
    App& app;
    const std::shared_ptr<sseQueue>& q;
    ~Unregister() { app.removeSSE(q); }
  } unregister{*this, q};

  // A request cancelled while no operation is pending is reported by the
  // next co_await as an exception; either way the stream just ends.
  try {
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(socket, sr, as_tuple(use_awaitable));
    if (ec) co_return;
    sseResponse out{socket, chunked};
    if (co_await writeSSE(out, encodeState(snapshot))) co_return;

    co_await (pump(out, *q) || watchClient(socket));
  } catch (const std::exception&) {
  }
}

}  // namespace morvek::app
