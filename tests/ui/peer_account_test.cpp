// The account behind a loopback connection, as the system's table of TCP
// connections tells it: this process's own connections are never taken for
// another account's, on every platform. (Linux's tables name this account:
// tcp_owner_test.cpp. Wine's table names no process at all, so under Wine
// the answer is "unknown".)
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/peer_account.hpp"

namespace morvek::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

platform::tcpEnd endOf(const tcp::endpoint& e) {
  return {e.address().to_v4().to_bytes(), e.port()};
}

TEST(PeerAccount, OwnConnectionIsNeverAnotherAccounts) {
  asio::io_context io;
  tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket caller(io);
  caller.connect(listener.local_endpoint());
  tcp::socket accepted = listener.accept();
  const auto local = endOf(accepted.local_endpoint());
  const auto remote = endOf(accepted.remote_endpoint());
  EXPECT_NE(platform::peerAccountOf(local, remote), platform::peerAccount::other);
  // The ends the other way round name our accepted socket as the caller's:
  // this process's too.
  EXPECT_NE(platform::peerAccountOf(remote, local), platform::peerAccount::other);
  // A caller on another address of the loopback network.
  tcp::acceptor wide(io, {asio::ip::address_v4::any(), 0});
  tcp::socket fromOther(io);
  fromOther.open(tcp::v4());
  fromOther.bind({asio::ip::make_address_v4("127.0.0.2"), 0});
  fromOther.connect({asio::ip::address_v4::loopback(), wide.local_endpoint().port()});
  tcp::socket second = wide.accept();
  EXPECT_NE(platform::peerAccountOf(endOf(second.local_endpoint()), endOf(second.remote_endpoint())),
            platform::peerAccount::other);
}

// Ends that no connection has are never this account's.
TEST(PeerAccount, NoSuchConnectionIsNotThisAccounts) {
  asio::io_context io;
  tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  const auto local = endOf(listener.local_endpoint());
  platform::tcpEnd nobody = local;
  nobody.port = static_cast<std::uint16_t>(local.port == 65535 ? 1 : local.port + 1);
  EXPECT_NE(platform::peerAccountOf(local, nobody), platform::peerAccount::same);
}

}  // namespace
}  // namespace morvek::test
