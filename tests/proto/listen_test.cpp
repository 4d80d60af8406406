// The listener every server opens: bound, listening and taking connections
// at once, and the texts its failures are shown with.
#include "proto/listen.hpp"

#include <string_view>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "proto/framing.hpp"

namespace morvek::proto {
namespace {

const tcp::endpoint kAnyLoopbackPort{asio::ip::address_v4::loopback(), 0};

TEST(Listen, OpensABoundListeningAcceptor) {
  asio::io_context io;
  ListenError err;
  auto ln = openListener(io.get_executor(), kAnyLoopbackPort, err);
  ASSERT_TRUE(ln) << err.textWithStep();
  const tcp::endpoint local = ln->local_endpoint();
  EXPECT_EQ(local.address(), kAnyLoopbackPort.address());
  EXPECT_NE(local.port(), 0);
  // Listening: a connection completes from the backlog before any accept.
  tcp::socket client(io);
  error_code ec;
  client.connect(local, ec);
  EXPECT_FALSE(ec) << ec.message();
  tcp::acceptor::reuse_address reuse;
  ln->get_option(reuse);
  EXPECT_EQ(reuse.value(), kListenerReusesAddress);
}

TEST(Listen, ATakenPortFailsAtBindAndNamesTheAddress) {
  asio::io_context io;
  ListenError err;
  auto first = openListener(io.get_executor(), kAnyLoopbackPort, err);
  ASSERT_TRUE(first) << err.textWithStep();
  const tcp::endpoint taken = first->local_endpoint();
  EXPECT_FALSE(openListener(io.get_executor(), taken, err));
  EXPECT_EQ(err.ec, asio::error::address_in_use) << err.ec.message();
  EXPECT_EQ(std::string_view(err.step), "bind");
  const std::string where = "listen tcp 127.0.0.1:" + std::to_string(taken.port()) + ": ";
  EXPECT_EQ(err.text(), where + err.ec.message());
  EXPECT_EQ(err.textWithStep(), where + "bind: " + err.ec.message());
}

}  // namespace
}  // namespace morvek::proto
