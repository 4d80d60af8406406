#include "support/peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

namespace morvek::test {

namespace asio = boost::asio;
using boost::system::error_code;

Peer::Peer(const asio::ip::tcp::endpoint& to) : socket_(io_) {
  error_code ec;
  socket_.connect(to, ec);
  connected_ = !ec;
  lastError_ = ec;
  if (connected_) socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

Peer::~Peer() { close(); }

error_code Peer::sendRaw(std::span<const std::uint8_t> bytes) {
  error_code ec;
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  return ec;
}

error_code Peer::send(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  const auto header = proto::encodeHeader(kind, payload.size());
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(header),
                                                asio::buffer(payload.data(), payload.size())};
  error_code ec;
  asio::write(socket_, bufs, ec);
  return ec;
}

error_code Peer::sendJSON(std::string_view json) { return send(proto::kKindJSON, proto::bytes(json)); }

error_code Peer::sendWire(const proto::wire& w) { return sendJSON(proto::mustJSON(w)); }

std::optional<proto::Message> Peer::read(std::chrono::milliseconds timeout) {
  timedOut_ = false;
  bool done = false;
  error_code result;
  proto::Message m;
  asio::co_spawn(io_, proto::readMsg(socket_, m), [&](std::exception_ptr, error_code ec) {
    done = true;
    result = ec;
  });
  io_.restart();
  io_.run_for(timeout);
  if (!done) {
    timedOut_ = true;
    error_code ignored;
    socket_.cancel(ignored);
    io_.restart();
    io_.run();
    lastError_ = asio::error::timed_out;
    return std::nullopt;
  }
  lastError_ = result;
  if (result) return std::nullopt;
  return m;
}

proto::wire Peer::readWire(std::chrono::milliseconds timeout) {
  for (;;) {
    auto m = read(timeout);
    if (!m) return proto::msgOf("<none>");
    if (m->kind != proto::kKindJSON) return proto::msgOf("<frame>");
    auto w = proto::decodeWire(m->payload);
    if (!w) return proto::msgOf("<undecodable>");
    return *w;
  }
}

bool Peer::closedWithin(std::chrono::milliseconds timeout) {
  auto m = read(timeout);
  return !m && !timedOut_;
}

bool Peer::silentFor(std::chrono::milliseconds d) {
  auto m = read(d);
  return !m && timedOut_;
}

void Peer::close() {
  error_code ignored;
  socket_.close(ignored);
}

::testing::AssertionResult registerHost(Peer& host, const std::string& id, const std::string& pw,
                                        const std::string& name) {
  if (!host.connected()) return ::testing::AssertionFailure() << "not connected";
  proto::wire reg = proto::msgOf("reg");
  reg.ID = id;
  reg.Pw = pw;
  reg.Name = name;
  if (auto ec = host.sendWire(reg)) return ::testing::AssertionFailure() << ec.message();
  auto m = host.read();
  if (!m) return ::testing::AssertionFailure() << "no answer: " << host.lastError().message();
  if (text(*m) != R"({"t":"ok","role":"host"})") return ::testing::AssertionFailure() << text(*m);
  return ::testing::AssertionSuccess();
}

std::string text(const proto::Message& m) {
  return std::string(reinterpret_cast<const char*>(m.payload.data()), m.payload.size());
}

}  // namespace morvek::test
