// The relay's shared state and the coroutines that serve its connections.
// Internal to src/relay; its definitions are split by role: relay.cpp (the
// listener and the relay's lifecycle), admission.cpp (the first message, host
// registration and viewer admission), host_stream.cpp (the host's read loop
// and the viewers' frame pumps).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/byte_budget.hpp"
#include "proto/framing.hpp"
#include "proto/messages.hpp"
#include "relay/guard.hpp"
#include "relay/password_tag.hpp"
#include "relay/relay.hpp"
#include "relay/reservations.hpp"
#include "relay/session.hpp"

namespace morvek::relay {

namespace asio = boost::asio;
using boost::system::error_code;
using proto::Conn;
using proto::Payload;
using proto::tcp;
using proto::wire;
namespace records = proto::records;

struct Relay::Impl : std::enable_shared_from_this<Relay::Impl> {
  Impl(asio::io_context& io, tcp::acceptor acceptor, asio::strand<asio::any_io_executor> lnStrand,
       RelayOptions opts)
      : ioc(io),
        lnStrand(std::move(lnStrand)),
        ln(std::move(acceptor)),
        options(opts),
        budget(proto::ByteBudget::create({opts.memoryBudget, opts.memoryReserve, kSmallPart})),
        perConnection(std::max(opts.memoryPerConnection ? opts.memoryPerConnection : opts.memoryBudget / 16,
                               std::size_t{proto::kMaxPayload} + kMaxRecord)),
        perAddress(std::max(opts.memoryPerAddress ? opts.memoryPerAddress : opts.memoryBudget / 16,
                            perConnection)),
        guard(opts.guard, opts.clock),
        reservations(opts.reservations) {}

  // Messages up to this size may use the whole memory budget.
  static constexpr std::size_t kSmallPart = std::size_t{1} << 20;
  // Every message but a host's frame is a small record in every real
  // exchange. A first message ("reg" or "conn": an ID, a password, a name
  // and a key) is a few hundred bytes.
  static constexpr std::uint32_t kMaxRecord = 64 * 1024;
  static constexpr std::uint32_t kMaxFirst = 4 * 1024;
  static constexpr proto::ReadLimits kFirstLimits{kMaxFirst, 0, 0, true};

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
  // What a host's and a viewer's connection may send once admitted.
  const proto::ReadLimits hostLimits{kMaxRecord, proto::kMaxPayload, kMaxRecord, false, options.restDeadline};
  const proto::ReadLimits viewerLimits{kMaxRecord, kMaxRecord, kMaxRecord, false, options.restDeadline};
  std::atomic<std::size_t> tasks{0};
  const std::shared_ptr<proto::ByteBudget> budget;

  // Figures (RelayStats): counted without mu.
  std::atomic<std::uint64_t> framesForwarded{0}, bytesForwarded{0}, guardDrops{0};
  std::atomic<std::uint64_t> refusedBy[static_cast<int>(Refusal::count_)] = {};
  std::atomic<std::uint64_t> regRefusedBy[static_cast<int>(RegRefusal::count_)] = {};
  void count(Refusal r) { refusedBy[static_cast<int>(r)].fetch_add(1, std::memory_order_relaxed); }
  void count(RegRefusal r) { regRefusedBy[static_cast<int>(r)].fetch_add(1, std::memory_order_relaxed); }

  // The shares of the memory budget, and the client addresses' accounts
  // (each lives while a connection or a payload of its address does).
  const std::size_t perConnection, perAddress;
  std::mutex accountsMu;
  std::unordered_map<std::uint32_t, std::weak_ptr<proto::ByteBudget::Account>> addressAccounts;
  std::size_t accountsPruneAt = 1024;
  // The accounts a connection from `addr` reads into.
  proto::ByteBudget::Accounts accountsFor(std::uint32_t addr);

  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<session>> hosts;
  // Connections still waiting for their first message, so Close can drop
  // them too; and whether Close has run, so nothing registers after it.
  std::unordered_set<std::shared_ptr<Conn>> greeting;
  bool closed = false;
  Guard guard;  // guarded by mu
  // IDs whose hosts left, kept for their passwords; guarded by mu.
  Reservations reservations;
  const PasswordTagger tagger;
  // Tags host keys, with a key of its own.
  const PasswordTagger keyTagger;

  std::chrono::steady_clock::time_point now() const {
    return options.clock ? options.clock() : std::chrono::steady_clock::now();
  }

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

  // Listener and lifecycle (relay.cpp).
  asio::awaitable<void> serve();
  error_code closeListener();
  error_code Close();

  // First message, registration and viewer admission (admission.cpp).
  asio::awaitable<void> handle(std::shared_ptr<Conn> c);
  asio::awaitable<std::shared_ptr<link>> admit(std::shared_ptr<Conn> c);
  // The client's address from the PROXY header that starts `c`, a
  // connection from the balancer at `peer`; nothing when it is malformed.
  asio::awaitable<std::optional<std::uint32_t>> proxiedAddress(std::shared_ptr<Conn> c, std::uint32_t peer);
  static asio::awaitable<void> refuse(std::shared_ptr<Conn> c, std::string msg);
  // A refusal counted under its reason and against the caller's address.
  asio::awaitable<void> refuse(std::shared_ptr<Conn> c, std::uint32_t addr, Refusal why,
                               std::string msg);
  asio::awaitable<void> refuseGuessing(std::shared_ptr<Conn> c);
  asio::awaitable<std::shared_ptr<link>> registerHost(std::shared_ptr<Conn> c, std::uint32_t addr,
                                                      wire req);
  asio::awaitable<std::shared_ptr<link>> joinViewer(std::shared_ptr<Conn> c, std::uint32_t addr,
                                                    wire req);
  asio::awaitable<void> approvalTimeout(std::shared_ptr<session> s, std::shared_ptr<link> V);
  asio::awaitable<void> readViewer(std::shared_ptr<link> V);
  asio::awaitable<bool> viewerRecord(std::shared_ptr<link> V, proto::Message& m);
  // Removal of a viewer or a host: decided under mu, the messages queued in
  // the same hold; neither waits for anything.
  void dropViewer(const std::shared_ptr<session>& s, const std::shared_ptr<link>& V);
  void hostGone(const std::shared_ptr<link>& H);

  // Host stream and frame pump (host_stream.cpp).
  asio::awaitable<void> readHost(std::shared_ptr<link> H);
  asio::awaitable<bool> hostRecord(std::shared_ptr<link> H, const proto::Message& m);
  asio::awaitable<void> pumpFrames(std::shared_ptr<link> V);
};

}  // namespace morvek::relay
