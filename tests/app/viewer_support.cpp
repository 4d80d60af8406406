#include "viewer_support.hpp"

#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "app/state.hpp"

namespace morvek::test {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

// --- RelayEnd ---------------------------------------------------------------

RelayEnd::RelayEnd() : socket_(io_) {}

error_code RelayEnd::sendRaw(std::span<const std::uint8_t> bytes) {
  error_code ec;
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  return ec;
}

error_code RelayEnd::send(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  const auto header = proto::encodeHeader(kind, payload.size());
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(header),
                                                asio::buffer(payload.data(), payload.size())};
  error_code ec;
  asio::write(socket_, bufs, ec);
  return ec;
}

error_code RelayEnd::sendJSON(std::string_view json) { return send(proto::kKindJSON, proto::bytes(json)); }

std::optional<proto::Message> RelayEnd::read(std::chrono::milliseconds timeout) {
  timedOut_ = false;
  bool done = false;
  error_code result;
  proto::Message m;
  asio::co_spawn(io_, proto::readMsg(socket_, m), [&](std::exception_ptr, error_code ec) {
    done = true;
    result = ec;
  });
  io_.restart();
  io_.run_for(timeout);
  if (!done) {
    timedOut_ = true;
    error_code ignored;
    socket_.cancel(ignored);
    io_.restart();
    io_.run();
    return std::nullopt;
  }
  if (result) return std::nullopt;
  return m;
}

std::string RelayEnd::readText(std::chrono::milliseconds timeout) {
  auto m = read(timeout);
  if (!m) return "<none>";
  if (m->kind != proto::kKindJSON) return "<kind " + std::to_string(m->kind) + ">";
  return std::string(m->payload.begin(), m->payload.end());
}

std::string RelayEnd::readSkippingPings(std::chrono::milliseconds timeout) {
  for (;;) {
    std::string t = readText(timeout);
    if (t != R"({"t":"ping"})") return t;
  }
}

bool RelayEnd::closedWithin(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    auto m = read(left);
    if (!m) return !timedOut_;
    if (m->kind == proto::kKindJSON && m->payload.size() == 12 &&
        std::string(m->payload.begin(), m->payload.end()) == R"({"t":"ping"})") {
      continue;
    }
    ADD_FAILURE() << "unexpected message of kind " << int(m->kind) << ": "
                  << std::string(m->payload.begin(), m->payload.end());
    return false;
  }
}

void RelayEnd::close() {
  error_code ignored;
  socket_.close(ignored);
}

// --- PlayedRelay ----------------------------------------------------------

PlayedRelay::PlayedRelay() : acceptor_(io_) {
  acceptor_.open(tcp::v4());
  acceptor_.bind({asio::ip::address_v4::loopback(), 0});
  acceptor_.listen();
}

std::unique_ptr<RelayEnd> PlayedRelay::accept(std::chrono::milliseconds timeout) {
  auto end = std::make_unique<RelayEnd>();
  bool done = false;
  error_code result;
  acceptor_.async_accept(end->socket(), [&](error_code ec) {
    done = true;
    result = ec;
  });
  io_.restart();
  io_.run_for(timeout);
  if (!done) {
    acceptor_.cancel();
    io_.restart();
    io_.run();
    return nullptr;
  }
  if (result) return nullptr;
  end->socket().set_option(tcp::no_delay(true));
  return end;
}

bool PlayedRelay::pending() {
  acceptor_.non_blocking(true);
  RelayEnd end;
  error_code ec;
  acceptor_.accept(end.socket(), ec);
  acceptor_.non_blocking(false);
  return !ec;
}

// --- EventLog ---------------------------------------------------------------

EventLog::EventLog(app::App& a) : app_(a), q_(std::make_shared<app::sseQueue>(a.executor())) {
  std::lock_guard g(app_.mu);
  app_.sse.push_back(q_);
}

EventLog::~EventLog() { app_.removeSSE(q_); }

std::optional<std::string> EventLog::next(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto ev = q_->poll()) return **ev;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

bool EventLog::quietFor(std::chrono::milliseconds d) {
  auto ev = next(d);
  if (ev) ADD_FAILURE() << "unexpected event: " << *ev;
  return !ev;
}

std::string snapshotOf(app::App& a) {
  std::lock_guard g(a.mu);
  return app::encodeState(a.snapshotLocked());
}

std::string toastOf(std::string_view msg) { return app::encodeToast(msg); }

std::future<app::Error> startConnect(app::App& a, std::string id, std::string pw) {
  return asio::co_spawn(a.executor(), a.viewerConnect(std::move(id), std::move(pw)),
                        asio::use_future);
}

void endViewNow(app::App& a, std::string msg) {
  asio::co_spawn(a.executor(), a.endView(std::move(msg)), asio::use_future).get();
}

// --- what is left behind ----------------------------------------------------

std::size_t openDescriptors() {
#if defined(__linux__)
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
    const int tasks = a.viewerTasks.load();
    const std::size_t fds = openDescriptors();
    if (tasks == 0 && fds <= descriptors) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= until) {
      return ::testing::AssertionFailure()
             << tasks << " viewer tasks still run, " << fds << " descriptors open (" << descriptors
             << " before)";
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace morvek::test
