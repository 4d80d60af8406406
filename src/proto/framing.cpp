#include "proto/framing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

namespace morvek::proto {

namespace {

class ProtoCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "morvek.proto"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::tooBig:
        return "pesan terlalu besar";
    }
    return "kesalahan protokol";
  }
};

// Keep-alive idle time and probe interval, where the socket layer offers them.
void setKeepAlivePeriod(tcp::socket& s, std::chrono::seconds period) {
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
  static const ProtoCategory category;
  return category;
}

void setupTCP(tcp::socket& s) {
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  setKeepAlivePeriod(s, kKeepAlivePeriod);
}

Conn::Conn(executor_type strand, tcp::socket socket)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      wlock_(strand_),
      deadline_(strand_),
      writeDeadline_(strand_) {}

asio::awaitable<error_code> Conn::send(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  // The write runs on this connection's strand, whoever asks for it. (No
  // lambda with captures inside a co_await: GCC 12 destroys such closures
  // twice.)
  if (strand_.running_in_this_thread()) {
    co_return co_await sendHere(shared_from_this(), kind, payload);
  }
  co_return co_await asio::co_spawn(strand_, sendHere(shared_from_this(), kind, payload),
                                    asio::use_awaitable);
}

asio::awaitable<error_code> Conn::sendHere(std::shared_ptr<Conn> self, std::uint8_t kind,
                                           std::span<const std::uint8_t> payload) {
  co_await wlock_.lock();
  const std::uint64_t gen = ++writeGen_;
  writeDeadline_.expires_after(kind == kKindFrame ? kFrameWriteDeadline : kControlWriteDeadline);
  writeDeadline_.async_wait([weak = weak_from_this(), gen](error_code ec) {
    auto self = weak.lock();
    if (!ec && self && self->writeGen_ == gen) self->closeHere();
  });
  const error_code ec = co_await writeMsg(socket_, kind, payload);
  ++writeGen_;
  writeDeadline_.cancel();
  if (ec) closeHere();
  wlock_.unlock();
  co_return ec;
}

void Conn::setDeadline(std::chrono::steady_clock::duration d) {
  deadline_.expires_after(d);
  deadline_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;  // cleared or replaced
    if (auto self = weak.lock()) self->closeHere();
  });
}

void Conn::clearDeadline() { deadline_.cancel(); }

void Conn::close() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->closeHere(); });
}

void Conn::closeHere() {
  error_code ignored;
  socket_.close(ignored);
  deadline_.cancel();
  writeDeadline_.cancel();
}

}  // namespace morvek::proto
