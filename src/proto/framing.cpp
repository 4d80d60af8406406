/*
 * Runs framed messages over a TCP connection and supplies the error texts and socket options that
 * go with them. Outgoing messages pass through post, enqueue and a queue that one drain coroutine
 * empties, and finish hands each outcome to whoever waits in result. Reads go straight from the
 * socket through readMsg, with the budget and the read deadline hooked in as callbacks. Queue
 * state and ticket results are guarded by the queue's lock, while the socket, timers and
 * generation counters belong to the strand. Closing ends pending reads, writes and budget waits,
 * and fails what is still queued.
 */
#include "proto/framing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace morvek::proto {

namespace {

class ProtoCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "morvek.proto"; }
  std::string message(int ev) const override {
    // A value outside the enum leaves the switch and gets the general text below it.
    switch (static_cast<Errc>(ev)) {
      case Errc::tooBig:
        return "pesan terlalu besar";
      case Errc::unexpectedKind:
        return "jenis pesan tidak dikenal";
    }
    return "kesalahan protokol";
  }
};

// Keep-alive idle time and probe interval, where the socket layer offers them.
void setKeepAlivePeriod(tcp::socket& s, std::chrono::seconds period) {
  // Both option blocks may be compiled out, which would leave these two variables unused.
  [[maybe_unused]] const int secs = static_cast<int>(period.count());
  [[maybe_unused]] error_code ignored;
#if defined(TCP_KEEPIDLE)
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(secs), ignored);
#endif
#if defined(TCP_KEEPINTVL)
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(secs), ignored);
#endif
}

}  // namespace

const boost::system::error_category& protoCategory() {
  // One instance for the whole process, because error codes compare their categories by address.
  static const ProtoCategory category;
  return category;
}

SharedPayload share(Message&& m) {
  struct Held {
    Payload bytes;
    ByteBudget::Charge charge;
  };
  // The returned pointer aliases the bytes but shares ownership of the whole Held, so the charge
  // lives exactly as long as the last holder of the payload.
  auto held = std::make_shared<Held>(Held{std::move(m.payload), std::move(m.charge)});
  return SharedPayload(held, &held->bytes);
}

// Not a coroutine itself: the read's one frame is readMsg's, which matters
// for a relay holding thousands of idle connections.
asio::awaitable<error_code> Conn::read(Message& out, ReadLimits limits, ByteBudget& budget,
                                       KeepPayload keep) {
  // Captures the budget by reference, so the budget and this connection must both outlive the
  // read.
  auto reserve = [this, &budget](Message& m, std::size_t n, bool large) -> asio::awaitable<error_code> {
    return budget.take(m.charge, n, large, budgetWait_, accounts_);
  };
  // Shares the one read deadline with setDeadline's other callers: with `rest` above zero each
  // piece replaces it and n == 0 clears it, while with zero a deadline set by the caller stays
  // untouched.
  auto pace = [this, rest = limits.rest](std::size_t n) {
    if (rest.count() <= 0) return;
    if (n == 0) {
      clearDeadline();
    } else {
      // A piece of 4096 bytes adds 4096 * 1000 / 16384 = 250 ms to `rest`; the first 16 bytes
      // round down to 0 ms and get `rest` alone.
      setDeadline(rest + std::chrono::milliseconds(n * 1000 / kRestMinRate));
    }
  };
  auto keepIt = [keep = std::move(keep)](std::uint8_t kind, std::uint32_t length) {
    // An empty std::function would throw when called, so without one every payload is kept.
    return !keep || keep(kind, length);
  };
  return readMsg(socket_, out, limits, reserve, budget.settings().smallPart, pace, keepIt);
}

void setupTCP(tcp::socket& s) {
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  setKeepAlivePeriod(s, kKeepAlivePeriod);
}

// One message in a connection's queue. Its bytes are owned here (a copy, or
// a share of a frame buffer), so the writer never depends on the sender.
// `done`, `result`, `started` and `notify` are guarded by the queue's lock.
struct Conn::Outgoing {
  std::array<std::uint8_t, kHeaderSize> header{};
  Payload copy;
  SharedPayload shared;
  bool thenClose = false;

  bool started = false;
  bool done = false;
  error_code result;
  // Created when someone waits for the result.
  std::shared_ptr<asio::experimental::concurrent_channel<void(error_code)>> notify;

  std::span<const std::uint8_t> payload() const {
    // A null shared payload falls through to the empty copy, matching the length 0 that post put
    // in the header.
    if (shared) return {shared->data(), shared->size()};
    return {copy.data(), copy.size()};
  }
};

Conn::Conn(executor_type strand, tcp::socket socket)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      deadline_(strand_),
      writeDeadline_(strand_) {}

Conn::Ticket Conn::post(std::uint8_t kind, std::span<const std::uint8_t> payload, bool thenClose) {
  auto t = std::make_shared<Outgoing>();
  t->header = encodeHeader(kind, payload.size());
  t->copy.assign(payload.begin(), payload.end());
  t->thenClose = thenClose;
  return enqueue(std::move(t));
}

Conn::Ticket Conn::post(std::uint8_t kind, SharedPayload payload, bool thenClose) {
  auto t = std::make_shared<Outgoing>();
  t->header = encodeHeader(kind, payload ? payload->size() : 0);
  t->shared = std::move(payload);
  t->thenClose = thenClose;
  return enqueue(std::move(t));
}

Conn::Ticket Conn::enqueue(Ticket t) {
  bool startWriter = false;
  error_code refused;
  {
    std::lock_guard g(qm_);
    if (closed_) {
      refused = asio::error::not_connected;
    } else if (queue_.size() >= kMaxQueued) {
      refused = asio::error::no_buffer_space;
    } else {
      queue_.push_back(t);
      // Set under the same lock as the push, so of several threads posting at once only one starts
      // a writer.
      startWriter = !std::exchange(writing_, true);
    }
  }
  if (refused) {
    // Called after the lock is released, because finish takes the same non-recursive mutex.
    finish(*t, refused);
    if (refused == asio::error::no_buffer_space) close();
  } else if (startWriter) {
    asio::co_spawn(strand_, drain(shared_from_this()), asio::detached);
  }
  return t;
}

asio::awaitable<error_code> Conn::send(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  // The message is queued when the returned awaitable is awaited, not when send is called, so the
  // bytes behind the span must live until then.
  co_return co_await result(post(kind, payload));
}

asio::awaitable<error_code> Conn::send(std::uint8_t kind, SharedPayload payload) {
  co_return co_await result(post(kind, std::move(payload)));
}

asio::awaitable<error_code> Conn::result(Ticket t) {
  std::shared_ptr<asio::experimental::concurrent_channel<void(error_code)>> notify;
  {
    std::lock_guard g(qm_);
    if (!t->done) {
      // Room for one result lets finish deliver it before the receive below has begun; without it
      // try_send would fail and the waiter would hang.
      notify = std::make_shared<asio::experimental::concurrent_channel<void(error_code)>>(strand_, 1);
      t->notify = notify;
    }
  }
  if (!notify) co_return t->result;  // done is final: no lock needed to read it now
  auto [ec] = co_await notify->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::experimental::error::channel_cancelled) {
    withdraw(t);
    co_return asio::error::operation_aborted;
  }
  co_return ec;
}

void Conn::withdraw(const Ticket& t) {
  std::lock_guard g(qm_);
  // Also covers a message finished between the cancellation and this lock, whose result must
  // stand.
  if (t->started || t->done) return;  // being written: the writer finishes it
  std::erase(queue_, t);
  t->done = true;
  t->result = asio::error::operation_aborted;
}

void Conn::finish(Outgoing& t, error_code ec) {
  std::shared_ptr<asio::experimental::concurrent_channel<void(error_code)>> notify;
  {
    std::lock_guard g(qm_);
    // The first outcome wins; later calls change nothing.
    if (t.done) return;
    t.done = true;
    t.result = ec;
    notify = std::move(t.notify);
  }
  if (notify) notify->try_send(ec);
}

asio::awaitable<void> Conn::drain(std::shared_ptr<Conn> self) {
  for (;;) {
    Ticket t;
    {
      std::lock_guard g(qm_);
      if (queue_.empty() || closed_) {
        // Cleared under the lock that saw the queue empty, otherwise a message pushed in between
        // would find a writer marked as running and never be sent.
        writing_ = false;
        co_return;
      }
      t = std::move(queue_.front());
      queue_.pop_front();
      t->started = true;
    }
    const auto payload = t->payload();
    // Each write takes a new generation and raises it again afterwards (1, then 2, the next write
    // 3), so an expiry already queued when its write ended no longer matches and cannot close the
    // connection.
    const std::uint64_t gen = ++writeGen_;
    writeDeadline_.expires_after(t->header[0] == kKindFrame ? kFrameWriteDeadline
                                                            : kControlWriteDeadline);
    writeDeadline_.async_wait([weak = weak_from_this(), gen](error_code ec) {
      auto conn = weak.lock();
      if (!ec && conn && conn->writeGen_ == gen) conn->closeHere();
    });
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(t->header),
                                                  asio::buffer(payload.data(), payload.size())};
    auto [ec, n] = co_await asio::async_write(socket_, bufs, asio::as_tuple(asio::use_awaitable));
    ++writeGen_;
    writeDeadline_.cancel();
    finish(*t, ec);
    // closeHere sets closed_, so the next pass of the loop ends the writer.
    if (ec || t->thenClose) closeHere();
  }
}

void Conn::setDeadline(std::chrono::steady_clock::duration d) {
  const std::uint64_t gen = ++readGen_;
  deadline_.expires_after(d);
  deadline_.async_wait([weak = weak_from_this(), gen](error_code ec) {
    auto self = weak.lock();
    if (!ec && self && self->readGen_ == gen) self->closeHere();
  });
}

void Conn::clearDeadline() {
  ++readGen_;
  deadline_.cancel();
}

void Conn::close() {
  // Runs at once when already on the strand, otherwise is queued there; the captured pointer keeps
  // the connection alive until then.
  asio::dispatch(strand_, [self = shared_from_this()] { self->closeHere(); });
}

void Conn::closeHere() {
  error_code ignored;
  // Makes a pending read or write complete with an error; a message being written is finished by
  // drain, not by the loop below.
  socket_.close(ignored);
  ByteBudget::cancel(budgetWait_);
  ++readGen_;
  ++writeGen_;
  deadline_.cancel();
  writeDeadline_.cancel();
  std::list<Ticket> dropped;
  {
    std::lock_guard g(qm_);
    // Set together with emptying the queue, so no message can slip in afterwards and be left
    // without a result.
    closed_ = true;
    dropped.swap(queue_);
  }
  for (auto& t : dropped) finish(*t, asio::error::not_connected);
}

}  // namespace morvek::proto
