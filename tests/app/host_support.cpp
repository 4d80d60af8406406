/*
 * Backs the host tests with a watcher of the page's event stream and a rig that runs one app
 * instance against a chosen relay. StateWatch's own thread moves events from the queue into two
 * lists under one mutex, and the waiting calls read those lists from the test's thread. HostRig
 * sets the relay address first, then builds the app, then the watch; the host dials nothing until
 * start(). The free functions build relays, ports and wire messages for the tests.
 */
#include "host_support.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>

#include "proto/wire.hpp"

namespace morvek::test {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// The thread starts in the body, when the mutex and lists it uses are already built. It drains the
// queue without pausing and sleeps 1 ms only after a pass that found nothing.
StateWatch::StateWatch(app::App& a) : app_(a), q_(a.page().subscribe(a.executor()).first) {
  poller_ = std::thread([this] {
    for (;;) {
      bool got = false;
      while (auto ev = q_->poll()) {
        got = true;
        error_code ec;
        auto v = json::parse(**ev, ec);
        if (ec || !v.is_object()) continue;
        std::lock_guard g(m_);
        if (v.as_object().at("t") == "toast") {
          toasts_.push_back(str(v.as_object(), "msg"));
          cv_.notify_all();
          continue;
        }
        if (v.as_object().at("t") != "state") continue;
        states_.push_back(v.as_object());
        cv_.notify_all();
      }
      {
        // Read only once poll() has come back empty, so events already queued are recorded before
        // the thread ends.
        std::lock_guard g(m_);
        if (stop_) return;
      }
      if (!got) std::this_thread::sleep_for(1ms);
    }
  });
}

StateWatch::~StateWatch() {
  app_.page().unsubscribe(q_);
  {
    std::lock_guard g(m_);
    stop_ = true;
  }
  // Joined with m_ released: the poller needs that mutex to see stop_, so joining under it would
  // deadlock.
  poller_.join();
}

// Rejected snapshots are used up too: with A, B, C stored and a match on B, the following call
// starts at C. `pred` runs with m_ held, so it must not call back into this watch.
std::optional<json::object> StateWatch::next(const std::function<bool(const json::object&)>& pred,
                                             std::chrono::milliseconds limit) {
  std::unique_lock g(m_);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (taken_ < states_.size()) {
      const json::object& s = states_[taken_++];
      if (pred(s)) return s;
    }
    // A timeout ends the wait only when nothing is unread, so a snapshot that lands right at the
    // deadline is still tested.
    if (cv_.wait_until(g, end) == std::cv_status::timeout && taken_ == states_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<json::object> StateWatch::status(const std::string& status,
                                               std::chrono::milliseconds limit) {
  return next([&](const json::object& s) { return str(s, "status") == status; }, limit);
}

// Searches the whole list and removes nothing, so an earlier toast with the same text satisfies a
// later call.
bool StateWatch::toast(const std::string& msg, std::chrono::milliseconds limit) {
  std::unique_lock g(m_);
  return cv_.wait_for(g, limit, [&] { return std::find(toasts_.begin(), toasts_.end(), msg) != toasts_.end(); });
}

std::vector<std::string> StateWatch::statuses() {
  std::lock_guard g(m_);
  std::vector<std::string> out;
  for (const auto& s : states_) out.push_back(str(s, "status"));
  return out;
}

// A missing or non-string value gives "<missing>", not "", so a test for an empty text also proves
// that the key is there.
std::string str(const json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "<missing>";
  return std::string(it->value().as_string());
}

bool flag(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().as_bool();
}

app::hostTimings fastTimings() {
  app::hostTimings t;
  t.retry = 150ms;
  t.answer = 600ms;
  t.dial = 2s;
  t.offerWait = 200ms;
  t.keyWait = 2s;
  return t;
}

// The initialiser list sets MORVEK_RELAY before newApp() runs; `home` is declared earlier still
// and so already exists.
HostRig::HostRig(unsigned short relayPort, app::hostTimings times)
    : relayEnv("MORVEK_RELAY", "127.0.0.1:" + std::to_string(relayPort)) {
  app = app::newApp(true);
  app->screen = screen;
  app->hostTimes = times;
  watch = std::make_unique<StateWatch>(*app);
}

HostRig::~HostRig() { stop(); }

void HostRig::start() { app->startHostLoop(); }

bool HostRig::stop() {
  // Later calls return true at once whatever the first found, which lets the destructor follow a
  // test's own stop().
  if (stopped) return true;
  stopped = true;
  app->shutdown();
  const bool ended = eventually([&] { return app->tasks() == 0; });
  EXPECT_TRUE(ended) << "host tasks left: " << app->tasks();
  return ended;
}

std::string HostRig::id() { return app->snapshot().ID; }

std::string HostRig::password() { return app->snapshot().Password; }

std::unique_ptr<relay::Relay> localRelay(unsigned short port, std::chrono::milliseconds approval) {
  std::string err;
  relay::RelayOptions o;
  o.threads = 2;
  o.approvalLimit = approval;
  auto r = relay::newRelay({boost::asio::ip::address_v4::loopback(), port}, err, o);
  EXPECT_TRUE(r) << err;
  return r;
}

// Port 0 makes the system choose; the acceptor closes on return, so nothing reserves the number
// afterwards.
unsigned short freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

tcp::endpoint loopback(unsigned short port) { return {asio::ip::address_v4::loopback(), port}; }

proto::wire conn(const std::string& id, const std::string& pw, const std::string& name) {
  proto::wire w = proto::msgOf("conn");
  w.ID = id;
  w.Pw = pw;
  w.Name = name;
  return w;
}

// Repeats choosePlain() until it is accepted, as the question may not be open yet on the first
// try.
bool goOnInClear(HostRig& rig, std::chrono::milliseconds limit) {
  return eventually([&] { return rig.app->host().choosePlain(); }, limit);
}

// Fractions of the screen, not pixels: the X11 test sends 0.5, 0.25 to a 1280x800 screen and
// expects 639, 199.
proto::wire inputMove(double x, double y) {
  proto::wire w = proto::msgOf("input");
  w.A = "move";
  w.X = x;
  w.Y = y;
  return w;
}

}  // namespace morvek::test
