// The relay's records: a `link` per connection past its first message and a
// `session` per registered ID.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "proto/framing.hpp"
#include "proto/wire.hpp"
#include "relay/frame_queue.hpp"
#include "relay/password_tag.hpp"
#include "relay/reservations.hpp"

namespace morvek::relay {

namespace asio = boost::asio;
using boost::system::error_code;
using proto::Conn;
using proto::Payload;
using proto::tcp;
using proto::wire;

struct session;

// One connection that has passed its first message.
//
// Messages that follow a decision of the relay are queued on the link with
// `post` while the decision is taken under the relay's mu; the connection's
// writer sends them in that order, so a link never sees the effects of two
// decisions the wrong way round.
struct link : std::enable_shared_from_this<link> {
  link(std::shared_ptr<Conn> conn, std::shared_ptr<session> sess, bool host, std::string nm)
      : c(std::move(conn)), s(std::move(sess)), isHost(host), name(std::move(nm)) {}

  const std::shared_ptr<Conn> c;
  const std::shared_ptr<session> s;
  const bool isHost;
  const std::string name;  // a viewer's display name; empty for a host
  // Set once, under the relay's mu, when the viewer is allowed.
  std::shared_ptr<FrameQueue> frames;
  // A waiting viewer's approval limit, armed at admission; touched only on
  // the viewer connection's strand.
  std::unique_ptr<asio::steady_timer> approval;

  asio::awaitable<error_code> sendWire(const wire& w) {
    const std::string text = proto::mustJSON(w);
    co_return co_await c->send(proto::kKindJSON, proto::bytes(text));
  }

  // Queues a record without waiting; with `thenClose` the connection is
  // closed once it is written.
  Conn::Ticket post(const wire& w, bool thenClose = false) {
    const std::string text = proto::mustJSON(w);
    return c->post(proto::kKindJSON, proto::bytes(text), thenClose);
  }

  void pushFrame(Frame f) {
    if (frames) frames->push(std::move(f));
  }

  // Ends the pump at most once; nothing on a link that never had one.
  void stopPump() {
    if (frames) frames->stop();
  }

  // The request has been decided: the approval timer ends now instead of
  // running out its limit. Any thread; harmless on a link without a timer.
  void endApproval() {
    asio::post(c->executor(), [self = shared_from_this()] {
      // A time in the past also ends a wait that has not started yet.
      if (self->approval) self->approval->expires_at(asio::steady_timer::time_point{});
    });
  }
};

// One registered ID. Every field but `id` is guarded by the relay's mu.
struct session {
  explicit session(std::string i) : id(std::move(i)) {}
  const std::string id;
  std::string pw;
  PasswordTag pwTag{};  // of `pw`, set with it
  // Whether the ID is bound to its host's key, and the key's tag.
  bool keyed = false;
  PasswordTag keyTag{};
  // What the ID belongs to: the key once bound, else the password.
  Reservations::Owner owner() const { return keyed ? Reservations::Owner{keyTag, true} : Reservations::Owner{pwTag, false}; }
  std::uint32_t hostAddr = 0;  // where `host` comes from, for the per-address cap
  std::string name;
  std::shared_ptr<link> host;
  std::shared_ptr<link> view;
  std::shared_ptr<link> pending;
};

}  // namespace morvek::relay
