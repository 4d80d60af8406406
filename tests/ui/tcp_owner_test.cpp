// Linux's two views of a connection's owner: the socket diagnostics and the
// /proc tables, each on real connections and the tables' text on a fixture.
#include <bit>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "platform/tcp_owner_linux.hpp"

namespace morvek::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using platform::tcpowner::lookup;
using platform::tcpowner::result;

// Checks how the owner of one end of a TCP connection is found, first on written-out table text
// and then on real loopback connections made by this process. A lookup takes the two ends in
// order, the socket in question first and its peer second; swapping them asks for the other side's
// owner. This helper turns Asio endpoints into that form and takes IPv4 only, since to_v4() throws
// on other addresses.
platform::tcpEnd endOf(const tcp::endpoint& e) {
  return {e.address().to_v4().to_bytes(), e.port()};
}

TEST(TcpOwner, TableAddresses) {
  const platform::tcpEnd e{{127, 0, 0, 1}, 8080};
  // The kernel prints an address as 32-bit words in the machine's byte order, so the bytes 7F 00
  // 00 01 read 0100007F on a little-endian machine, and the mapped FFFF word reads FFFF0000. The
  // port is printed as a plain number: 8080 is 1F90 on both.
  if constexpr (std::endian::native == std::endian::little) {
    EXPECT_EQ(platform::tcpowner::tableAddress(e, false), "0100007F:1F90");
    EXPECT_EQ(platform::tcpowner::tableAddress(e, true), "0000000000000000FFFF00000100007F:1F90");
  } else {
    EXPECT_EQ(platform::tcpowner::tableAddress(e, false), "7F000001:1F90");
    EXPECT_EQ(platform::tcpowner::tableAddress(e, true), "00000000000000000000FFFF7F000001:1F90");
  }
}

TEST(TcpOwner, TableText) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "fixture of a little-endian machine";
  // 127.0.0.5:40000 (9C40) to 127.0.0.1:8080 (1F90), as /proc/net/tcp and
  // /proc/net/tcp6 write them.
  const platform::tcpEnd caller{{127, 0, 0, 5}, 40000}, server{{127, 0, 0, 1}, 8080};
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string listen =
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1090 1 0000000000000000 100 0 0 10 0\n";
  // The server's end of the same connection: the same two addresses, but swapped. It must not be
  // taken for the caller's, whose line is the next one.
  const std::string ours =
      "   1: 0100007F:1F90 0500007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 2001 1 0000000000000000 20 4 30 10 -1\n";
  const std::string theirs =
      "   2: 0500007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 2002 1 0000000000000000 20 4 30 10 -1\n";
  // State 06 is TIME_WAIT: the socket is closed, and its line shows uid 0 and inode 0 whoever had
  // it. That 0 must not pass for root, hence held is false.
  const std::string waiting =
      "   3: 0500007F:9C40 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0000000000000000\n";
  const std::string mapped =
      "   0: 0000000000000000FFFF00000500007F:9C40 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 00:00000000 00000000  1002        0 3003 1 0000000000000000 20 4 30 10 -1\n";
  struct row {
    const char* what;
    std::string table;
    lookup how;
    std::uint32_t uid;
    bool held;
  };
  // A closed match does not end the search, because an open socket with the same ends may follow
  // it. The line cut at 60 characters stops in the timer column, before the uid, and so counts as
  // no match.
  const row rows[] = {
      {"the caller's socket", head + listen + ours + theirs, lookup::found, 1001, true},
      {"only the server's end", head + listen + ours, lookup::absent, 0, false},
      {"closed, waiting out its time", head + ours + waiting, lookup::found, 0, false},
      {"an open socket before a closed one of the same ends", head + waiting + theirs,
       lookup::found, 1001, true},
      {"an IPv6 socket on IPv4-mapped addresses", head + mapped, lookup::found, 1002, true},
      {"the heading alone", head, lookup::absent, 0, false},
      {"a line cut short", head + theirs.substr(0, 60) + "\n", lookup::absent, 0, false},
      {"a uid that is not a number", head + "   2: 0500007F:9C40 0100007F:1F90 01 0:0 00:0 0 x1 0 2002\n",
       lookup::absent, 0, false},
      {"no heading, no line feed at the end", theirs.substr(0, theirs.size() - 1), lookup::absent, 0,
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const result got = platform::tcpowner::inTable(r.table, caller, server);
    EXPECT_EQ(got.how, r.how);
    // The uid and held of a row mean something only when a socket was found; rows that expect
    // absent fill them with placeholders.
    if (got.how == lookup::found) {
      EXPECT_EQ(got.who.uid, r.uid);
      EXPECT_EQ(got.who.held, r.held);
    }
  }
}

// Both views of the same real connections: the caller's socket and the
// server's are this process's; a closed caller's is held by no one.
TEST(TcpOwner, RealConnections) {
  asio::io_context io;
  tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket caller(io);
  // Connecting before accept() works on a single thread, since the system completes the connection
  // in the listener's queue. Port 0 above let the system pick a free port.
  caller.connect(listener.local_endpoint());
  tcp::socket accepted = listener.accept();
  // Both are seen from the accepted socket: local is the server's end, remote is the caller's.
  const auto local = endOf(accepted.local_endpoint());
  const auto remote = endOf(accepted.remote_endpoint());
  EXPECT_EQ(platform::peerAccountOf(local, remote), platform::peerAccount::same);
  EXPECT_EQ(platform::peerAccountOf(remote, local), platform::peerAccount::same);
  for (const bool diagnostics : {true, false}) {
    SCOPED_TRACE(diagnostics ? "socket diagnostics" : "/proc tables");
    const auto look = [&](const platform::tcpEnd& from, const platform::tcpEnd& to) {
      return diagnostics ? platform::tcpowner::byDiagnostics(from, to)
                         : platform::tcpowner::inProcTables(from, to);
    };
    // Asks once for each end. This process owns both, so the answers must agree.
    for (const auto& [from, to] : {std::pair{remote, local}, std::pair{local, remote}}) {
      const result r = look(from, to);
      ASSERT_EQ(r.how, lookup::found);
      EXPECT_EQ(r.who.uid, ::geteuid());
      EXPECT_TRUE(r.who.held);
    }
    platform::tcpEnd nobody = remote;
    // The port next to the caller's, with 65535 wrapping to 1. The listener is still open on the
    // server's port, and it must not count as a match.
    nobody.port = static_cast<std::uint16_t>(remote.port == 65535 ? 1 : remote.port + 1);
    EXPECT_EQ(look(nobody, local).how, lookup::absent);
  }
  caller.close();
  for (const auto& r : {platform::tcpowner::byDiagnostics(remote, local),
                        platform::tcpowner::inProcTables(remote, local)}) {
    // Either answer is right here. The accepted socket is still open, so the system may go on
    // listing the caller's closed end for a while, but no process holds it any more.
    if (r.how == lookup::found) {
      EXPECT_FALSE(r.who.held);
    }
  }
  // A caller that has gone is not reported as the same account, even though this process had
  // opened the connection.
  EXPECT_EQ(platform::peerAccountOf(local, remote), platform::peerAccount::other);
}

}  // namespace
}  // namespace morvek::test
