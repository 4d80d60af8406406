// What another account of this computer reaches of the UI server: nothing.
// Its connections are closed unanswered, even with the access cookie in
// hand; this account's own are served as ever.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "client.hpp"
#include "other_account.hpp"
#include "platform/peer_account.hpp"
#include "platform/tcp_owner_linux.hpp"

namespace morvek::test {
namespace {

TEST(OtherAccount, ConnectionsAreClosedUnanswered) {
  otherAccount other;
  if (!other.made()) GTEST_SKIP() << other.why();
  uiFixture f;
  struct row {
    const char* what;
    std::string request;
  };
  const row rows[] = {
      // With the cookie (taken on the way in): the ID and password.
      {"the event stream", requestText("GET", "/events", f.port(), f.cookie())},
      {"a command", requestText("POST", "/api/allow", f.port(), f.cookie(), "{}")},
      {"the icon", requestText("GET", "/favicon.ico", f.port())},
      {"the page", requestText("GET", "/", f.port())},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto got = other.ask(f.port(), r.request);
    ASSERT_TRUE(got) << "the other account's client did not run";
    EXPECT_TRUE(got->empty()) << got->substr(0, got->find("\r\n"));
    // This account's own client, the same request: answered.
    httpClient own(f.port());
    own.send(r.request);
    EXPECT_EQ(own.readHeader().status, 200u);
  }
  EXPECT_EQ(f.srv->refusedConnections(), std::size(rows));
}

// The look-up itself, on a connection the other account holds open: its
// uid in both of Linux's views, and "another account".
TEST(OtherAccount, TheTablesNameItsSocketsOwner) {
  otherAccount other;
  if (!other.made()) GTEST_SKIP() << other.why();
  asio::io_context io;
  tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  const pid_t child = other.connectAndHold(listener.local_endpoint().port(), 10000);
  ASSERT_NE(child, 0);
  struct reap {
    pid_t child;
    ~reap() { otherAccount::finish(child); }
  } reaped{child};
  tcp::socket accepted(io);
  bool came = false;
  listener.async_accept(accepted, [&](boost::system::error_code ec) { came = !ec; });
  io.run_for(10s);
  ASSERT_TRUE(came) << "the other account's client did not connect";
  const auto l = accepted.local_endpoint(), r = accepted.remote_endpoint();
  const platform::tcpEnd local{l.address().to_v4().to_bytes(), l.port()};
  const platform::tcpEnd remote{r.address().to_v4().to_bytes(), r.port()};
  for (const auto& got : {platform::tcpowner::byDiagnostics(remote, local),
                          platform::tcpowner::inProcTables(remote, local)}) {
    ASSERT_EQ(got.how, platform::tcpowner::lookup::found);
    EXPECT_EQ(got.who.uid, other.uid());
    EXPECT_TRUE(got.who.held);
  }
  EXPECT_EQ(platform::peerAccountOf(local, remote), platform::peerAccount::other);
}

}  // namespace
}  // namespace morvek::test
