// The host connection loop: stays registered with the relay, shows a viewer's
// request to the page, streams the screen while controlled and applies the
// viewer's input.
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "app/dial.hpp"
#include "app/host_tasks.hpp"
#include "platform/log.hpp"
#include "proto/rules.hpp"
#include "proto/wire.hpp"

namespace morvek::app {

namespace {

using proto::Conn;

// The status texts of the host side, as the page shows them.
constexpr std::string_view kStatusOnline = "Online. Menunggu di-remote.";
constexpr std::string_view kStatusRetry = "Tidak terhubung ke server. Menyambung ulang...";
constexpr std::string_view kStatusIDTaken = "ID bentrok, membuat ID baru...";
constexpr std::string_view kIDTaken = "id-taken";
constexpr std::string_view kUnknownAnswer = "jawaban server tidak dikenal";

// Runs `f` on every way out of the scope that holds it.
template <class F>
class onExit {
 public:
  explicit onExit(F f) : f_(std::move(f)) {}
  ~onExit() { f_(); }
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;

 private:
  F f_;
};

std::string encode(const proto::wire& w) { return proto::mustJSON(w); }

asio::awaitable<void> keepAlive(App& a, std::stop_token stop, std::shared_ptr<Conn> c) {
  hostTask counted(a);
  auto ex = co_await asio::this_coro::executor;
  stopNotice notice(ex, std::move(stop));
  asio::steady_timer ticker(ex);
  const std::string ping = encode(proto::msgOf("ping"));
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += a.hostTimes.keepAlive;
    ticker.expires_at(next);
    if (!co_await notice.until(ticker)) co_return;
    if (co_await c->send(proto::kKindJSON, proto::bytes(ping))) {
      // The failed send has closed the connection; its reader ends the
      // session.
      c->close();
      co_return;
    }
  }
}

asio::awaitable<void> sendInBackground(App& a, std::shared_ptr<Conn> c, std::string payload) {
  hostTask counted(a);
  co_await c->send(proto::kKindJSON, proto::bytes(payload));
}

// A "peer" that no allowed request led to: whoever sent it gets no frame and
// no input is applied; the relay is asked to drop that viewer.
void refusedPeer(App& a, const std::shared_ptr<Conn>& c) {
  static std::atomic<std::uint64_t> refused{0};
  const auto n = refused.fetch_add(1) + 1;
  if (n == 1 || n % 100 == 0) {
    platform::logLine({"izin:", "\"peer\" tanpa Izinkan ditolak, viewer diputus"});
  }
  asio::co_spawn(c->executor(), sendInBackground(a, c, encode(proto::msgOf("kick"))),
                 asio::detached);
}

// The session once connected, on the connection's strand: steps from the
// connection token on.
asio::awaitable<std::string> hostConnected(App& a, std::shared_ptr<Conn> c, std::stop_token loop,
                                           std::string id, std::string pw) {
  // Set up in this order and undone in reverse on every way out: the
  // connection's cancellation, the release of hostConn/hostSend with the
  // close, the watcher, the keep-alive, the capture loop.
  childStop connStop(loop);
  onExit cancelConn([&] { connStop.cancel(); });
  onExit release([&] {
    {
      std::lock_guard g(a.mu);
      if (a.hostConn == c) {
        a.hostConn.reset();
        a.hostSend.reset();
      }
    }
    c->close();
  });
  // The watcher: cancellation closes the connection, which breaks a read
  // that is waiting.
  std::stop_callback watcher(connStop.token(), [c] { c->close(); });

  proto::wire reg = proto::msgOf("reg");
  reg.ID = id;
  reg.Pw = pw;
  reg.Name = a.name;
  const std::string regText = encode(reg);
  if (auto ec = co_await c->send(proto::kKindJSON, proto::bytes(regText))) co_return ec.message();

  proto::Message m;
  c->setDeadline(a.hostTimes.answer);
  if (auto ec = co_await c->read(m)) co_return ec.message();
  c->clearDeadline();

  std::optional<proto::wire> answer;
  if (m.kind == proto::kKindJSON) answer = proto::decodeWire(m.payload);
  if (!answer) co_return std::string(kUnknownAnswer);
  if (answer->T == "err") {
    if (answer->Msg == kIDTaken) {
      {
        std::lock_guard g(a.mu);
        a.cfg.ID = newDigits(9);
      }
      auto save = [&a] { a.saveConfig(); };  // named: see the README on GCC 12
      co_await runOn(a.blockingExecutor(), save);
    }
    co_return answer->Msg;
  }
  if (answer->T != "ok") co_return std::string(kUnknownAnswer);

  // Registered.
  std::string current;
  uiState snap;
  {
    std::lock_guard g(a.mu);
    a.hostConn = c;
    a.hostSend = c;
    a.allowedAsk = 0;
    current = a.cfg.Password;
    a.online = true;
    a.status = kStatusOnline;
    snap = a.snapshotLocked();
  }
  a.pushState(snap);
  // A password changed while "reg" was on its way found no sender: tell the
  // relay now.
  if (current != pw) {
    proto::wire upd = proto::msgOf("pw");
    upd.Pw = current;
    const std::string text = encode(upd);
    co_await c->send(proto::kKindJSON, proto::bytes(text));
  }

  childStop keepAliveStop(loop);
  onExit stopKeepAlive([&] { keepAliveStop.cancel(); });
  asio::co_spawn(c->executor(), keepAlive(a, keepAliveStop.token(), c), asio::detached);

  std::unique_ptr<childStop> capture;
  // Keys and buttons the viewer held are let go whenever control ends: by
  // "clear", "bye", a new "peer", or this connection ending.
  auto releaseInput = [screen = a.screen] { screen->releaseInput(); };
  onExit stopCapture([&] {
    if (capture) {
      capture->cancel();
      asio::post(a.blockingExecutor(), releaseInput);
    }
    capture.reset();
  });

  auto publish = [&a](auto&& change) {
    uiState s;
    {
      std::lock_guard g(a.mu);
      change();
      s = a.snapshotLocked();
    }
    a.pushState(s);
  };

  for (;;) {
    if (auto ec = co_await c->read(m)) co_return ec.message();
    if (m.kind != proto::kKindJSON) continue;
    auto w = proto::decodeWire(m.payload);
    if (!w) continue;
    if (w->T == "ask") {
      const std::string who = w->Name.empty() ? "Seseorang" : proto::cleanName(w->Name);
      publish([&] {
        ++a.askSeq;
        a.asking = true;
        a.asker = who;
        a.status = who + " meminta izin remote";
      });
    } else if (w->T == "peer") {
      // Only the request its user allowed may take control, once.
      bool allowed;
      {
        std::lock_guard g(a.mu);
        allowed = a.asking && a.allowedAsk != 0 && a.allowedAsk == a.askSeq;
        a.allowedAsk = 0;
      }
      if (!allowed) {
        refusedPeer(a, c);
        continue;
      }
      if (capture) capture->cancel();
      co_await runOn(a.blockingExecutor(), releaseInput);
      // Derived from the loop's token: the loop ends with the connection
      // through stopCapture, and at once with the instance.
      capture = std::make_unique<childStop>(loop);
      const std::string who = w->Name.empty() ? "seseorang" : proto::cleanName(w->Name);
      publish([&] {
        a.asking = false;
        a.asker.clear();
        a.controlled = true;
        a.controller = who;
        a.status = "Sedang dikontrol oleh " + who;
      });
      asio::co_spawn(c->executor(), a.captureLoop(capture->token(), c), asio::detached);
    } else if (w->T == "clear" || w->T == "bye") {
      const bool wasControlled = capture != nullptr;
      if (capture) capture->cancel();
      capture.reset();
      publish([&] {
        a.asking = false;
        a.asker.clear();
        a.allowedAsk = 0;
        a.controlled = false;
        a.controller.clear();
        a.status = kStatusOnline;
      });
      if (wasControlled) co_await runOn(a.blockingExecutor(), releaseInput);
    } else if (w->T == "input") {
      bool controlled;
      {
        std::lock_guard g(a.mu);
        controlled = a.controlled;
      }
      if (!controlled || !capture) continue;
      // Applied before the next message is read, off the network threads.
      auto apply = [screen = a.screen, ev = std::move(*w)] { screen->applyInput(ev); };
      co_await runOn(a.blockingExecutor(), std::move(apply));
    }
  }
}

}  // namespace

void App::startHostLoop() {
  // On a strand of its own: the loop races its dial against cancellation,
  // and a race's branches must not resume the loop on another thread while
  // it is still starting them.
  asio::co_spawn(asio::make_strand(executor()), hostLoop(rootCtx), asio::detached);
}

asio::awaitable<void> App::hostLoop(std::stop_token token) {
  hostTask counted(*this);
  while (!token.stop_requested()) {
    // Each pass ends early, and the next dials at once, when the relay
    // setting changes (setRelay has published the status already).
    std::stop_token changed;
    {
      std::lock_guard g(mu);
      changed = relayChanged.get_token();
    }
    std::stop_source pass;
    std::stop_callback onRoot(token, [&pass] { pass.request_stop(); });
    std::stop_callback onChange(changed, [&pass] { pass.request_stop(); });
    const std::string err = co_await hostSession(pass.get_token());
    if (token.stop_requested()) co_return;
    // A control in progress ended with the connection either way; after a
    // relay change the status says so already and the next pass dials at
    // once.
    const bool relayMoved = changed.stop_requested();
    const std::string_view text = err == kIDTaken ? kStatusIDTaken : kStatusRetry;
    uiState snap;
    {
      std::lock_guard g(mu);
      online = false;
      controlled = false;
      controller.clear();
      if (!relayMoved) status = text;
      snap = snapshotLocked();
    }
    pushState(snap);
    if (relayMoved) continue;
    if (!co_await sleepFor(hostTimes.retry, pass.get_token()) && token.stop_requested()) co_return;
  }
}

asio::awaitable<std::string> App::hostSession(std::stop_token token) {
  std::string id, pw;
  {
    std::lock_guard g(mu);
    id = cfg.ID;
    pw = cfg.Password;
  }
  // The dial gives up at once when the token is cancelled.
  using namespace asio::experimental::awaitable_operators;
  stopNotice notice(executor(), token);
  auto dialed = co_await (dialConn(executor(), dialAddr(), hostTimes.dial) || notice.wait());
  if (dialed.index() == 1) co_return std::string("dibatalkan");
  auto [ec, c] = std::get<0>(std::move(dialed));
  if (ec) co_return ec.message();
  // The rest runs on the connection's strand, where its reads belong.
  co_return co_await asio::co_spawn(c->executor(),
                                    hostConnected(*this, c, std::move(token), std::move(id), std::move(pw)),
                                    asio::use_awaitable);
}

void App::sendHost(std::string payload) {
  proto::Sender s;
  {
    std::lock_guard g(mu);
    s = hostSend;
  }
  if (!s) return;
  asio::co_spawn(s->executor(), sendInBackground(*this, s, std::move(payload)), asio::detached);
}

bool App::answerAsk(bool allow) {
  {
    std::lock_guard g(mu);
    if (!asking || !hostSend) return false;
    allowedAsk = allow ? askSeq : 0;
  }
  sendHost(encode(proto::msgOf(allow ? "allow" : "deny")));
  return true;
}

void App::closeHost() {
  std::shared_ptr<proto::Conn> c;
  {
    std::lock_guard g(mu);
    c = hostConn;
  }
  if (c) c->close();
}

}  // namespace morvek::app
