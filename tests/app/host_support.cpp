#include "host_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "proto/wire.hpp"

namespace morvek::test {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

StateWatch::StateWatch(app::App& a) : app_(a), q_(std::make_shared<app::sseQueue>(a.executor())) {
  {
    std::lock_guard g(app_.mu);
    app_.sse.push_back(q_);
  }
  poller_ = std::thread([this] {
    for (;;) {
      bool got = false;
      while (auto ev = q_->poll()) {
        got = true;
        error_code ec;
        auto v = json::parse(**ev, ec);
        if (ec || !v.is_object() || v.as_object().at("t") != "state") continue;
        std::lock_guard g(m_);
        states_.push_back(v.as_object());
        cv_.notify_all();
      }
      {
        std::lock_guard g(m_);
        if (stop_) return;
      }
      if (!got) std::this_thread::sleep_for(1ms);
    }
  });
}

StateWatch::~StateWatch() {
  app_.removeSSE(q_);
  {
    std::lock_guard g(m_);
    stop_ = true;
  }
  poller_.join();
}

std::optional<json::object> StateWatch::next(const std::function<bool(const json::object&)>& pred,
                                             std::chrono::milliseconds limit) {
  std::unique_lock g(m_);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (taken_ < states_.size()) {
      const json::object& s = states_[taken_++];
      if (pred(s)) return s;
    }
    if (cv_.wait_until(g, end) == std::cv_status::timeout && taken_ == states_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<json::object> StateWatch::status(const std::string& status,
                                               std::chrono::milliseconds limit) {
  return next([&](const json::object& s) { return str(s, "status") == status; }, limit);
}

std::vector<std::string> StateWatch::statuses() {
  std::lock_guard g(m_);
  std::vector<std::string> out;
  for (const auto& s : states_) out.push_back(str(s, "status"));
  return out;
}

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
  return t;
}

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
  if (stopped) return true;
  stopped = true;
  app->shutdown();
  const bool ended = eventually([&] { return app->hostTasks() == 0; });
  EXPECT_TRUE(ended) << "host tasks left: " << app->hostTasks();
  return ended;
}

std::string HostRig::id() {
  std::lock_guard g(app->mu);
  return app->cfg.ID;
}

std::string HostRig::password() {
  std::lock_guard g(app->mu);
  return app->cfg.Password;
}

std::unique_ptr<relay::Relay> localRelay(unsigned short port, std::chrono::milliseconds approval) {
  std::string err;
  relay::RelayOptions o;
  o.threads = 2;
  o.approvalLimit = approval;
  auto r = relay::newRelay("127.0.0.1:" + std::to_string(port), err, o);
  EXPECT_TRUE(r) << err;
  return r;
}

unsigned short freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

tcp::endpoint loopback(unsigned short port) { return {asio::ip::address_v4::loopback(), port}; }

error_code RawLink::sendRaw(std::span<const std::uint8_t> bytes) {
  error_code ec;
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  return ec;
}

error_code RawLink::send(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  const auto header = proto::encodeHeader(kind, payload.size());
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(header),
                                                asio::buffer(payload.data(), payload.size())};
  error_code ec;
  asio::write(socket_, bufs, ec);
  return ec;
}

error_code RawLink::sendWire(const proto::wire& w) {
  const std::string text = proto::mustJSON(w);
  return send(proto::kKindJSON, proto::bytes(text));
}

std::optional<proto::Message> RawLink::read(std::chrono::milliseconds timeout) {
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

proto::wire RawLink::readWire(std::chrono::milliseconds timeout) {
  auto m = read(timeout);
  if (!m) return proto::msgOf("<none>");
  if (m->kind != proto::kKindJSON) return proto::msgOf("<frame>");
  auto w = proto::decodeWire(m->payload);
  return w ? *w : proto::msgOf("<undecodable>");
}

proto::wire RawLink::readType(const std::string& t, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return proto::msgOf("<none>");
    auto w = readWire(left);
    if (w.T == t || w.T == "<none>") return w;
  }
}

bool RawLink::closedWithin(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto m = read(left);
    if (!m) return !timedOut_;
  }
}

void RawLink::close() {
  error_code ignored;
  socket_.close(ignored);
}

ScriptedRelay::ScriptedRelay(unsigned short port)
    : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), port)) {
  port_ = acceptor_.local_endpoint().port();
}

std::unique_ptr<RawLink> ScriptedRelay::accept(std::chrono::milliseconds timeout) {
  auto link = std::make_unique<RawLink>();
  // Accepted into the link's socket, which runs on the link's own context.
  bool done = false;
  error_code result;
  acceptor_.async_accept(link->socket(), [&](error_code ec) {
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
  return link;
}

std::unique_ptr<RawLink> ScriptedRelay::acceptReg(proto::wire* reg, std::chrono::milliseconds timeout) {
  auto link = accept(timeout);
  if (!link) return nullptr;
  auto w = link->readWire();
  if (w.T != "reg") {
    ADD_FAILURE() << "first message " << proto::mustJSON(w);
    return nullptr;
  }
  if (reg) *reg = w;
  return link;
}

std::unique_ptr<RawLink> ScriptedRelay::acceptRegistered(std::chrono::milliseconds timeout) {
  auto link = acceptReg(nullptr, timeout);
  if (!link) return nullptr;
  proto::wire ok = proto::msgOf("ok");
  ok.Role = "host";
  EXPECT_FALSE(link->sendWire(ok));
  return link;
}

proto::wire conn(const std::string& id, const std::string& pw, const std::string& name) {
  proto::wire w = proto::msgOf("conn");
  w.ID = id;
  w.Pw = pw;
  w.Name = name;
  return w;
}

proto::wire inputMove(double x, double y) {
  proto::wire w = proto::msgOf("input");
  w.A = "move";
  w.X = x;
  w.Y = y;
  return w;
}

}  // namespace morvek::test
