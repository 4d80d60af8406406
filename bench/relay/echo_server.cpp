/*
 * Answers small JSON messages over loopback TCP from a single-threaded io_context. Once the
 * listening socket is set up, one coroutine accepts connections and starts a detached coroutine
 * for each, which owns its socket and loops over read, decode and reply until a read or write
 * fails. Connections share no state beyond the io_context that runs them.
 */
#include "echo_server.hpp"

#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "proto/framing.hpp"
#include "proto/wire.hpp"

namespace morvek::bench {

namespace {

namespace asio = boost::asio;
using proto::tcp;

asio::awaitable<void> answer(tcp::socket s) {
  proto::setupTCP(s);
  const std::string ok = proto::mustJSON(proto::msgOf("ok"));
  const std::string pong = proto::mustJSON(proto::msgOf("pong"));
  proto::Message m;
  std::string out;
  for (;;) {
    if (co_await proto::readMsg(s, m)) co_return;
    if (m.kind != proto::kKindJSON) continue;
    const auto w = proto::decodeWire(m.payload);
    if (!w) continue;
    // Points at a string encoded before the loop, so no JSON is built per request; any other type
    // gives null and is dropped unanswered.
    const std::string* reply = w->T == "reg" ? &ok : w->T == "ping" ? &pong : nullptr;
    if (!reply) continue;
    const auto header = proto::encodeHeader(proto::kKindJSON, static_cast<std::uint32_t>(reply->size()));
    out.assign(header.begin(), header.end());
    out += *reply;
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> acceptAll(tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    asio::co_spawn(a.get_executor(), answer(std::move(s)), asio::detached);
  }
}

}  // namespace

int runEchoServer(unsigned short port) {
  asio::io_context io(1);
  boost::system::error_code ec;
  tcp::acceptor a(io);
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  a.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first error when it is
  // tested.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "echo server: %s\n", ec.message().c_str());
    return 1;
  }
  asio::co_spawn(io, acceptAll(a), asio::detached);
  std::printf("echo berjalan di port %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  io.run();
  return 0;
}

}  // namespace morvek::bench
