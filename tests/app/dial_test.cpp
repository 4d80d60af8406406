// The relay address and the dial with a time limit.
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/dial.hpp"
#include "support.hpp"

namespace morvek::app {
namespace {

// Covers trimming, the default port and bracketing. An address with several colons and no brackets
// is taken as a host as a whole: in "fe80::1:2" the final 2 is not a port, so the result is
// "[fe80::1:2]:8756". A blank setting gives the built-in address.
TEST(Dial, RelaySettingTable) {
  struct Case {
    const char* setting;
    const char* addr;
  };
  const Case cases[] = {
      {"relay.example.org", "relay.example.org:8756"},
      {"  relay.example.org\t", "relay.example.org:8756"},
      {"127.0.0.2:9000", "127.0.0.2:9000"},
      {"::1", "[::1]:8756"},
      {"fe80::1:2", "[fe80::1:2]:8756"},
      {"[::1]", "[::1]:8756"},
      {"[::1]:9001", "[::1]:9001"},
      {"", "127.0.0.1:8756"},
      {"   ", "127.0.0.1:8756"},
  };
  for (const auto& c : cases) EXPECT_EQ(relayAddrFor(c.setting), c.addr) << c.setting;
}

TEST(Dial, EnvironmentOverridesTheBuiltInHost) {
  {
    // Each override lives in a block of its own, so it has ended before the next one is set.
    test::ScopedEnv env("MORVEK_RELAY", "127.0.0.9:4444");
    EXPECT_EQ(defaultDialAddr(), "127.0.0.9:4444");
  }
  {
    test::ScopedEnv env("MORVEK_RELAY", " ");
    EXPECT_EQ(defaultDialAddr(), "127.0.0.1:8756");
  }
  {
    test::ScopedEnv env("MORVEK_RELAY", std::nullopt);
    EXPECT_EQ(defaultDialAddr(), "127.0.0.1:8756");
  }
}

// MORVEK_RELAY for one run, else the relay chosen in the page, else the
// build's.
TEST(Dial, PrecedenceOfEnvironmentSettingAndBuild) {
  struct Case {
    const char* env;  // null: unset
    const char* setting;
    const char* addr;
  };
  // A null and a blank variable both fall through to the setting, and a blank setting falls
  // through to the built-in address. A variable without a port gets 8756 just as a setting does.
  const Case cases[] = {
      {nullptr, "", "127.0.0.1:8756"},
      {nullptr, "relay.lan", "relay.lan:8756"},
      {nullptr, "relay.lan:9000", "relay.lan:9000"},
      {"", "relay.lan:9000", "relay.lan:9000"},
      {"  ", "[::1]:9001", "[::1]:9001"},
      {"127.0.0.9:4444", "relay.lan:9000", "127.0.0.9:4444"},
      {"127.0.0.9", "", "127.0.0.9:8756"},
  };
  for (const auto& c : cases) {
    // A null pointer must not be turned into a string, hence the substitute text.
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " / " + c.setting);
    EXPECT_EQ(chooseDialAddr(c.env, c.setting), c.addr);
  }
}

TEST(Dial, RelaySettingChecks) {
  const std::string noHost = "Isi alamat relay, misalnya relay.contoh.id atau 192.168.1.20:8756.";
  const std::string badPort = "Port relay harus antara 1 dan 65535.";
  const std::string space = "Alamat relay tidak boleh berisi spasi.";
  struct Case {
    std::string setting;
    std::string error;  // empty: accepted
  };
  // The rows sit on both sides of each limit: 253 and 254 characters of host, ports 0, 1, 65535
  // and 65536. The twenty nines do not fit in 64 bits and must still be reported as a bad port.
  // Outer spaces are trimmed, but an inner one is reported ahead of the port: "relay.lan: 9000"
  // gets the space message.
  const std::vector<Case> cases{
      {"", ""},
      {"   ", ""},
      {"relay.lan", ""},
      {" relay.lan:9000 ", ""},
      {"192.168.1.20:1", ""},
      {"192.168.1.20:65535", ""},
      {"::1", ""},
      {"[::1]", ""},
      {"[fe80::1]:8756", ""},
      {std::string(253, 'a'), ""},
      {std::string(254, 'a'), noHost},
      {":8756", noHost},
      {"[]:8756", noHost},
      {"[::1", noHost},
      {"[::1]8756", noHost},
      {"http://relay.lan", noHost},
      {"relay.lan/x", noHost},
      {"user@relay.lan", noHost},
      {"relay.lan:0", badPort},
      {"relay.lan:65536", badPort},
      {"relay.lan:99999999999999999999", badPort},
      {"relay.lan:", badPort},
      {"relay.lan:-1", badPort},
      {"relay.lan:+80", badPort},
      {"relay.lan:80a", badPort},
      {"[::1]:", badPort},
      {"[::1]:70000", badPort},
      {"relay lan", space},
      {"relay.lan: 9000", space},
      {"relay\tlan", space},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.setting + "\"");
    const auto err = relaySettingError(c.setting);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << *err;
    } else {
      // Stops the test here when no error came back, because the next line dereferences it.
      ASSERT_TRUE(err);
      EXPECT_EQ(*err, c.error);
    }
  }
}

TEST(Dial, SplitHostPort) {
  std::string host, port;
  ASSERT_TRUE(splitHostPort("[::1]:80", host, port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, "80");
  ASSERT_TRUE(splitHostPort("a.b:1", host, port));
  EXPECT_EQ(host, "a.b");
  EXPECT_EQ(port, "1");
  // Unlike relayAddrFor, this function fills in no default: a missing or empty port is a failure,
  // and so is an IPv6 address without brackets.
  for (const char* bad : {"a.b", "::1", "[::1]", "[::1]x80", "a:", "[::1]:"}) {
    EXPECT_FALSE(splitHostPort(bad, host, port)) << bad;
  }
}

// Runs one dial on `io` and returns its result. A connection it returns
// belongs to `io`, which must outlive it.
std::pair<proto::error_code, std::shared_ptr<proto::Conn>> dialNow(
    boost::asio::io_context& io, const std::string& addr, std::chrono::milliseconds limit) {
  // A context whose run has returned for lack of work stays stopped. Without the restart, a second
  // dial on the same context would never start and fut.get() would wait forever.
  io.restart();
  auto fut = boost::asio::co_spawn(io, dialConn(io.get_executor(), addr, limit),
                                   boost::asio::use_future);
  // Returns once the dial has finished, so the reference to addr stays valid for the coroutine's
  // whole life.
  io.run();
  return fut.get();
}

TEST(Dial, ConnectsToAListener) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free one. Nothing calls accept: the listening queue is enough
  // for the client's connect to complete.
  proto::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acc.local_endpoint().port();
  auto [ec, conn] = dialNow(io, "127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->socket().remote_endpoint().port(), port);
  proto::error_code opt;
  // Starts out as false, so a failed get_option would also fail the check below.
  boost::asio::ip::tcp::no_delay nd;
  conn->socket().get_option(nd, opt);
  EXPECT_TRUE(nd.value());
}

TEST(Dial, RefusedAndMalformedAddressesFail) {
  // A port that was just free: nothing listens there.
  unsigned short port = 0;
  {
    // The inner scope closes the acceptor, which frees the port before it is dialled.
    boost::asio::io_context io;
    proto::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = acc.local_endpoint().port();
  }
  boost::asio::io_context io;
  auto [ec, conn] = dialNow(io, "127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
  EXPECT_TRUE(ec);
  EXPECT_FALSE(conn);
  // Second dial on the same context; an address without a port has to come back as an error with
  // no connection, not as an exception.
  auto [ec2, conn2] = dialNow(io, "no-port-here", std::chrono::seconds(5));
  EXPECT_TRUE(ec2);
  EXPECT_FALSE(conn2);
}

}  // namespace
}  // namespace morvek::app
