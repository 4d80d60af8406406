// The host connection loop: stays registered with the relay, shows a viewer's
// request to the page, streams the screen while controlled and applies the
// viewer's input.
#include <atomic>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "app/dial.hpp"
#include "app/app.hpp"
#include "app/tasks.hpp"
#include "platform/log.hpp"
#include "proto/messages.hpp"
#include "proto/rules.hpp"
#include "proto/wire.hpp"

namespace morvek::app {

namespace {

using proto::Conn;
using proto::MsgType;
namespace records = proto::records;

// The status texts of the host side, as the page shows them.
constexpr std::string_view kStatusOnline = "Online. Menunggu di-remote.";
constexpr std::string_view kStatusRetry = "Tidak terhubung ke server. Menyambung ulang...";
constexpr std::string_view kStatusIDTaken = "ID bentrok, membuat ID baru...";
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

// A "peer" that no allowed request led to is logged at the first and then
// every hundredth.
void logRefusedPeer() {
  static std::atomic<std::uint64_t> refused{0};
  if (platform::sparseCount(refused)) {
    platform::logLine({"izin:", "\"peer\" tanpa Izinkan ditolak, viewer diputus"});
  }
}

}  // namespace

// One control of this computer, from the "peer" its user allowed until it
// ends, here or at the relay. Whoever ends it first takes it out of
// HostSide::control_ and stops it; everything that acts for it (the capture
// loop, the input it lets through) checks that it has not ended.
struct HostSide::control {
  control(std::stop_token loop, std::shared_ptr<Conn> c, std::string hostID,
          asio::any_io_executor input)
      : capture(std::move(loop)),
        conn(std::move(c)),
        seal(std::make_shared<HostSeal>(std::move(hostID))),
        input(std::move(input)) {}

  childStop capture;  // the capture loop's cancellation
  const std::shared_ptr<Conn> conn;
  const std::shared_ptr<HostSeal> seal;
  // Every input event of the connection, and the release of held keys, runs
  // here in the order it was handed over: a strand on the blocking threads.
  const asio::any_io_executor input;
  std::atomic<bool> ended{false};
};

// A "peer" that no allowed request led to: whoever sent it gets no frame and
// no input is applied; the relay is asked to drop that viewer.
void HostSide::refusePeer(const std::shared_ptr<Conn>& c) {
  logRefusedPeer();
  sendOn(c, encode(records::kick()));
}

std::shared_ptr<HostSide::control> HostSide::takeControl(const HostSeal* seal) {
  Lock g(mu_);
  if (!control_ || (seal && control_->seal.get() != seal)) return nullptr;
  return std::exchange(control_, nullptr);
}

void HostSide::stopControl(control& ctl) {
  ctl.ended.store(true);
  ctl.seal->end();
  ctl.capture.cancel();
  // After every event handed over before the end: those find it ended and
  // do nothing, and no key stays down.
  asio::post(ctl.input, [screen = app_.screen] { screen->releaseInput(); });
}

void HostSide::showControlEnded(std::string_view status) {
  app_.page().update([&](pageFields& f) {
    f.controlled = false;
    f.controller.clear();
    f.controlEnc.clear();
    f.controlCode.clear();
    f.plainChoice = false;
    f.status = status;
  });
}

void HostSide::endControl(std::string_view why) {
  auto ctl = takeControl();
  std::shared_ptr<Conn> c;
  if (ctl) {
    stopControl(*ctl);
    showControlEnded(kStatusOnline);
    c = ctl->conn;
  } else {
    Lock g(mu_);
    c = conn_;
  }
  app_.page().toast(why);
  if (c) sendOn(c, encode(records::kick()));
}

void HostSide::endControlOf(const HostSeal& seal, std::string_view why) {
  auto ctl = takeControl(&seal);
  if (!ctl) return;  // ended already, or replaced
  stopControl(*ctl);
  showControlEnded(kStatusOnline);
  app_.page().toast(why);
  sendOn(ctl->conn, encode(records::kick()));
}

bool HostSide::choosePlain() {
  std::shared_ptr<control> ctl;
  {
    Lock g(mu_);
    ctl = control_;
  }
  if (!ctl) return false;
  // The held events go to the input strand before any later event can.
  auto hand = [&](std::vector<proto::wire> events) {
    if (events.empty()) return;
    asio::post(ctl->input, [ctl, screen = app_.screen, events = std::move(events)] {
      for (const auto& ev : events) {
        if (ctl->ended.load()) return;
        screen->applyInput(ev);
      }
    });
  };
  return ctl->seal->choosePlain(hand);
}

void HostSide::sendOn(const std::shared_ptr<Conn>& c, std::string payload) {
  auto write = [](std::shared_ptr<Conn> c, std::string payload) -> asio::awaitable<void> {
    co_await c->send(proto::kKindJSON, proto::bytes(payload));
  };
  app_.spawn(c->executor(), write(c, std::move(payload)));
}

// The session once connected, on the connection's strand: steps from the
// connection token on.
asio::awaitable<std::string> HostSide::connected(std::shared_ptr<Conn> c, std::stop_token loop,
                                                 std::string id, std::string pw,
                                                 std::string hostKey) {
  App& a = app_;
  // Set up in this order and undone in reverse on every way out: the
  // connection's cancellation, the release of the registered connection with
  // the close, the watcher, the keep-alive, the capture loop.
  childStop connStop(loop);
  onExit cancelConn([&] { connStop.cancel(); });
  onExit release([&] {
    {
      Lock g(mu_);
      if (conn_ == c) conn_.reset();
    }
    c->close();
  });
  // The watcher: cancellation closes the connection, which breaks a read
  // that is waiting.
  std::stop_callback watcher(connStop.token(), [c] { c->close(); });

  // The host key goes out in this record only: never to the page or the log.
  const std::string regText = encode(records::reg(id, pw, a.name(), std::move(hostKey)));
  if (auto ec = co_await c->send(proto::kKindJSON, proto::bytes(regText))) co_return ec.message();

  proto::Message m;
  c->setDeadline(a.hostTimes.answer);
  if (auto ec = co_await c->read(m)) co_return ec.message();
  c->clearDeadline();

  std::optional<proto::Record> answer;
  if (m.kind == proto::kKindJSON) answer = proto::decodeMessage(m.payload);
  if (!answer) co_return std::string(kUnknownAnswer);
  if (answer->type == MsgType::err) {
    if (answer->w.Msg == proto::kErrIDTaken) {
      // Only the ID is new: the host key stays and binds the new ID.
      a.page().change([](pageFields& f) { f.cfg.ID = newDigits(9); });
      auto save = [&a] { a.saveConfig(); };  // named: see the README on GCC 12
      co_await runOn(a.blockingExecutor(), save);
    }
    co_return answer->w.Msg;
  }
  if (answer->type != MsgType::ok) co_return std::string(kUnknownAnswer);

  // Registered.
  {
    Lock g(mu_);
    conn_ = c;
    allowedAsk_ = 0;
  }
  const std::string current = a.page().update([](pageFields& f) {
    f.online = true;
    f.status = kStatusOnline;
    return f.cfg.Password;
  });
  // A password changed while "reg" was on its way found no connection to
  // go out on: tell the relay now.
  if (current != pw) {
    const std::string text = encode(records::pw(current));
    co_await c->send(proto::kKindJSON, proto::bytes(text));
  }

  childStop keepAliveStop(loop);
  onExit stopKeepAlive([&] { keepAliveStop.cancel(); });
  a.spawn(c->executor(), keepAlive(c, a.hostTimes.keepAlive, keepAliveStop.token()));

  // One strand on the blocking threads for all input of this connection.
  const asio::any_io_executor input = asio::make_strand(a.blockingExecutor());
  auto releaseInput = [screen = a.screen] { screen->releaseInput(); };
  // The control ends with the connection; keys and buttons the viewer held
  // are let go whenever control ends: by "clear", "bye", a new "peer", the
  // user here, or this connection ending.
  onExit stopCapture([&] {
    if (auto ctl = takeControl()) stopControl(*ctl);
  });

  for (;;) {
    if (auto ec = co_await c->read(m)) co_return ec.message();
    if (m.kind != proto::kKindJSON) continue;
    auto r = proto::decodeMessage(m.payload);
    if (!r) continue;
    proto::wire& w = r->w;
    switch (r->type) {
    case MsgType::ask: {
      const std::string who = proto::displayName(w.Name, "Seseorang");
      {
        Lock g(mu_);
        ++askSeq_;
        askShown_ = true;
      }
      a.page().update([&](pageFields& f) {
        f.asking = true;
        f.asker = who;
        f.status = who + " meminta izin remote";
      });
      break;
    }
    case MsgType::peer: {
      // Only the request its user allowed may take control, once.
      bool allowed;
      {
        Lock g(mu_);
        allowed = askShown_ && allowedAsk_ != 0 && allowedAsk_ == askSeq_;
        allowedAsk_ = 0;
        if (allowed) askShown_ = false;
      }
      if (!allowed) {
        refusePeer(c);
        break;
      }
      if (auto old = takeControl()) stopControl(*old);
      co_await runOn(input, releaseInput);
      // The capture is derived from the loop's token: the loop ends with the
      // connection through stopCapture, and at once with the instance.
      auto ctl = std::make_shared<control>(loop, c, id, input);
      const std::string who = proto::displayName(w.Name, "seseorang");
      a.page().update([&](pageFields& f) {
        f.asking = false;
        f.asker.clear();
        f.controlled = true;
        f.controller = who;
        f.status = "Sedang dikontrol oleh " + who;
        f.controlEnc.clear();
        f.controlCode.clear();
        f.plainChoice = false;
      });
      {
        Lock g(mu_);
        control_ = ctl;
      }
      a.spawn(c->executor(), captureLoop(ctl->capture.token(), c, ctl->seal));
      break;
    }
    case MsgType::clear:
    case MsgType::bye: {
      if (auto ctl = takeControl()) stopControl(*ctl);
      {
        Lock g(mu_);
        askShown_ = false;
        allowedAsk_ = 0;
      }
      a.page().update([](pageFields& f) {
        f.asking = false;
        f.asker.clear();
        f.controlled = false;
        f.controller.clear();
        f.controlEnc.clear();
        f.controlCode.clear();
        f.plainChoice = false;
        f.status = kStatusOnline;
      });
      break;
    }
    case MsgType::input: {
      // Input counts only while the allowed viewer is in control, and only
      // as its control's encryption lets it through.
      std::shared_ptr<control> ctl;
      {
        Lock g(mu_);
        ctl = control_;
      }
      if (!ctl) break;
      auto step = ctl->seal->receive(*r, proto::asText(m.payload));
      // The answer to an offer: nothing else has been sent to this viewer,
      // so the relay has no newer frame to drop it for.
      if (!step.hello.empty()) co_await c->send(proto::kKindFrame, step.hello);
      if (step.endControl) endControlOf(*ctl->seal, kControlKeyMismatch);
      if (!step.apply) break;
      // Applied before the next message is read, off the network threads,
      // unless the control has ended meanwhile.
      auto apply = [ctl, screen = a.screen, ev = std::move(*step.apply)] {
        if (!ctl->ended.load()) screen->applyInput(ev);
      };
      co_await runOn(input, std::move(apply));
      break;
    }
    default:
      break;  // the relay's "pong" and records of other sides
    }
  }
}

void App::startHostLoop() {
  // On a strand of its own: the loop races its dial against cancellation,
  // and a race's branches must not resume the loop on another thread while
  // it is still starting them.
  spawn(asio::make_strand(executor()), host_.loop(rootCtx));
}

asio::awaitable<void> HostSide::loop(std::stop_token token) {
  while (!token.stop_requested()) {
    // Each pass ends early, and the next dials at once, when the relay
    // setting changes (setRelay has published the status already).
    std::stop_token changed;
    {
      Lock g(mu_);
      changed = relayChanged_.get_token();
    }
    std::stop_source pass;
    std::stop_callback onRoot(token, [&pass] { pass.request_stop(); });
    std::stop_callback onChange(changed, [&pass] { pass.request_stop(); });
    const std::string err = co_await session(pass.get_token());
    if (token.stop_requested()) co_return;
    // A control in progress ended with the connection either way; after a
    // relay change the status says so already and the next pass dials at
    // once.
    const bool relayMoved = changed.stop_requested();
    const std::string_view text = err == proto::kErrIDTaken ? kStatusIDTaken : kStatusRetry;
    app_.page().update([&](pageFields& f) {
      f.online = false;
      f.controlled = false;
      f.controller.clear();
      f.controlEnc.clear();
      f.controlCode.clear();
      if (!relayMoved) f.status = text;
    });
    if (relayMoved) continue;
    if (!co_await sleepFor(app_.hostTimes.retry, pass.get_token()) && token.stop_requested()) co_return;
  }
}

asio::awaitable<std::string> HostSide::session(std::stop_token token) {
  auto [id, pw, hostKey] = app_.page().read([](const pageFields& f) {
    return std::tuple{f.cfg.ID, f.cfg.Password, f.cfg.HostKey};
  });
  // The dial gives up at once when the token is cancelled.
  using namespace asio::experimental::awaitable_operators;
  const auto ex = app_.executor();
  stopNotice notice(ex, token);
  auto dialed = co_await (dialConn(ex, app_.dialAddr(), app_.hostTimes.dial) || notice.wait());
  if (dialed.index() == 1) co_return std::string("dibatalkan");
  auto [ec, c] = std::get<0>(std::move(dialed));
  if (ec) co_return ec.message();
  // The rest runs on the connection's strand, where its reads belong.
  co_return co_await asio::co_spawn(
      c->executor(), connected(c, std::move(token), id, pw, std::move(hostKey)), asio::use_awaitable);
}

void HostSide::send(std::string payload) {
  std::shared_ptr<Conn> c;
  {
    Lock g(mu_);
    c = conn_;
  }
  if (c) sendOn(c, std::move(payload));
}

bool HostSide::answer(bool allow) {
  {
    Lock g(mu_);
    if (!askShown_ || !conn_) return false;
    allowedAsk_ = allow ? askSeq_ : 0;
    // Tolak takes the request off the page here and now; the relay's
    // "clear" that follows changes nothing more.
    if (!allow) askShown_ = false;
  }
  if (!allow) {
    app_.page().update([](pageFields& f) {
      f.asking = false;
      f.asker.clear();
      f.status = f.controlled ? "Sedang dikontrol oleh " + f.controller : std::string(kStatusOnline);
    });
  }
  send(encode(allow ? records::allow() : records::deny()));
  return true;
}

void HostSide::close() {
  std::shared_ptr<Conn> c;
  {
    Lock g(mu_);
    c = conn_;
  }
  if (c) c->close();
}

void HostSide::relayMoved() {
  Lock g(mu_);
  relayChanged_.request_stop();
  relayChanged_ = std::stop_source();
}

bool HostSide::registered() const {
  Lock g(mu_);
  return conn_ != nullptr;
}

void HostSide::drop() {
  Lock g(mu_);
  conn_.reset();
}

}  // namespace morvek::app
