// The relay's records: a `link` per connection past its first message, a
// `session` per registered ID, and the small message builders they use.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proto/framing.hpp"
#include "proto/wire.hpp"
#include "relay/frame_queue.hpp"

namespace morvek::relay {

namespace asio = boost::asio;
using boost::system::error_code;
using proto::Conn;
using proto::Payload;
using proto::tcp;
using proto::wire;

struct session;

// One connection that has passed its first message.
struct link {
  link(std::shared_ptr<Conn> conn, std::shared_ptr<session> sess, bool host, std::string nm)
      : c(std::move(conn)), s(std::move(sess)), isHost(host), name(std::move(nm)) {}

  const std::shared_ptr<Conn> c;
  const std::shared_ptr<session> s;
  const bool isHost;
  const std::string name;  // a viewer's display name; empty for a host
  // Set once, under the relay's mu, when the viewer is allowed.
  std::shared_ptr<FrameQueue> frames;

  asio::awaitable<error_code> send(std::uint8_t kind, std::span<const std::uint8_t> payload) {
    return c->send(kind, payload);
  }

  asio::awaitable<error_code> sendWire(const wire& w) {
    const std::string text = proto::mustJSON(w);
    co_return co_await c->send(proto::kKindJSON, proto::bytes(text));
  }

  void pushFrame(Frame f) {
    if (frames) frames->push(std::move(f));
  }

  // Ends the pump at most once; nothing on a link that never had one.
  void stopPump() {
    if (frames) frames->stop();
  }
};

// One registered ID. Every field but `id` is guarded by the relay's mu.
struct session {
  explicit session(std::string i) : id(std::move(i)) {}
  const std::string id;
  std::string pw;
  std::string name;
  std::shared_ptr<link> host;
  std::shared_ptr<link> view;
  std::shared_ptr<link> pending;
};

inline wire typed(std::string t) { return proto::msgOf(std::move(t)); }

inline wire named(std::string t, std::string name) {
  wire w = proto::msgOf(std::move(t));
  w.Name = std::move(name);
  return w;
}

}  // namespace morvek::relay
