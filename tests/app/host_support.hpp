// Helpers of the host side tests: the page's view of the state (a queue on
// the event stream), an instance wired to a relay on 127.0.0.1 with a stand-in
// screen, a scripted relay for answers the real one never gives, and a raw
// protocol connection on either side of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "relay/relay.hpp"
#include "support.hpp"
#include "support/fake_screen.hpp"
#include "support/peer.hpp"

namespace morvek::test {

using namespace std::chrono_literals;
namespace json = boost::json;

// Waits until `cond` holds, polling; false after `limit`.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s);

// The page's view: a queue subscribed to the instance's event stream, polled
// on a thread of its own. Keeps every state snapshot it receives.
class StateWatch {
 public:
  explicit StateWatch(app::App& a);
  ~StateWatch();
  StateWatch(const StateWatch&) = delete;
  StateWatch& operator=(const StateWatch&) = delete;

  // The next snapshot, after those already taken by next(), for which `pred`
  // holds; the ones in between are skipped. Nothing after `limit`.
  std::optional<json::object> next(const std::function<bool(const json::object&)>& pred,
                                   std::chrono::milliseconds limit = 10s);
  // The next snapshot whose status is `status`.
  std::optional<json::object> status(const std::string& status, std::chrono::milliseconds limit = 10s);
  // Every status text received so far, in order.
  std::vector<std::string> statuses();

 private:
  app::App& app_;
  std::shared_ptr<app::sseQueue> q_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json::object> states_;
  std::size_t taken_ = 0;
  bool stop_ = false;
  std::thread poller_;
};

std::string str(const json::object& o, const char* key);
bool flag(const json::object& o, const char* key);

// The host timings the tests use: a short retry and answer deadline.
app::hostTimings fastTimings();

// A desktop instance (primary, with its own application folder) whose host
// dials `relayPort` on 127.0.0.1 and uses a FakeScreen. The host loop is
// started by start(); the destructor shuts the instance down and waits for
// every host task to end.
class HostRig {
 public:
  explicit HostRig(unsigned short relayPort, app::hostTimings times = fastTimings());
  ~HostRig();

  void start();
  // Shuts down and waits for the host tasks; true when they all ended.
  bool stop();

  std::string id();
  std::string password();

  AppHome home;
  ScopedEnv relayEnv;
  std::shared_ptr<app::App> app;
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
  std::unique_ptr<StateWatch> watch;
  bool stopped = false;
};

// A relay in this process on 127.0.0.1 and a free port. Its approval timers
// run `approval` (each request keeps one task that long).
std::unique_ptr<relay::Relay> localRelay(unsigned short port = 0,
                                         std::chrono::milliseconds approval = 60s);
// A port that nothing listens on right now.
unsigned short freePort();
boost::asio::ip::tcp::endpoint loopback(unsigned short port);

// One raw protocol connection (either side), blocking with time limits.
class RawLink {
 public:
  RawLink() : socket_(io_) {}
  ~RawLink() { close(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  boost::asio::io_context& io() { return io_; }

  boost::system::error_code send(std::uint8_t kind, std::span<const std::uint8_t> payload);
  boost::system::error_code sendWire(const proto::wire& w);
  boost::system::error_code sendRaw(std::span<const std::uint8_t> bytes);
  std::optional<proto::Message> read(std::chrono::milliseconds timeout = 5s);
  // The next kind-1 record; T "<none>" when nothing came, "<frame>" for a frame.
  proto::wire readWire(std::chrono::milliseconds timeout = 5s);
  // The next record of type `t`, skipping others (pings); T "<none>" if none.
  proto::wire readType(const std::string& t, std::chrono::milliseconds timeout = 5s);
  bool closedWithin(std::chrono::milliseconds timeout = 5s);
  void close();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  bool timedOut_ = false;
};

// A relay that answers as a test script says: accepts connections one at a
// time on 127.0.0.1.
class ScriptedRelay {
 public:
  explicit ScriptedRelay(unsigned short port = 0);
  unsigned short port() const { return port_; }
  // The next connection, or null after `timeout`.
  std::unique_ptr<RawLink> accept(std::chrono::milliseconds timeout = 10s);
  // The next connection after its "reg" was read; null if none came.
  std::unique_ptr<RawLink> acceptReg(proto::wire* reg = nullptr, std::chrono::milliseconds timeout = 10s);
  // acceptReg and the "ok".
  std::unique_ptr<RawLink> acceptRegistered(std::chrono::milliseconds timeout = 10s);

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
};

proto::wire conn(const std::string& id, const std::string& pw, const std::string& name = "Viewer");
proto::wire inputMove(double x, double y);

}  // namespace morvek::test
