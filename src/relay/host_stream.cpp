// The registered host's read loop and the viewers' frame pumps.
#include "relay/relay_impl.hpp"

#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "proto/messages.hpp"
#include "proto/rules.hpp"
#include "proto/wire.hpp"

namespace morvek::relay {

namespace asio = boost::asio;
using boost::system::error_code;
using proto::Conn;
using proto::Payload;
using proto::tcp;
using proto::wire;

asio::awaitable<void> Relay::Impl::readHost(std::shared_ptr<link> H) {
  const auto& s = H->s;
  // A frame is kept only for a viewer to have: one that nobody watches is
  // read and thrown away, never held.
  auto watched = [this, h = H.get()](std::uint8_t kind, std::uint32_t) {
    if (kind != proto::kKindFrame) return true;
    std::lock_guard g(mu);
    return isCurrentHost(*h) && h->s->view != nullptr;
  };
  for (;;) {
    proto::Message m;
    if (co_await H->c->read(m, hostLimits, *budget, watched)) {
      hostGone(H);
      co_return;
    }
    if (m.skipped) continue;
    if (m.kind == proto::kKindFrame) {
      std::shared_ptr<link> V;
      {
        std::lock_guard g(mu);
        if (isCurrentHost(*H)) V = s->view;
      }
      // The frame stays counted in the memory budget while it waits in the
      // queue and while it is written.
      if (V) V->pushFrame(proto::share(std::move(m)));
      continue;
    }
    if (m.kind == proto::kKindJSON && !co_await hostRecord(H, m)) co_return;
  }
}

// One kind-1 message from a host; false when the host's task must end.
// Kept apart from the read loop so its locals live only while it runs.
asio::awaitable<bool> Relay::Impl::hostRecord(std::shared_ptr<link> H, const proto::Message& m) {
  const auto& s = H->s;
  const auto r = proto::decodeMessage(m.payload);
  if (!r) co_return true;
  switch (r->type) {
    case proto::MsgType::allow: {
      std::shared_ptr<link> P;
      Conn::Ticket okSent, peerSent;
      {
        std::lock_guard g(mu);
        if (isCurrentHost(*H) && s->pending) {
          P = std::exchange(s->pending, nullptr);
          P->frames = std::make_shared<FrameQueue>(P->c->executor());
          s->view = P;
          okSent = P->post(records::okViewer(s->name));
          peerSent = H->post(records::peer(P->name));
        }
      }
      if (!P) co_return true;
      P->endApproval();
      spawn(P->c->executor(), pumpFrames(P));
      step(RelayStep::viewerAllowed);
      // Either failure drops the viewer; the host then hears "bye", after its
      // "peer".
      error_code failed = co_await P->c->result(okSent);
      if (!failed) failed = co_await H->c->result(peerSent);
      if (failed) dropViewer(s, P);
      break;
    }
    case proto::MsgType::deny: {
      std::shared_ptr<link> P;
      {
        std::lock_guard g(mu);
        if (isCurrentHost(*H)) P = std::exchange(s->pending, nullptr);
        if (P) {
          P->post(records::err("Ditolak oleh client"), true);
          H->post(records::clear());
        }
      }
      if (P) P->endApproval();
      break;
    }
    case proto::MsgType::kick: {
      // The viewer's pump ends when its own reader sees the closed connection.
      std::lock_guard g(mu);
      if (isCurrentHost(*H)) {
        if (auto V = std::exchange(s->view, nullptr)) V->post(records::bye(), true);
      }
      H->post(records::clear());
      break;
    }
    case proto::MsgType::pw:
      if (proto::validPw(r->w.Pw)) {
        const PasswordTag tag = tagger.tag(s->id, r->w.Pw);
        std::lock_guard g(mu);
        if (isCurrentHost(*H)) {
          s->pw = r->w.Pw;
          s->pwTag = tag;
        }
      }
      break;
    case proto::MsgType::ping:
      co_await H->sendWire(records::pong());
      break;
    case proto::MsgType::bye:
      hostGone(H);
      co_return false;
    default:  // nothing else is a host's to send; ignored
      break;
  }
  co_return true;
}

asio::awaitable<void> Relay::Impl::pumpFrames(std::shared_ptr<link> V) {
  for (;;) {
    const Frame f = co_await V->frames->next();
    if (!f) co_return;
    if (co_await V->c->send(proto::kKindFrame, f)) {
      dropViewer(V->s, V);
      co_return;
    }
    framesForwarded.fetch_add(1, std::memory_order_relaxed);
    bytesForwarded.fetch_add(f->size(), std::memory_order_relaxed);
  }
}

}  // namespace morvek::relay
