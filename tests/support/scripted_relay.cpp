/*
 * Accepts connections as a relay would and reads what the other side sends, one message at a time.
 * The accepting calls build on each other: accept makes the RelayEnd, acceptReg also takes its
 * first message, and acceptRegistered then answers it. From there the test drives the returned
 * end, which the caller owns.
 */
#include "support/scripted_relay.hpp"

#include <gtest/gtest.h>

namespace morvek::test {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

namespace {

bool isPing(const proto::Message& m) {
  return m.kind == proto::kKindJSON && text(m) == R"({"t":"ping"})";
}

}  // namespace

// --- RelayEnd ----------------------------------------------------------------

std::string RelayEnd::readText(std::chrono::milliseconds timeout) {
  auto m = read(timeout);
  if (!m) return "<none>";
  if (m->kind != proto::kKindJSON) return "<kind " + std::to_string(m->kind) + ">";
  return text(*m);
}

// The limit applies to each read afresh, while readType and closedWithin measure one deadline over
// all their reads.
std::string RelayEnd::readSkippingPings(std::chrono::milliseconds timeout) {
  for (;;) {
    std::string t = readText(timeout);
    if (t != R"({"t":"ping"})") return t;
  }
}

proto::wire RelayEnd::readType(const std::string& t, std::chrono::milliseconds timeout) {
  // A fixed deadline keeps skipped records from extending the wait: with 5000 ms, a record of
  // another type after 2000 ms leaves 3000 ms for the next read.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return proto::msgOf("<none>");
    auto w = readWire(left);
    if (w.T == t || w.T == "<none>") return w;
  }
}

bool RelayEnd::closedWithin(std::chrono::milliseconds timeout, Between between) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    auto m = read(left);
    // No message means either a close or a time-out, and only the close counts as true.
    if (!m) return !timedOut();
    if (between == Between::anything || isPing(*m)) continue;
    ADD_FAILURE() << "unexpected message of kind " << int(m->kind) << ": " << text(*m);
    return false;
  }
}

// --- ScriptedRelay -------------------------------------------------------------

ScriptedRelay::ScriptedRelay(unsigned short port)
    : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), port)) {
  // With port 0 the system chooses the port, so the real number is read back for port() and
  // addr().
  port_ = acceptor_.local_endpoint().port();
}

std::unique_ptr<RelayEnd> ScriptedRelay::accept(std::chrono::milliseconds timeout) {
  auto end = std::make_unique<RelayEnd>();
  // Accepted into the end's socket, which then runs on the end's own context.
  bool done = false;
  error_code result;
  // The handler writes to locals of this call and so must not run after it returns; on a time-out,
  // cancel() makes the pending accept complete with an error.
  acceptor_.async_accept(end->socket(), [&](error_code ec) {
    done = true;
    result = ec;
  });
  if (!runWithin(io_, done, timeout, [&] { acceptor_.cancel(); }) || result) return nullptr;
  error_code ignored;
  end->socket().set_option(tcp::no_delay(true), ignored);
  return end;
}

std::unique_ptr<RelayEnd> ScriptedRelay::acceptReg(proto::wire* reg, std::chrono::milliseconds timeout) {
  auto end = accept(timeout);
  if (!end) return nullptr;
  auto w = end->readWire();
  // A wrong first message is recorded as a test failure here, whereas a time-out in accept only
  // gives null.
  if (w.T != "reg") {
    ADD_FAILURE() << "first message " << proto::mustJSON(w);
    return nullptr;
  }
  if (reg) *reg = w;
  return end;
}

std::unique_ptr<RelayEnd> ScriptedRelay::acceptRegistered(std::chrono::milliseconds timeout) {
  auto end = acceptReg(nullptr, timeout);
  if (!end) return nullptr;
  proto::wire ok = proto::msgOf("ok");
  ok.Role = "host";
  EXPECT_FALSE(end->sendWire(ok));
  return end;
}

bool ScriptedRelay::pending() {
  // Without non-blocking mode the accept below would wait for a connection; with it, an empty
  // queue gives an error at once.
  acceptor_.non_blocking(true);
  RelayEnd end;
  error_code ec;
  acceptor_.accept(end.socket(), ec);
  acceptor_.non_blocking(false);
  return !ec;
}

}  // namespace morvek::test
