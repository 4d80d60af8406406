/*
 * Opens TCP listening sockets, keeping the first failing step and its error for the ListenError
 * texts to turn into a message, and tells whether an address is loopback.
 */
#include "proto/listen.hpp"

#include "proto/framing.hpp"

namespace morvek::proto {

namespace {

std::string listenPrefix(const tcp::endpoint& at) {
  return "listen tcp " + at.address().to_string() + ":" + std::to_string(at.port()) + ": ";
}

}  // namespace

std::string ListenError::text() const { return listenPrefix(at) + ec.message(); }

std::string ListenError::textWithStep() const { return listenPrefix(at) + step + ": " + ec.message(); }

std::optional<tcp::acceptor> openListener(const asio::any_io_executor& ex, const tcp::endpoint& at,
                                          ListenError& err) {
  tcp::acceptor acceptor(ex);
  error_code ec;
  // Set ahead of the call it names, so after a failure it still holds the step that failed; a
  // refused set_option counts as "bind".
  const char* step = "socket";
  acceptor.open(at.protocol(), ec);
  if (!ec) {
    step = "bind";
    if (kListenerReusesAddress) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    err = {at, step, ec};
    return std::nullopt;
  }
  return acceptor;
}

bool isLoopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

}  // namespace morvek::proto
