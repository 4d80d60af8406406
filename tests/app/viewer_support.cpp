/*
 * Lets a test thread drive an App and watch what it publishes and leaves behind. Viewer operations
 * are spawned as coroutines on the App's executor and mostly waited for through futures, so these
 * helpers belong on the test's thread: blocking the App's own threads could keep the awaited work
 * from running. EventLog and settles poll with short sleeps until a deadline.
 */
#include "viewer_support.hpp"

#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/state.hpp"

namespace morvek::test {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

// --- PartnerLink ------------------------------------------------------------

PartnerLink::PartnerLink(app::App& a) : app_(a) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Port 0 made the system pick a free port. The far end comes first because accept blocks; the
  // listening socket queues the connection until then.
  partner = std::make_unique<Peer>(acceptor.local_endpoint());
  auto strand = asio::make_strand(a.executor());
  tcp::socket s(strand);
  acceptor.accept(s);
  auto conn = std::make_shared<proto::Conn>(strand, std::move(s));
  // Waits until the App has taken over the connection, so viewing is on when the constructor
  // returns.
  const auto err = asio::co_spawn(a.executor(), a.viewer().adopt(conn, "987654321", "Mitra"), asio::use_future).get();
  EXPECT_FALSE(err) << *err;
}

PartnerLink::~PartnerLink() { endViewNow(app_); }

// --- EventLog ---------------------------------------------------------------

EventLog::EventLog(app::App& a) : app_(a), q_(a.page().subscribe(a.executor()).first) {}

EventLog::~EventLog() { app_.page().unsubscribe(q_); }

std::optional<std::string> EventLog::next(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Polled before the clock is checked, so an event already queued is returned even with a
    // timeout of zero.
    if (auto ev = q_->poll()) return **ev;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

std::optional<std::string> EventLog::nextSkippingProtection(std::chrono::milliseconds timeout) {
  for (;;) {
    auto ev = next(timeout);
    // Skips only snapshots with viewing true and a non-empty viewEnc. Toasts and the snapshot that
    // ends viewing are returned. Each skipped event starts the timeout afresh.
    if (!ev || ev->find("\"viewing\":true") == std::string::npos ||
        ev->find("\"viewEnc\":\"\"") != std::string::npos) {
      return ev;
    }
  }
}

bool EventLog::quietFor(std::chrono::milliseconds d) {
  auto ev = next(d);
  if (ev) ADD_FAILURE() << "unexpected event: " << *ev;
  return !ev;
}

std::string snapshotOf(app::App& a) { return app::encodeState(a.snapshot()); }

std::string toastOf(std::string_view msg) { return app::encodeToast(msg); }

std::future<app::Error> startConnect(app::App& a, std::string id, std::string pw) {
  return asio::co_spawn(a.executor(), a.viewer().connect(std::move(id), std::move(pw)),
                        asio::use_future);
}

void endViewNow(app::App& a, std::string msg) {
  asio::co_spawn(a.executor(), a.viewer().end(std::move(msg)), asio::use_future).get();
}

// --- what is left behind ----------------------------------------------------

std::size_t openDescriptors() {
#if defined(__linux__)
  // The descriptor that reads the folder is counted too, but equally in each call, so comparisons
  // hold.
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
#else
  return 0;
#endif
}

namespace {
asio::awaitable<void> touchReactor() {
  auto ex = co_await asio::this_coro::executor;
  // Waiting on a timer and opening a socket make the reactor set itself up; the socket closes
  // again when the coroutine ends.
  asio::steady_timer t(ex, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  tcp::socket s(ex);
  s.open(tcp::v4());
}
}  // namespace

void warmUp(app::App& a) { asio::co_spawn(a.executor(), touchReactor(), asio::use_future).get(); }

::testing::AssertionResult settles(app::App& a, std::size_t descriptors,
                                   std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t tasks = a.tasks();
    const std::size_t fds = openDescriptors();
    // Fewer descriptors than before are fine, since others may have closed meanwhile. Where they
    // cannot be counted both numbers are 0 and only the tasks decide.
    if (tasks == 0 && fds <= descriptors) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= until) {
      return ::testing::AssertionFailure()
             << tasks << " tasks still run, " << fds << " descriptors open (" << descriptors
             << " before)";
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace morvek::test
