#include "relay/relay.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "proto/framing.hpp"
#include "proto/rules.hpp"
#include "proto/wire.hpp"

namespace morvek::relay {

namespace asio = boost::asio;
using boost::system::error_code;
using proto::Conn;
using proto::Payload;
using proto::tcp;
using proto::wire;

namespace {

using namespace std::chrono_literals;

// Pause before accepting again after the system ran out of descriptors or
// memory for a new connection.
constexpr auto kAcceptBackoff = 100ms;

using Frame = std::shared_ptr<const Payload>;

// The one-frame queue of an allowed viewer and the stop signal of its pump.
// The host's reader is the only producer and never waits; the viewer's pump is
// the only consumer and runs on the viewer connection's strand.
class FrameQueue : public std::enable_shared_from_this<FrameQueue> {
 public:
  explicit FrameQueue(Conn::executor_type strand) : wake_(std::move(strand)) {}

  // Puts `f` in, discarding an older frame still waiting. Any thread.
  void push(Frame f) {
    bool poke = false;
    {
      std::lock_guard g(m_);
      if (stopped_) return;
      frame_ = std::move(f);
      poke = std::exchange(parked_, false);
    }
    if (poke) wakePump();
  }

  // Fires the stop signal. Any thread; later calls do nothing.
  void stop() {
    bool poke = false;
    {
      std::lock_guard g(m_);
      if (stopped_) return;
      stopped_ = true;
      frame_.reset();
      poke = std::exchange(parked_, false);
    }
    if (poke) wakePump();
  }

  // The newest frame, waiting for one if none is queued; null once stopped,
  // even if a frame is waiting. Only the pump calls this, on its strand.
  asio::awaitable<Frame> next() {
    for (;;) {
      {
        std::lock_guard g(m_);
        if (stopped_) co_return nullptr;
        if (frame_) co_return std::exchange(frame_, nullptr);
        parked_ = true;
      }
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  // The wake-up is posted to the pump's strand, so it lands after the pump has
  // parked on the timer even if the push raced with the parking.
  void wakePump() {
    asio::post(wake_.get_executor(), [self = shared_from_this()] { self->wake_.cancel(); });
  }

  std::mutex m_;
  Frame frame_;
  bool stopped_ = false;
  bool parked_ = false;
  asio::steady_timer wake_;  // touched only on the pump's strand
};

struct session;

// One connection that has passed its first message.
struct link {
  link(std::shared_ptr<Conn> conn, std::shared_ptr<session> sess, bool host, std::string nm)
      : c(std::move(conn)), s(std::move(sess)), isHost(host), name(std::move(nm)) {}

  const std::shared_ptr<Conn> c;
  const std::shared_ptr<session> s;
  const bool isHost;
  const std::string name;  // a viewer's display name; empty for a host
  // Set once, under the relay's mu, when the viewer is allowed.
  std::shared_ptr<FrameQueue> frames;

  asio::awaitable<error_code> send(std::uint8_t kind, std::span<const std::uint8_t> payload) {
    return c->send(kind, payload);
  }

  asio::awaitable<error_code> sendWire(const wire& w) {
    const std::string text = proto::mustJSON(w);
    co_return co_await c->send(proto::kKindJSON, proto::bytes(text));
  }

  void pushFrame(Frame f) {
    if (frames) frames->push(std::move(f));
  }

  // Ends the pump at most once; nothing on a link that never had one.
  void stopPump() {
    if (frames) frames->stop();
  }
};

// One registered ID. Every field but `id` is guarded by the relay's mu.
struct session {
  explicit session(std::string i) : id(std::move(i)) {}
  const std::string id;
  std::string pw;
  std::string name;
  std::shared_ptr<link> host;
  std::shared_ptr<link> view;
  std::shared_ptr<link> pending;
};

wire typed(std::string t) { return proto::msgOf(std::move(t)); }

wire named(std::string t, std::string name) {
  wire w = proto::msgOf(std::move(t));
  w.Name = std::move(name);
  return w;
}

// Relay tasks log nothing; an escaped exception just ends its task.
void ignoreException(std::exception_ptr) {}

bool transientAcceptError(const error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == asio::error::connection_aborted;
}

}  // namespace

struct Relay::Impl : std::enable_shared_from_this<Relay::Impl> {
  Impl(asio::io_context& io, tcp::acceptor acceptor, asio::strand<asio::any_io_executor> lnStrand,
       RelayOptions opts)
      : ioc(io), lnStrand(std::move(lnStrand)), ln(std::move(acceptor)), options(opts) {}

  asio::io_context& ioc;
  asio::strand<asio::any_io_executor> lnStrand;  // the accept loop's strand
  // lnMu guards every call on `ln` and `lnOpen`, so that Close can close the
  // listener from any thread without waiting for the accept loop's strand.
  std::mutex lnMu;
  tcp::acceptor ln;
  bool lnOpen = true;
  std::string addr;
  unsigned short port = 0;
  const RelayOptions options;
  std::atomic<std::size_t> tasks{0};

  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<session>> hosts;
  // Connections still waiting for their first message, so Close can drop
  // them too; and whether Close has run, so nothing registers after it.
  std::unordered_set<std::shared_ptr<Conn>> greeting;
  bool closed = false;

  // True while `H` is the host of the session registered under its ID.
  // Call with mu held.
  bool isCurrentHost(const link& H) const {
    auto it = hosts.find(H.s->id);
    return it != hosts.end() && it->second == H.s && H.s->host.get() == &H;
  }

  // Runs `task` on `ex`, counted in `tasks` while it lives. The completion
  // handler keeps the relay state alive for as long as the task runs.
  void spawn(Conn::executor_type ex, asio::awaitable<void> task) {
    tasks.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(ex, std::move(task), [self = shared_from_this()](std::exception_ptr) {
      self->tasks.fetch_sub(1, std::memory_order_relaxed);
    });
  }

  void step(RelayStep s) const {
    if (options.onStep) options.onStep(s);
  }

  bool listening() {
    std::lock_guard g(lnMu);
    return lnOpen;
  }

  // Starts one accept under lnMu; fails at once once the listener is closed.
  struct AcceptInit {
    Impl* impl;
    tcp::socket* sock;
    template <class Handler>
    void operator()(Handler&& handler) const {
      std::lock_guard g(impl->lnMu);
      if (impl->lnOpen) {
        impl->ln.async_accept(*sock, std::forward<Handler>(handler));
      } else {
        asio::post(asio::append(std::forward<Handler>(handler),
                                error_code(asio::error::operation_aborted)));
      }
    }
  };
  asio::awaitable<std::tuple<error_code>> acceptInto(tcp::socket& sock) {
    auto token = asio::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), void(error_code)>(AcceptInit{this, &sock}, token);
  }

  // Handshake writes go out directly: nothing else writes on the connection yet.
  static asio::awaitable<void> refuse(std::shared_ptr<Conn> c, std::string msg) {
    const std::string text = proto::mustJSON(proto::errOf(std::move(msg)));
    co_await proto::writeMsg(c->socket(), proto::kKindJSON, proto::bytes(text));
    c->close();
  }

  static asio::awaitable<void> sendErrAndClose(std::shared_ptr<link> L, std::string msg) {
    co_await L->sendWire(proto::errOf(std::move(msg)));
    L->c->close();
  }

  asio::awaitable<void> serve() {
    auto self = shared_from_this();
    for (;;) {
      auto strand = asio::make_strand(asio::any_io_executor(ioc.get_executor()));
      tcp::socket sock(strand);
      auto [ec] = co_await acceptInto(sock);
      if (ec) {
        if (!transientAcceptError(ec) || !listening()) co_return;
        asio::steady_timer pause(lnStrand, kAcceptBackoff);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!listening()) co_return;
        continue;
      }
      auto c = std::make_shared<Conn>(strand, std::move(sock));
      spawn(strand, handle(c));
    }
  }

  // A connection's task. The handshake runs in its own coroutine so that its
  // frame is gone before the long read loop starts: an idle host then keeps
  // only the read loop's small frame alive.
  asio::awaitable<void> handle(std::shared_ptr<Conn> c) {
    std::shared_ptr<link> L = co_await admit(std::move(c));
    if (!L) co_return;
    if (L->isHost) {
      co_await readHost(std::move(L));
    } else {
      co_await readViewer(std::move(L));
    }
  }

  // The first message: registers a host or admits a viewer and returns its
  // link, or answers and closes the connection and returns null.
  asio::awaitable<std::shared_ptr<link>> admit(std::shared_ptr<Conn> c) {
    proto::setupTCP(c->socket());
    c->setDeadline(options.handshakeDeadline);
    {
      std::lock_guard g(mu);
      if (closed) {
        c->close();
        co_return nullptr;
      }
      greeting.insert(c);
    }
    proto::Message m;
    const error_code ec = co_await c->read(m);
    bool relayClosed;
    {
      std::lock_guard g(mu);
      greeting.erase(c);
      relayClosed = closed;
    }
    if (ec || relayClosed) {
      c->close();
      co_return nullptr;
    }
    std::optional<wire> w;
    if (m.kind == proto::kKindJSON) w = proto::decodeWire(m.payload);
    if (!w) {
      c->close();
      co_return nullptr;
    }
    if (w->T == "reg") co_return co_await registerHost(c, std::move(*w));
    if (w->T == "conn") co_return co_await joinViewer(c, std::move(*w));
    co_await refuse(c, "Permintaan tidak dikenal");
    co_return nullptr;
  }

  asio::awaitable<std::shared_ptr<link>> registerHost(std::shared_ptr<Conn> c, wire req) {
    const std::string id = proto::normalizeID(req.ID);
    if (!proto::validID(id) || !proto::validPw(req.Pw)) {
      co_await refuse(c, "ID atau password tidak valid");
      co_return nullptr;
    }
    std::string name = proto::cleanName(req.Name);

    std::shared_ptr<link> H, oldHost, oldView, oldPending;
    {
      std::lock_guard g(mu);
      if (closed) {
        c->close();
        co_return nullptr;
      }
      auto it = hosts.find(id);
      std::shared_ptr<session> s;
      if (it != hosts.end()) {
        s = it->second;
        if (!proto::pwMatch(s->pw, req.Pw)) s = nullptr;
      } else {
        s = std::make_shared<session>(id);
        hosts.emplace(id, s);
      }
      if (s) {
        oldHost = s->host;
        oldView = std::exchange(s->view, nullptr);
        oldPending = std::exchange(s->pending, nullptr);
        s->pw = req.Pw;
        s->name = std::move(name);
        H = std::make_shared<link>(c, s, true, std::string());
        s->host = H;
      }
    }
    if (!H) {
      co_await refuse(c, "id-taken");
      co_return nullptr;
    }

    if (oldView) {
      co_await oldView->sendWire(typed("bye"));
      oldView->c->close();
    }
    if (oldPending) co_await sendErrAndClose(oldPending, "Komputer client offline");
    if (oldHost && oldHost->c != c) oldHost->c->close();

    c->clearDeadline();
    wire ok = typed("ok");
    ok.Role = "host";
    if (co_await H->sendWire(ok)) {
      co_await hostGone(H);
      co_return nullptr;
    }
    step(RelayStep::hostRegistered);
    co_return H;
  }

  asio::awaitable<std::shared_ptr<link>> joinViewer(std::shared_ptr<Conn> c, wire req) {
    const std::string id = proto::normalizeID(req.ID);
    if (!proto::validID(id)) {
      co_await refuse(c, "ID atau password tidak valid");
      co_return nullptr;
    }
    if (!proto::validPw(req.Pw)) {
      co_await refuse(c, "Password salah");
      co_return nullptr;
    }
    std::string name = proto::cleanName(req.Name);

    std::shared_ptr<session> s;
    std::shared_ptr<link> V, H;
    const char* refusal = nullptr;
    {
      std::lock_guard g(mu);
      if (closed) {
        c->close();
        co_return nullptr;
      }
      auto it = hosts.find(id);
      if (it == hosts.end() || !it->second->host) {
        refusal = "Komputer dengan ID itu tidak online";
      } else if (s = it->second; !proto::pwMatch(s->pw, req.Pw)) {
        refusal = "Password salah";
      } else if (s->view) {
        refusal = "Komputer ini sedang dikontrol orang lain";
      } else if (s->pending) {
        refusal = "Sudah ada permintaan yang menunggu jawaban";
      } else {
        V = std::make_shared<link>(c, s, false, name);
        s->pending = V;
        H = s->host;
      }
    }
    if (refusal) {
      co_await refuse(c, refusal);
      co_return nullptr;
    }

    c->clearDeadline();
    if (co_await V->sendWire(typed("wait"))) {
      co_await dropViewer(s, V);
      co_return nullptr;
    }
    if (co_await H->sendWire(named("ask", name))) {
      co_await dropViewer(s, V);
      co_return nullptr;
    }
    spawn(c->executor(), approvalTimeout(s, V));
    co_return V;
  }

  asio::awaitable<void> approvalTimeout(std::shared_ptr<session> s, std::shared_ptr<link> V) {
    asio::steady_timer t(V->c->executor(), options.approvalLimit);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    std::shared_ptr<link> H;
    {
      std::lock_guard g(mu);
      if (s->pending != V) co_return;
      s->pending = nullptr;
      H = s->host;
    }
    co_await sendErrAndClose(V, "Client tidak menjawab");
    if (H) co_await H->sendWire(typed("clear"));
  }

  asio::awaitable<void> readViewer(std::shared_ptr<link> V) {
    for (;;) {
      proto::Message m;
      if (co_await V->c->read(m)) {
        co_await dropViewer(V->s, V);
        co_return;
      }
      if (m.kind == proto::kKindJSON && !co_await viewerRecord(V, m)) co_return;
    }
  }

  // One kind-1 message from a viewer; false when the viewer's task must end.
  // Kept apart from the read loop so its locals live only while it runs.
  asio::awaitable<bool> viewerRecord(std::shared_ptr<link> V, const proto::Message& m) {
    const auto w = proto::decodeWire(m.payload);
    if (!w) co_return true;
    if (w->T == "ping") {
      co_await V->sendWire(typed("pong"));
    } else if (w->T == "input") {
      std::shared_ptr<link> H;
      {
        std::lock_guard g(mu);
        auto it = hosts.find(V->s->id);
        if (it != hosts.end() && it->second == V->s && V->s->view == V) H = V->s->host;
      }
      // A failed send has closed the host's connection; its reader removes
      // the host and this viewer with it.
      if (H && co_await H->send(proto::kKindJSON, m.payload)) co_return false;
    } else if (w->T == "bye") {
      co_await dropViewer(V->s, V);
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> dropViewer(std::shared_ptr<session> s, std::shared_ptr<link> V) {
    std::shared_ptr<link> H;
    const char* tell = nullptr;
    {
      std::lock_guard g(mu);
      if (s->pending == V) {
        s->pending = nullptr;
        H = s->host;
        tell = "clear";
      } else if (s->view == V) {
        s->view = nullptr;
        H = s->host;
        tell = "bye";
      }
    }
    V->stopPump();
    if (H) co_await H->sendWire(typed(tell));
    V->c->close();
  }

  asio::awaitable<void> hostGone(std::shared_ptr<link> H) {
    std::shared_ptr<link> view, pending;
    {
      std::lock_guard g(mu);
      if (isCurrentHost(*H)) {
        view = std::exchange(H->s->view, nullptr);
        pending = std::exchange(H->s->pending, nullptr);
        H->s->host = nullptr;
        hosts.erase(H->s->id);
      }
    }
    if (pending) co_await sendErrAndClose(pending, "Komputer client offline");
    if (view) {
      view->stopPump();
      co_await view->sendWire(typed("bye"));
      view->c->close();
    }
    H->c->close();
  }

  asio::awaitable<void> readHost(std::shared_ptr<link> H) {
    const auto& s = H->s;
    for (;;) {
      proto::Message m;
      if (co_await H->c->read(m)) {
        co_await hostGone(H);
        co_return;
      }
      if (m.kind == proto::kKindFrame) {
        std::shared_ptr<link> V;
        {
          std::lock_guard g(mu);
          if (isCurrentHost(*H)) V = s->view;
        }
        if (V) V->pushFrame(std::make_shared<const Payload>(std::move(m.payload)));
        continue;
      }
      if (m.kind == proto::kKindJSON && !co_await hostRecord(H, m)) co_return;
    }
  }

  // One kind-1 message from a host; false when the host's task must end.
  // Kept apart from the read loop so its locals live only while it runs.
  asio::awaitable<bool> hostRecord(std::shared_ptr<link> H, const proto::Message& m) {
    const auto& s = H->s;
    const auto w = proto::decodeWire(m.payload);
    if (!w) co_return true;
    if (w->T == "allow") {
      std::shared_ptr<link> P;
      std::string hostName;
      {
        std::lock_guard g(mu);
        if (isCurrentHost(*H) && s->pending) {
          P = std::exchange(s->pending, nullptr);
          P->frames = std::make_shared<FrameQueue>(P->c->executor());
          s->view = P;
        }
        hostName = s->name;
      }
      if (!P) co_return true;
      spawn(P->c->executor(), pumpFrames(P));
      wire ok = named("ok", hostName);
      ok.Role = "viewer";
      if (co_await P->sendWire(ok)) {
        co_await dropViewer(s, P);
        co_return true;
      }
      if (co_await H->sendWire(named("peer", P->name))) co_await dropViewer(s, P);
    } else if (w->T == "deny") {
      std::shared_ptr<link> P;
      {
        std::lock_guard g(mu);
        if (isCurrentHost(*H)) P = std::exchange(s->pending, nullptr);
      }
      if (P) {
        co_await sendErrAndClose(P, "Ditolak oleh client");
        co_await H->sendWire(typed("clear"));
      }
    } else if (w->T == "kick") {
      std::shared_ptr<link> V;
      {
        std::lock_guard g(mu);
        if (isCurrentHost(*H)) V = std::exchange(s->view, nullptr);
      }
      if (V) {
        co_await V->sendWire(typed("bye"));
        V->c->close();
      }
      co_await H->sendWire(typed("clear"));
    } else if (w->T == "pw") {
      if (proto::validPw(w->Pw)) {
        std::lock_guard g(mu);
        if (isCurrentHost(*H)) s->pw = w->Pw;
      }
    } else if (w->T == "ping") {
      co_await H->sendWire(typed("pong"));
    } else if (w->T == "bye") {
      co_await hostGone(H);
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> pumpFrames(std::shared_ptr<link> V) {
    for (;;) {
      const Frame f = co_await V->frames->next();
      if (!f) co_return;
      if (co_await V->c->send(proto::kKindFrame, f)) {
        co_await dropViewer(V->s, V);
        co_return;
      }
    }
  }

  // Never waits for a strand or a thread, so Close may run anywhere.
  error_code closeListener() {
    std::lock_guard g(lnMu);
    lnOpen = false;
    error_code ec;
    ln.close(ec);
    return ec;
  }

  error_code Close() {
    const error_code ec = closeListener();
    std::unordered_map<std::string, std::shared_ptr<session>> taken;
    std::unordered_set<std::shared_ptr<Conn>> unanswered;
    {
      std::lock_guard g(mu);
      closed = true;
      taken.swap(hosts);
      unanswered.swap(greeting);
    }
    for (auto& c : unanswered) c->close();
    for (auto& [id, s] : taken) {
      // Emptying the fields also breaks the session <-> link references.
      std::shared_ptr<link> links[3];
      {
        std::lock_guard g(mu);
        links[0] = std::exchange(s->host, nullptr);
        links[1] = std::exchange(s->view, nullptr);
        links[2] = std::exchange(s->pending, nullptr);
      }
      for (auto& L : links) {
        if (L) L->c->close();
      }
    }
    return ec;
  }
};

namespace {

bool parseAddress(std::string_view address, asio::ip::address_v4& ip, unsigned short& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string host(address.substr(0, colon));
  const std::string_view portText = address.substr(colon + 1);
  if (portText.empty() || portText.size() > 5) return false;
  unsigned value = 0;
  for (char ch : portText) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  if (value > 65535) return false;
  port = static_cast<unsigned short>(value);
  if (host.empty()) {
    ip = asio::ip::address_v4::any();
    return true;
  }
  error_code ec;
  ip = asio::ip::make_address_v4(host, ec);
  return !ec;
}

}  // namespace

struct Relay::Runtime {
  asio::io_context ioc;
  // Keeps the threads running after the last connection ends, so that Close
  // and the destructor can still reach the listener's strand.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::thread> threads;
  std::once_flag closeOnce;

  bool onOwnThread() const {
    for (const auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) return true;
    }
    return false;
  }
  error_code closeResult;
};

Relay::Relay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Relay::~Relay() {
  if (!impl_) return;
  if (rt_->onOwnThread()) {
    std::fputs("relay: Relay destroyed on one of its own threads, which it cannot wait for\n",
               stderr);
    std::abort();
  }
  Close();
  rt_->ioc.stop();
  for (auto& t : rt_->threads) t.join();
  impl_.reset();
  rt_.reset();
}

std::string Relay::Addr() const { return impl_->addr; }
std::size_t Relay::activeTasks() const { return impl_->tasks.load(std::memory_order_relaxed); }
unsigned short Relay::port() const { return impl_->port; }

error_code Relay::Close() {
  std::call_once(rt_->closeOnce, [this] { rt_->closeResult = impl_->Close(); });
  return rt_->closeResult;
}

std::unique_ptr<Relay> newRelay(std::string_view address, std::string& err, RelayOptions options) {
  asio::ip::address_v4 ip;
  unsigned short port = 0;
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  if (!parseAddress(address, ip, port)) {
    err = prefix + "alamat tidak valid";
    return nullptr;
  }

  auto rt = std::make_unique<Relay::Runtime>();
  auto lnStrand = asio::make_strand(asio::any_io_executor(rt->ioc.get_executor()));
  tcp::acceptor acceptor(lnStrand);
  const tcp::endpoint ep(ip, port);
  error_code ec;
  const char* step = "socket";
  acceptor.open(ep.protocol(), ec);
  if (!ec) {
    step = "bind";
    if (proto::kListenerReusesAddress) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    err = prefix + step + ": " + ec.message();
    return nullptr;
  }

  auto impl = std::make_shared<Relay::Impl>(rt->ioc, std::move(acceptor), lnStrand, options);
  const auto local = impl->ln.local_endpoint(ec);
  impl->port = local.port();
  impl->addr = local.address().to_string() + ":" + std::to_string(local.port());

  std::unique_ptr<Relay> relay(new Relay(impl));
  relay->rt_ = std::move(rt);
  asio::co_spawn(lnStrand, impl->serve(), ignoreException);

  unsigned n = options.threads ? options.threads : std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  for (unsigned i = 0; i < n; ++i) {
    relay->rt_->threads.emplace_back([&io = relay->rt_->ioc] { io.run(); });
  }
  return relay;
}

}  // namespace morvek::relay
