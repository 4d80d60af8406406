/*
 * Gives tests blocking reads with a time limit on top of asynchronous ones. read spawns the
 * message reader on the link's own io_context, and runWithin drives that context until the
 * reader's handler has run or time is up. Framed sends all go through send, as plain synchronous
 * writes.
 */
#include "support/link.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>

namespace morvek::test {

namespace asio = boost::asio;
using boost::system::error_code;

bool runWithin(asio::io_context& io, const bool& done, std::chrono::milliseconds timeout,
               const std::function<void()>& cancel) {
  // A context that has run out of work stays stopped, and run_for would return at once without
  // this.
  io.restart();
  io.run_for(timeout);
  if (done) return true;
  cancel();
  io.restart();
  // Waits for the cancelled handler, because it writes to locals of the caller that are gone once
  // the caller returns.
  io.run();
  return false;
}

Link::Link() : socket_(io_) {}

Link::~Link() { close(); }

error_code Link::sendRaw(std::span<const std::uint8_t> bytes) {
  error_code ec;
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  return ec;
}

error_code Link::send(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  const auto header = proto::encodeHeader(kind, payload.size());
  // Header and payload go out in one gathered write, without copying the payload.
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(header),
                                                asio::buffer(payload.data(), payload.size())};
  error_code ec;
  asio::write(socket_, bufs, ec);
  return ec;
}

error_code Link::sendJSON(std::string_view json) { return send(proto::kKindJSON, proto::bytes(json)); }

error_code Link::sendWire(const proto::wire& w) { return sendJSON(proto::mustJSON(w)); }

std::optional<proto::Message> Link::read(std::chrono::milliseconds timeout) {
  bool done = false;
  error_code result;
  proto::Message m;
  asio::co_spawn(io_, proto::readMsg(socket_, m), [&](std::exception_ptr, error_code ec) {
    done = true;
    result = ec;
  });
  timedOut_ = !runWithin(io_, done, timeout, [&] {
    error_code ignored;
    socket_.cancel(ignored);
  });
  // The cancelled read ends with its own error, so a time-out is reported as timed_out instead.
  lastError_ = timedOut_ ? error_code(asio::error::timed_out) : result;
  if (lastError_) return std::nullopt;
  return m;
}

proto::wire Link::readWire(std::chrono::milliseconds timeout) {
  auto m = read(timeout);
  if (!m) return proto::msgOf("<none>");
  if (m->kind != proto::kKindJSON) return proto::msgOf("<frame>");
  auto w = proto::decodeWire(m->payload);
  return w ? *w : proto::msgOf("<undecodable>");
}

void Link::close() {
  error_code ignored;
  socket_.close(ignored);
}

std::string text(const proto::Message& m) {
  return std::string(reinterpret_cast<const char*>(m.payload.data()), m.payload.size());
}

}  // namespace morvek::test
