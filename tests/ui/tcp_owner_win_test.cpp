// Windows' table of TCP connections on real connections of this process,
// asked even under Wine (where the server does not ask it).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/tcp_owner_win.hpp"

namespace morvek::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

platform::tcpEnd endOf(const tcp::endpoint& e) {
  return {e.address().to_v4().to_bytes(), e.port()};
}

TEST(TcpTable, OwnConnectionIsThisAccounts) {
  asio::io_context io;
  tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket caller(io);
  caller.connect(listener.local_endpoint());
  tcp::socket accepted = listener.accept();
  // A byte each way: Wine hands a process its sockets' descriptors as they
  // are used, and names only the processes that hold one.
  char b = 'x';
  asio::write(caller, asio::buffer(&b, 1));
  asio::read(accepted, asio::buffer(&b, 1));
  asio::write(accepted, asio::buffer(&b, 1));
  asio::read(caller, asio::buffer(&b, 1));
  const auto local = endOf(accepted.local_endpoint());
  const auto remote = endOf(accepted.remote_endpoint());
  // Wine builds its table from the descriptors its processes hold at that
  // moment, which on a busy machine now and then leaves a connection
  // without its process: a few looks are allowed there.
  auto seen = platform::peerAccountInTable(local, remote);
  for (int look = 1; look < 5 && seen != platform::peerAccount::same; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seen = platform::peerAccountInTable(local, remote);
  }
  EXPECT_EQ(seen, platform::peerAccount::same);
  // Ends that no connection has.
  platform::tcpEnd nobody = remote;
  nobody.port = static_cast<std::uint16_t>(remote.port == 65535 ? 1 : remote.port + 1);
  EXPECT_EQ(platform::peerAccountInTable(local, nobody), platform::peerAccount::unknown);
  // A caller that has closed its end: nobody left to answer.
  caller.close();
  EXPECT_NE(platform::peerAccountInTable(local, remote), platform::peerAccount::same);
}

}  // namespace
}  // namespace morvek::test
