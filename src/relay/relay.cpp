// The relay's listener and lifecycle: newRelay, the accept loop, Close and
// the threads that serve every connection.
#include "relay/relay.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "proto/listen.hpp"
#include "relay/relay_impl.hpp"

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

// Relay tasks log nothing; an escaped exception just ends its task.
void ignoreException(std::exception_ptr) {}

// Errors that pass while the listener itself stays usable: serve() pauses and accepts again after
// these, and ends on any other, such as the operation_aborted that closing the listener brings.
bool transientAcceptError(const error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == asio::error::connection_aborted;
}

}  // namespace

asio::awaitable<void> Relay::Impl::serve() {
  // Keeps the Impl alive while the loop is suspended; newRelay() starts this coroutine directly,
  // not through spawn(), whose handler would hold that reference.
  auto self = shared_from_this();
  for (;;) {
    // One strand per connection: the socket is built on it, so its handlers by default run one at
    // a time while other connections proceed on other threads.
    auto strand = asio::make_strand(asio::any_io_executor(ioc.get_executor()));
    tcp::socket sock(strand);
    auto [ec] = co_await acceptInto(sock);
    if (ec) {
      if (!transientAcceptError(ec) || !listening()) co_return;
      asio::steady_timer pause(lnStrand, kAcceptBackoff);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      // Closing the listener does not cancel the pause, so the loop finds out here, up to 100 ms
      // later.
      if (!listening()) co_return;
      continue;
    }
    auto c = std::make_shared<Conn>(strand, std::move(sock));
    spawn(strand, handle(c));
  }
}

// Never waits for a strand or a thread, so Close may run anywhere.
error_code Relay::Impl::closeListener() {
  std::lock_guard g(lnMu);
  // Cleared in the hold that closes the listener: AcceptInit tests it under the same lock, so no
  // accept starts on a closed acceptor.
  lnOpen = false;
  error_code ec;
  ln.close(ec);
  return ec;
}

error_code Relay::Impl::Close() {
  const error_code ec = closeListener();
  std::unordered_map<std::string, std::shared_ptr<session>> taken;
  std::unordered_set<std::shared_ptr<Conn>> unanswered;
  {
    std::lock_guard g(mu);
    // Set in the hold that empties both tables: whoever takes mu next finds the flag and the empty
    // tables together.
    closed = true;
    taken.swap(hosts);
    unanswered.swap(greeting);
  }
  for (auto& c : unanswered) c->close();
  for (auto& [id, s] : taken) {
    // Emptying the fields also breaks the session <-> link references.
    std::shared_ptr<link> links[3];
    {
      // Connection tasks may still hold this session, and its fields are guarded by mu. The lock
      // is taken anew for each session and dropped before its links are closed.
      std::lock_guard g(mu);
      links[0] = std::exchange(s->host, nullptr);
      links[1] = std::exchange(s->view, nullptr);
      links[2] = std::exchange(s->pending, nullptr);
    }
    for (auto& L : links) {
      if (L) L->c->close();
    }
    // A waiting request ends with the relay: its timer need not run out.
    if (links[2]) links[2]->endApproval();
  }
  return ec;
}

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
  // Joining the calling thread could never succeed, so this is checked before anything is torn
  // down.
  if (rt_->onOwnThread()) {
    std::fputs("relay: Relay destroyed on one of its own threads, which it cannot wait for\n",
               stderr);
    std::abort();
  }
  Close();
  // The work guard still holds run() open, so it takes stop() to let the threads return; handlers
  // not yet run stay in the io_context.
  rt_->ioc.stop();
  for (auto& t : rt_->threads) t.join();
  impl_->budget->stopWaking();
  // The relay's own reference goes first. Coroutines still suspended may hold others, which are
  // released when rt_ destroys the io_context; the threads are joined by then, so none is running
  // them.
  impl_.reset();
  rt_.reset();
}

const char* refusalName(Refusal r) {
  switch (r) {
    case Refusal::malformed: return "malformed";
    case Refusal::unknown: return "unknown";
    case Refusal::invalid: return "invalid";
    case Refusal::password: return "password";
    case Refusal::offline: return "offline";
    case Refusal::busy: return "busy";
    case Refusal::pending: return "pending";
    case Refusal::idTaken: return "id_taken";
    case Refusal::count_: break;
  }
  return "other";
}

const char* regRefusalName(RegRefusal r) {
  switch (r) {
    case RegRefusal::invalid: return "invalid";
    case RegRefusal::registered: return "registered";
    case RegRefusal::reserved: return "reserved";
    case RegRefusal::guessing: return "guessing";
    case RegRefusal::hostCap: return "host_cap";
    case RegRefusal::count_: break;
  }
  return "other";
}

RelayStats Relay::stats() const {
  RelayStats st;
  {
    // mu is held for the tables. The counters below are atomics read one by one, so the figures
    // may be a moment apart.
    std::lock_guard g(impl_->mu);
    st.hosts = impl_->hosts.size();
    st.reservedIDs = impl_->reservations.size();
    st.reservationsRefused = impl_->reservations.refused();
    for (const auto& [id, s] : impl_->hosts) {
      if (s->pending) ++st.waiting;
      if (s->view) ++st.viewing;
    }
  }
  st.framesForwarded = impl_->framesForwarded.load(std::memory_order_relaxed);
  st.bytesForwarded = impl_->bytesForwarded.load(std::memory_order_relaxed);
  st.guardDrops = impl_->guardDrops.load(std::memory_order_relaxed);
  for (int i = 0; i < static_cast<int>(Refusal::count_); ++i) {
    st.refused[i] = impl_->refusedBy[i].load(std::memory_order_relaxed);
  }
  for (int i = 0; i < static_cast<int>(RegRefusal::count_); ++i) {
    st.regRefused[i] = impl_->regRefusedBy[i].load(std::memory_order_relaxed);
  }
  st.memoryUsed = impl_->budget->used();
  st.memoryLimit = impl_->budget->settings().limit;
  st.readsWaiting = impl_->budget->waiting();
  return st;
}

std::string Relay::Addr() const { return impl_->addr; }
std::size_t Relay::activeTasks() const { return impl_->tasks.load(std::memory_order_relaxed); }
unsigned short Relay::port() const { return impl_->port; }

error_code Relay::Close() {
  // Concurrent callers wait in call_once until the first has finished, so closeResult is written
  // before anyone reads it. The destructor comes through here too, and closes nothing again after
  // an earlier Close.
  std::call_once(rt_->closeOnce, [this] { rt_->closeResult = impl_->Close(); });
  return rt_->closeResult;
}

std::unique_ptr<Relay> newRelay(const tcp::endpoint& at, std::string& err, RelayOptions options) {
  auto rt = std::make_unique<Relay::Runtime>();
  auto lnStrand = asio::make_strand(asio::any_io_executor(rt->ioc.get_executor()));
  proto::ListenError failed;
  auto acceptor = proto::openListener(lnStrand, at, failed);
  if (!acceptor) {
    err = failed.textWithStep();
    return nullptr;
  }

  auto impl = std::make_shared<Relay::Impl>(rt->ioc, std::move(*acceptor), lnStrand, options);
  error_code ec;
  // Asked of the socket, since `at` may name port 0 and the system then picks the port. Stored
  // before any thread runs, so port() and Addr() need no lock.
  const auto local = impl->ln.local_endpoint(ec);
  impl->port = local.port();
  impl->addr = local.address().to_string() + ":" + std::to_string(local.port());

  std::unique_ptr<Relay> relay(new Relay(impl));
  // The destructor uses rt_ whenever impl_ is set, so both are in place before anything below can
  // throw.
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
