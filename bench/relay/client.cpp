/*
 * Carries out the client's half of the relay protocol and the small helpers around it. Connections
 * are opened from varied loopback source addresses, and control records are sent as JSON messages
 * and checked one at a time as they arrive. Steps that only touch the socket return an error_code,
 * while those that check an answer return a text that is empty on success. The longer steps build
 * on the shorter ones and stop at the first failure, leaving the sockets to the caller. Exceptions
 * that escape a detached coroutine end up in the failure list of the running scenario.
 */
#include "client.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "proto/framing.hpp"
#include "proto/wire.hpp"

extern char** environ;

namespace morvek::bench {

// Null while no scenario has a list to offer; taskDone then drops what it is given.
Failures* g_failures = nullptr;

// A null `e` means the task ended normally. Otherwise rethrowing is the way to get at the
// exception's type and message.
void taskDone(std::exception_ptr e) {
  if (!e || !g_failures) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    g_failures->add(x.what());
  } catch (...) {
    g_failures->add("unknown exception");
  }
}

asio::ip::address_v4 sourceAddress(unsigned idx) {
  // The last byte runs from 1 to 250: idx 0 gives 1, 249 gives 250, and 250 starts again at 1.
  // Several source addresses allow more connections to one relay port than a single address has
  // local ports.
  return asio::ip::address_v4((127u << 24) | (1u << 8) | (1u + idx % 250u));
}

asio::awaitable<error_code> dial(tcp::socket& s, unsigned short port, unsigned idx) {
  co_return co_await dialFrom(s, port, sourceAddress(idx));
}

asio::awaitable<error_code> dialFrom(tcp::socket& s, unsigned short port, asio::ip::address_v4 from) {
  error_code ec;
  s.open(tcp::v4(), ec);
  if (ec) co_return ec;
  // Port 0 leaves the choice of the local port to the system.
  s.bind(tcp::endpoint(from, 0), ec);
  if (ec) co_return ec;
  auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                        asio::as_tuple(asio::use_awaitable));
  if (cec) co_return cec;
  proto::setupTCP(s);
  co_return error_code{};
}

asio::awaitable<error_code> sendWire(tcp::socket& s, const proto::wire& w) {
  // Kept in a local so that the text lives until the awaited write has finished.
  const std::string text = proto::mustJSON(w);
  co_return co_await proto::writeMsg(s, proto::kKindJSON, proto::bytes(text));
}

proto::wire record(std::string t, std::string id, std::string name) {
  proto::wire w;
  w.T = std::move(t);
  w.ID = std::move(id);
  // The password goes only with an ID, so "reg" and "conn" carry it while "allow", "deny" or "bye"
  // do not.
  if (!w.ID.empty()) w.Pw = kPassword;
  w.Name = std::move(name);
  return w;
}

// Consumes exactly one message, so a frame or another record arriving first is a mismatch and is
// not skipped.
asio::awaitable<std::string> expect(tcp::socket& s, std::string_view t) {
  proto::Message m;
  if (const auto ec = co_await proto::readMsg(s, m)) co_return "read: " + ec.message();
  if (m.kind != proto::kKindJSON) co_return "kind " + std::to_string(m.kind) + " message";
  const auto w = proto::decodeWire(m.payload);
  if (!w) co_return "undecodable record";
  if (w->T != t) {
    std::string why = "got \"" + w->T + "\"";
    if (!w->Msg.empty()) why += " (" + w->Msg + ")";
    co_return why + " instead of \"" + std::string(t) + "\"";
  }
  co_return std::string();
}

std::string hostID(int base, int i) { return std::to_string(base + i); }

asio::awaitable<std::string> registerHost(tcp::socket& s, unsigned short port, unsigned idx,
                                          const std::string& id) {
  if (const auto ec = co_await dial(s, port, idx)) co_return "connect: " + ec.message();
  if (const auto ec = co_await sendWire(s, record("reg", id, "bench host")))
    co_return "reg: " + ec.message();
  co_return co_await expect(s, "ok");
}

asio::awaitable<std::string> openPair(tcp::socket& host, tcp::socket& view, unsigned short port,
                                      unsigned idx, std::string id) {
  // The host takes the even source index and the viewer the next odd one, so pairs with different
  // idx do not share indexes.
  if (auto err = co_await registerHost(host, port, idx * 2, id); !err.empty())
    co_return "host: " + err;
  if (const auto ec = co_await dial(view, port, idx * 2 + 1)) co_return "viewer connect: " + ec.message();
  if (const auto ec = co_await sendWire(view, record("conn", id, "bench viewer")))
    co_return "conn: " + ec.message();
  if (auto err = co_await expect(view, "wait"); !err.empty()) co_return "viewer: " + err;
  // The "allow" below answers this request, so it may only be sent once the "ask" has arrived.
  if (auto err = co_await expect(host, "ask"); !err.empty()) co_return "host: " + err;
  if (const auto ec = co_await sendWire(host, record("allow"))) co_return "allow: " + ec.message();
  if (auto err = co_await expect(view, "ok"); !err.empty()) co_return "viewer: " + err;
  if (auto err = co_await expect(host, "peer"); !err.empty()) co_return "host: " + err;
  co_return std::string();
}

void sleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace morvek::bench
