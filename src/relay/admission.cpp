// The first message of a connection, host registration, viewer admission
// and approval, and the removal of viewers and hosts.
#include "relay/relay_impl.hpp"

#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "proto/rules.hpp"
#include "proto/wire.hpp"

namespace morvek::relay {

namespace asio = boost::asio;
using boost::system::error_code;
using proto::Conn;
using proto::Payload;
using proto::tcp;
using proto::wire;

// A connection's task. The handshake runs in its own coroutine so that its
// frame is gone before the long read loop starts: an idle host then keeps
// only the read loop's small frame alive.
asio::awaitable<void> Relay::Impl::handle(std::shared_ptr<Conn> c) {
  std::shared_ptr<link> L = co_await admit(std::move(c));
  if (!L) co_return;
  if (L->isHost) {
    co_await readHost(std::move(L));
  } else {
    co_await readViewer(std::move(L));
  }
}

// The first message: registers a host or admits a viewer and returns its
// link, or answers and closes the connection and returns null.
asio::awaitable<std::shared_ptr<link>> Relay::Impl::admit(std::shared_ptr<Conn> c) {
  proto::setupTCP(c->socket());
  c->setDeadline(options.handshakeDeadline);
  {
    std::lock_guard g(mu);
    if (closed) {
      c->close();
      co_return nullptr;
    }
    greeting.insert(c);
  }
  proto::Message m;
  const error_code ec = co_await c->read(m);
  bool relayClosed;
  {
    std::lock_guard g(mu);
    greeting.erase(c);
    relayClosed = closed;
  }
  if (ec || relayClosed) {
    c->close();
    co_return nullptr;
  }
  std::optional<wire> w;
  if (m.kind == proto::kKindJSON) w = proto::decodeWire(m.payload);
  if (!w) {
    c->close();
    co_return nullptr;
  }
  if (w->T == "reg") co_return co_await registerHost(c, std::move(*w));
  if (w->T == "conn") co_return co_await joinViewer(c, std::move(*w));
  co_await refuse(c, "Permintaan tidak dikenal");
  co_return nullptr;
}

// Handshake writes go out directly: nothing else writes on the connection yet.
asio::awaitable<void> Relay::Impl::refuse(std::shared_ptr<Conn> c, std::string msg) {
  const std::string text = proto::mustJSON(proto::errOf(std::move(msg)));
  co_await proto::writeMsg(c->socket(), proto::kKindJSON, proto::bytes(text));
  c->close();
}

asio::awaitable<void> Relay::Impl::sendErrAndClose(std::shared_ptr<link> L, std::string msg) {
  co_await L->sendWire(proto::errOf(std::move(msg)));
  L->c->close();
}

asio::awaitable<std::shared_ptr<link>> Relay::Impl::registerHost(std::shared_ptr<Conn> c, wire req) {
  const std::string id = proto::normalizeID(req.ID);
  if (!proto::validID(id) || !proto::validPw(req.Pw)) {
    co_await refuse(c, "ID atau password tidak valid");
    co_return nullptr;
  }
  std::string name = proto::cleanName(req.Name);

  std::shared_ptr<link> H, oldHost, oldView, oldPending;
  {
    std::lock_guard g(mu);
    if (closed) {
      c->close();
      co_return nullptr;
    }
    auto it = hosts.find(id);
    std::shared_ptr<session> s;
    if (it != hosts.end()) {
      s = it->second;
      if (!proto::pwMatch(s->pw, req.Pw)) s = nullptr;
    } else {
      s = std::make_shared<session>(id);
      hosts.emplace(id, s);
    }
    if (s) {
      oldHost = s->host;
      oldView = std::exchange(s->view, nullptr);
      oldPending = std::exchange(s->pending, nullptr);
      s->pw = req.Pw;
      s->name = std::move(name);
      H = std::make_shared<link>(c, s, true, std::string());
      s->host = H;
    }
  }
  if (!H) {
    co_await refuse(c, "id-taken");
    co_return nullptr;
  }

  if (oldView) {
    co_await oldView->sendWire(typed("bye"));
    oldView->c->close();
  }
  if (oldPending) co_await sendErrAndClose(oldPending, "Komputer client offline");
  if (oldHost && oldHost->c != c) oldHost->c->close();

  c->clearDeadline();
  wire ok = typed("ok");
  ok.Role = "host";
  if (co_await H->sendWire(ok)) {
    co_await hostGone(H);
    co_return nullptr;
  }
  step(RelayStep::hostRegistered);
  co_return H;
}

asio::awaitable<std::shared_ptr<link>> Relay::Impl::joinViewer(std::shared_ptr<Conn> c, wire req) {
  const std::string id = proto::normalizeID(req.ID);
  if (!proto::validID(id)) {
    co_await refuse(c, "ID atau password tidak valid");
    co_return nullptr;
  }
  if (!proto::validPw(req.Pw)) {
    co_await refuse(c, "Password salah");
    co_return nullptr;
  }
  std::string name = proto::cleanName(req.Name);

  std::shared_ptr<session> s;
  std::shared_ptr<link> V, H;
  const char* refusal = nullptr;
  {
    std::lock_guard g(mu);
    if (closed) {
      c->close();
      co_return nullptr;
    }
    auto it = hosts.find(id);
    if (it == hosts.end() || !it->second->host) {
      refusal = "Komputer dengan ID itu tidak online";
    } else if (s = it->second; !proto::pwMatch(s->pw, req.Pw)) {
      refusal = "Password salah";
    } else if (s->view) {
      refusal = "Komputer ini sedang dikontrol orang lain";
    } else if (s->pending) {
      refusal = "Sudah ada permintaan yang menunggu jawaban";
    } else {
      V = std::make_shared<link>(c, s, false, name);
      s->pending = V;
      H = s->host;
    }
  }
  if (refusal) {
    co_await refuse(c, refusal);
    co_return nullptr;
  }

  c->clearDeadline();
  if (co_await V->sendWire(typed("wait"))) {
    co_await dropViewer(s, V);
    co_return nullptr;
  }
  if (co_await H->sendWire(named("ask", name))) {
    co_await dropViewer(s, V);
    co_return nullptr;
  }
  spawn(c->executor(), approvalTimeout(s, V));
  co_return V;
}

asio::awaitable<void> Relay::Impl::approvalTimeout(std::shared_ptr<session> s, std::shared_ptr<link> V) {
  asio::steady_timer t(V->c->executor(), options.approvalLimit);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  std::shared_ptr<link> H;
  {
    std::lock_guard g(mu);
    if (s->pending != V) co_return;
    s->pending = nullptr;
    H = s->host;
  }
  co_await sendErrAndClose(V, "Client tidak menjawab");
  if (H) co_await H->sendWire(typed("clear"));
}

asio::awaitable<void> Relay::Impl::readViewer(std::shared_ptr<link> V) {
  for (;;) {
    proto::Message m;
    if (co_await V->c->read(m)) {
      co_await dropViewer(V->s, V);
      co_return;
    }
    if (m.kind == proto::kKindJSON && !co_await viewerRecord(V, m)) co_return;
  }
}

// One kind-1 message from a viewer; false when the viewer's task must end.
// Kept apart from the read loop so its locals live only while it runs.
asio::awaitable<bool> Relay::Impl::viewerRecord(std::shared_ptr<link> V, const proto::Message& m) {
  const auto w = proto::decodeWire(m.payload);
  if (!w) co_return true;
  if (w->T == "ping") {
    co_await V->sendWire(typed("pong"));
  } else if (w->T == "input") {
    std::shared_ptr<link> H;
    {
      std::lock_guard g(mu);
      auto it = hosts.find(V->s->id);
      if (it != hosts.end() && it->second == V->s && V->s->view == V) H = V->s->host;
    }
    // A failed send has closed the host's connection; its reader removes
    // the host and this viewer with it.
    if (H && co_await H->send(proto::kKindJSON, m.payload)) co_return false;
  } else if (w->T == "bye") {
    co_await dropViewer(V->s, V);
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Relay::Impl::dropViewer(std::shared_ptr<session> s, std::shared_ptr<link> V) {
  std::shared_ptr<link> H;
  const char* tell = nullptr;
  {
    std::lock_guard g(mu);
    if (s->pending == V) {
      s->pending = nullptr;
      H = s->host;
      tell = "clear";
    } else if (s->view == V) {
      s->view = nullptr;
      H = s->host;
      tell = "bye";
    }
  }
  V->stopPump();
  if (H) co_await H->sendWire(typed(tell));
  V->c->close();
}

asio::awaitable<void> Relay::Impl::hostGone(std::shared_ptr<link> H) {
  std::shared_ptr<link> view, pending;
  {
    std::lock_guard g(mu);
    if (isCurrentHost(*H)) {
      view = std::exchange(H->s->view, nullptr);
      pending = std::exchange(H->s->pending, nullptr);
      H->s->host = nullptr;
      hosts.erase(H->s->id);
    }
  }
  if (pending) co_await sendErrAndClose(pending, "Komputer client offline");
  if (view) {
    view->stopPump();
    co_await view->sendWire(typed("bye"));
    view->c->close();
  }
  H->c->close();
}

}  // namespace morvek::relay
