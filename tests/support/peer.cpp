/*
 * Opens the test's connection to a relay and judges what comes back. Both constructors record the
 * outcome of connecting instead of throwing, so registerHost checks connected() before it sends.
 * The close and silence checks each make one read and tell its outcomes apart by timedOut().
 */
#include "support/peer.hpp"

namespace morvek::test {

namespace asio = boost::asio;
using boost::system::error_code;

Peer::Peer(const asio::ip::tcp::endpoint& to) {
  error_code ec;
  socket().connect(to, ec);
  connected_ = !ec;
  setLastError(ec);
  if (connected_) socket().set_option(asio::ip::tcp::no_delay(true), ec);
}

Peer::Peer(const asio::ip::tcp::endpoint& to, const asio::ip::address_v4& from) {
  error_code ec;
  socket().open(asio::ip::tcp::v4(), ec);
  // Binding needs an open socket and must come before connect, or the system picks the source
  // address itself; port 0 leaves the port to it.
  if (!ec) socket().bind({from, 0}, ec);
  if (!ec) socket().connect(to, ec);
  connected_ = !ec;
  setLastError(ec);
  if (connected_) socket().set_option(asio::ip::tcp::no_delay(true), ec);
}

bool Peer::closedWithin(std::chrono::milliseconds timeout) {
  auto m = read(timeout);
  return !m && !timedOut();
}

bool Peer::silentFor(std::chrono::milliseconds d) {
  auto m = read(d);
  return !m && timedOut();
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
  // The whole text must match, so another key order or an extra field fails too.
  if (text(*m) != R"({"t":"ok","role":"host"})") return ::testing::AssertionFailure() << text(*m);
  return ::testing::AssertionSuccess();
}

}  // namespace morvek::test
