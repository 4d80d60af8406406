/*
 * Passes messages between clients and a target on one background thread. The accept loop joins
 * each client to a new connection to the target and starts a pump per direction, which reads a
 * message, records it, asks the filter and writes the result. Pumps and inject share pair::write,
 * which keeps messages whole. The mutex guards the record and the list of pairs, while sockets
 * stay with the proxy's thread, so inject posts its work there.
 */
#include "support/frame_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvek::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One client's connection and the proxy's own to the target. All of it is
// touched on the proxy's one thread only.
struct FrameProxy::pair {
  explicit pair(asio::io_context& io) : client(io), server(io) {}
  // One direction's writes: never two at once on a socket, so that a message
  // of the proxy's own goes between two passed on, never inside one.
  struct way {
    bool writing = false;
    std::vector<Seen> queued;
  };
  tcp::socket& to(Dir d) { return d == Dir::up ? server : client; }
  way& of(Dir d) { return d == Dir::up ? upWay : downWay; }

  // Writes `m` and whatever is queued behind it; false when the socket failed.
  static asio::awaitable<bool> write(std::shared_ptr<pair> p, Seen m) {
    auto& w = p->of(m.dir);
    // True here means queued, not sent: the coroutine already writing sends it later. If B and C
    // arrive while A is being written, A's coroutine sends B, then C. A plain flag is enough
    // because nothing suspends between this test and setting it.
    if (w.writing) {
      w.queued.push_back(std::move(m));
      co_return true;
    }
    w.writing = true;
    bool ok = !co_await proto::writeMsg(p->to(m.dir), m.kind, m.payload);
    while (ok && !w.queued.empty()) {
      // Taken out of the queue before the wait, since the vector may grow and move its elements
      // while this coroutine is suspended.
      Seen next = std::move(w.queued.front());
      w.queued.erase(w.queued.begin());
      ok = !co_await proto::writeMsg(p->to(next.dir), next.kind, next.payload);
    }
    w.writing = false;
    co_return ok;
  }

  tcp::socket client;
  tcp::socket server;
  way upWay, downWay;
};

FrameProxy::FrameProxy(tcp::endpoint target, Filter filter)
    : target_(std::move(target)),
      filter_(std::move(filter)),
      acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  // Spawned before the thread starts, so that run() finds work and does not return at once.
  acceptNext();
  thread_ = std::thread([this] { io_.run(); });
}

FrameProxy::~FrameProxy() {
  asio::post(io_, [this] {
    acceptor_.close();
    std::lock_guard g(m_);
    for (auto& p : pairs_) {
      boost::system::error_code ec;
      p->client.close(ec);
      p->server.close(ec);
    }
  });
  io_.stop();
  // A std::thread destroyed while still joinable ends the program, and the thread uses the other
  // members until it returns.
  thread_.join();
}

std::string FrameProxy::addr() const {
  return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

std::vector<FrameProxy::Seen> FrameProxy::seen() {
  std::lock_guard g(m_);
  return seen_;
}

void FrameProxy::inject(Dir dir, std::uint8_t kind, std::vector<std::uint8_t> payload) {
  asio::post(io_, [this, dir, kind, payload = std::move(payload)] {
    std::vector<std::shared_ptr<pair>> pairs;
    {
      std::lock_guard g(m_);
      // Copied so that the lock is not held while the writes start. Injected messages go straight
      // to pair::write, so they are neither filtered nor recorded in seen_.
      pairs = pairs_;
    }
    for (auto& p : pairs) asio::co_spawn(io_, pair::write(p, Seen{dir, kind, payload}), asio::detached);
  });
}

void FrameProxy::acceptNext() {
  // Captures nothing and takes the proxy as a parameter: parameters live in the coroutine's frame,
  // whereas captures would die with the lambda when acceptNext returns.
  auto run = [](FrameProxy& self) -> asio::awaitable<void> {
    for (;;) {
      auto p = std::make_shared<pair>(self.io_);
      auto [ec] = co_await self.acceptor_.async_accept(p->client, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [cec] = co_await p->server.async_connect(self.target_, asio::as_tuple(asio::use_awaitable));
      // With the target unreachable, dropping the pair closes the client's socket, and the loop
      // goes on to the next client.
      if (cec) continue;
      p->client.set_option(tcp::no_delay(true));
      p->server.set_option(tcp::no_delay(true));
      {
        std::lock_guard g(self.m_);
        self.pairs_.push_back(p);
      }
      // Messages of one direction, in order; either side's end closes both.
      auto pump = [](FrameProxy& self, std::shared_ptr<pair> p, Dir dir) -> asio::awaitable<void> {
        auto& from = dir == Dir::up ? p->client : p->server;
        for (;;) {
          proto::Message m;
          if (co_await proto::readMsg(from, m)) break;
          Seen s{dir, m.kind, std::vector<std::uint8_t>(m.payload.begin(), m.payload.end())};
          {
            std::lock_guard g(self.m_);
            // Recorded ahead of the filter, so changed and dropped messages show as they came in.
            // The lock is released before the filter runs, so a filter may call seen().
            self.seen_.push_back(s);
          }
          std::optional<Seen> out = self.filter_ ? self.filter_(s) : std::optional<Seen>(s);
          if (!out) continue;
          // A filter can change the content but not turn a message around.
          out->dir = dir;
          if (!co_await pair::write(p, std::move(*out))) break;
        }
        boost::system::error_code ec;
        // Closing both sockets also fails the other pump's pending read, which ends that pump.
        p->client.close(ec);
        p->server.close(ec);
      };
      asio::co_spawn(self.io_, pump(self, p, Dir::up), asio::detached);
      asio::co_spawn(self.io_, pump(self, p, Dir::down), asio::detached);
    }
  };
  asio::co_spawn(io_, run(*this), asio::detached);
}

}  // namespace morvek::test
