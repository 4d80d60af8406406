// Helpers of the host side tests: the page's view of the state (a queue on
// the event stream) and an instance wired to a relay on 127.0.0.1 with a
// stand-in screen.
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
#include "support/eventually.hpp"
#include "support/fake_screen.hpp"
#include "support/peer.hpp"
#include "support/scripted_relay.hpp"

namespace morvek::test {

using namespace std::chrono_literals;
namespace json = boost::json;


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
  // True once the toast `msg` has been raised (at any time since the watch
  // began), false when it has not within `limit`.
  bool toast(const std::string& msg, std::chrono::milliseconds limit = 5s);

 private:
  app::App& app_;
  std::shared_ptr<app::sseQueue> q_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json::object> states_;
  std::vector<std::string> toasts_;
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

// The host's user goes on without encryption once the control (of a viewer
// that offered none) asks for that choice; false when it never does.
bool goOnInClear(HostRig& rig, std::chrono::milliseconds limit = 5s);

proto::wire conn(const std::string& id, const std::string& pw, const std::string& name = "Viewer");
proto::wire inputMove(double x, double y);

}  // namespace morvek::test
