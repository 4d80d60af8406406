// The first message of a connection, host registration, viewer admission
// and approval, and the removal of viewers and hosts.
#include "relay/relay_impl.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include "proto/messages.hpp"
#include "proto/rules.hpp"
#include "proto/wire.hpp"
#include "relay/proxy_header.hpp"

namespace morvek::relay {

namespace asio = boost::asio;
using boost::system::error_code;
using proto::Conn;
using proto::Payload;
using proto::tcp;
using proto::wire;

// A connection's task. The handshake runs in its own coroutine so that its
// frame is gone before the long read loop starts: an idle host then keeps
// only the read loop's small frame alive.
asio::awaitable<void> Relay::Impl::handle(std::shared_ptr<Conn> c) {
  std::shared_ptr<link> L = co_await admit(std::move(c));
  if (!L) co_return;
  // The link's reader runs as a task of its own and this one ends, so an
  // idle connection holds the frames of its reader alone.
  const auto ex = L->c->executor();
  if (L->isHost) {
    spawn(ex, readHost(std::move(L)));
  } else {
    spawn(ex, readViewer(std::move(L)));
  }
}

namespace {

constexpr const char* kTooManyTries = "Terlalu banyak percobaan. Coba lagi nanti.";
constexpr const char* kTooManyHosts = "Terlalu banyak komputer dari alamat ini. Coba lagi nanti.";

std::uint32_t addressOf(tcp::socket& s) {
  error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec || !ep.address().is_v4()) return 0;
  return ep.address().to_v4().to_uint();
}

// A valid ID's nine digits as a number.
std::uint32_t idKey(const std::string& id) {
  std::uint32_t key = 0;
  for (char ch : id) key = key * 10 + static_cast<std::uint32_t>(ch - '0');
  return key;
}

const char* refusalText(Refusal r) {
  switch (r) {
    case Refusal::password:
      return "Password salah";
    case Refusal::offline:
      return "Komputer dengan ID itu tidak online";
    case Refusal::busy:
      return "Komputer ini sedang dikontrol orang lain";
    case Refusal::pending:
      return "Sudah ada permintaan yang menunggu jawaban";
    default:
      return "ID atau password tidak valid";
  }
}

}  // namespace

// The first message: registers a host or admits a viewer and returns its
// link, or answers and closes the connection and returns null.
asio::awaitable<std::shared_ptr<link>> Relay::Impl::admit(std::shared_ptr<Conn> c) {
  proto::setupTCP(c->socket());
  c->setDeadline(options.handshakeDeadline);
  const std::uint32_t peer =
      options.peerAddress ? options.peerAddress(addressOf(c->socket())) : addressOf(c->socket());
  std::uint32_t addr = peer;
  {
    std::lock_guard g(mu);
    if (closed) {
      c->close();
      co_return nullptr;
    }
    greeting.insert(c);
  }
  // The balancer's connections count for nobody until the header names
  // whom they carry.
  std::optional<std::uint32_t> named = addr;
  if (std::ranges::find(options.proxyFrom, peer) != options.proxyFrom.end()) {
    named = co_await proxiedAddress(c, peer);
  }
  {
    std::lock_guard g(mu);
    const bool admitted = named && !closed && guard.enterGreeting(*named);
    if (!admitted) {
      greeting.erase(c);
      if (!named) count(Refusal::malformed);
      else if (!closed) guardDrops.fetch_add(1, std::memory_order_relaxed);
      c->close();
      co_return nullptr;
    }
    addr = *named;
  }
  c->chargeTo(accountsFor(addr));
  proto::Message m;
  // A first message longer than a few KiB, or of another kind, ends here at
  // its header: nothing of it is read or stored.
  const error_code ec = co_await c->read(m, kFirstLimits, *budget);
  bool relayClosed;
  {
    std::lock_guard g(mu);
    greeting.erase(c);
    guard.leaveGreeting(addr);
    relayClosed = closed;
  }
  if (ec || relayClosed) {
    if (ec && !relayClosed) count(Refusal::malformed);
    c->close();
    co_return nullptr;
  }
  std::optional<proto::Record> r;
  if (m.kind == proto::kKindJSON) r = proto::decodeMessage(m.payload);
  m = {};
  if (!r) {
    count(Refusal::malformed);
    c->close();
    co_return nullptr;
  }
  switch (r->type) {
    case proto::MsgType::reg:
      co_return co_await registerHost(c, addr, std::move(r->w));
    case proto::MsgType::conn:
      co_return co_await joinViewer(c, addr, std::move(r->w));
    default:
      break;
  }
  co_await refuse(c, addr, Refusal::unknown, "Permintaan tidak dikenal");
  co_return nullptr;
}

proto::ByteBudget::Accounts Relay::Impl::accountsFor(std::uint32_t addr) {
  std::shared_ptr<proto::ByteBudget::Account> shared;
  bool limited;
  {
    std::lock_guard g(mu);
    limited = guard.limited(addr);
  }
  // Loopback exempt from the per-address rules plays many clients.
  if (!limited) return {budget->account(perConnection), nullptr};
  {
    std::lock_guard g(accountsMu);
    auto& slot = addressAccounts[addr];
    shared = slot.lock();
    if (!shared) {
      shared = budget->account(perAddress);
      slot = shared;
    }
    // Accounts of addresses that have gone are swept once the table has
    // doubled since the last sweep.
    if (addressAccounts.size() >= accountsPruneAt) {
      std::erase_if(addressAccounts, [](const auto& kv) { return kv.second.expired(); });
      accountsPruneAt = std::max<std::size_t>(1024, 2 * addressAccounts.size());
    }
  }
  return {budget->account(perConnection), std::move(shared)};
}

asio::awaitable<std::optional<std::uint32_t>> Relay::Impl::proxiedAddress(std::shared_ptr<Conn> c,
                                                                         std::uint32_t peer) {
  const auto token = asio::as_tuple(asio::use_awaitable);
  std::array<std::uint8_t, kProxyFixedSize> fixed{};
  if (auto [ec, n] = co_await asio::async_read(c->socket(), asio::buffer(fixed), token); ec) co_return std::nullopt;
  const auto size = proxyRestSize(fixed);
  if (!size) co_return std::nullopt;
  std::array<std::uint8_t, kProxyMaxRest> rest{};
  if (auto [ec, n] = co_await asio::async_read(c->socket(), asio::buffer(rest.data(), *size), token); ec) {
    co_return std::nullopt;
  }
  co_return proxyClient(fixed, std::span(rest.data(), *size), peer);
}

// Handshake writes go out directly: nothing else writes on the connection yet.
asio::awaitable<void> Relay::Impl::refuse(std::shared_ptr<Conn> c, std::string msg) {
  const std::string text = proto::mustJSON(records::err(std::move(msg)));
  co_await proto::writeMsg(c->socket(), proto::kKindJSON, proto::bytes(text));
  c->close();
}

asio::awaitable<void> Relay::Impl::refuse(std::shared_ptr<Conn> c, std::uint32_t addr, Refusal why,
                                          std::string msg) {
  count(why);
  {
    std::lock_guard g(mu);
    guard.refused(addr);
  }
  co_await refuse(std::move(c), std::move(msg));
}

asio::awaitable<void> Relay::Impl::refuseGuessing(std::shared_ptr<Conn> c) {
  guardDrops.fetch_add(1, std::memory_order_relaxed);
  co_await refuse(std::move(c), kTooManyTries);
}

// An ID belongs to the host that holds it, or held it until lately (a
// reservation). A host that proved a key ("key" in its "reg") owns its ID by
// that key: only a "reg" with the same key takes it, whatever the password
// and the address, and the password it brings replaces the old one. A host
// without a key (a program of another make) owns its ID by its password, as
// such programs expect; its own password may then also bind a key to it.
//
// A password is short and is budgeted as a guess: the budgets are checked
// before it is compared, and while either is spent every password gets the
// same answer. Within them a wrong password is answered "id-taken" (so a
// host that drew an ID someone else owns picks another one) and spends the
// ID's budget. A key cannot be guessed: a wrong one is refused the same way
// and spends only the address's budget, so nobody can lock a host with a
// key out of its own ID. The rightful "reg" replaces the old link of a host
// that comes back before its old connection was seen to end.
asio::awaitable<std::shared_ptr<link>> Relay::Impl::registerHost(std::shared_ptr<Conn> c,
                                                                 std::uint32_t addr, wire req) {
  const std::string id = proto::normalizeID(req.ID);
  const bool hasKey = !req.Key.empty();
  if (!proto::validID(id) || !proto::validPw(req.Pw) || (hasKey && !proto::validHostKey(req.Key))) {
    count(RegRefusal::invalid);
    co_await refuse(c, addr, Refusal::invalid, "ID atau password tidak valid");
    co_return nullptr;
  }
  std::string name = proto::cleanName(req.Name);
  const PasswordTag tag = tagger.tag(id, req.Pw);
  const PasswordTag keyTag = hasKey ? keyTagger.tag(id, req.Key) : PasswordTag{};
  const wire ok = records::okHost();

  std::shared_ptr<link> H, oldHost, oldPending;
  Conn::Ticket okSent;
  std::optional<RegRefusal> refusal;
  {
    std::lock_guard g(mu);
    if (closed) {
      c->close();
      co_return nullptr;
    }
    auto it = hosts.find(id);
    std::shared_ptr<session> s = it != hosts.end() ? it->second : nullptr;
    std::optional<Reservations::Owner> owner;
    if (s) owner = s->owner();
    else if (const auto* r = reservations.find(idKey(id), now())) owner = *r;
    // The owner's key is let in even while others at its address spend the
    // address's budget.
    const bool ownKey = owner && owner->keyed && hasKey && PasswordTagger::same(owner->tag, keyTag);
    if (owner && !ownKey) {
      const RegRefusal taken = s ? RegRefusal::registered : RegRefusal::reserved;
      if (guard.addressBlocked(addr)) {
        refusal = RegRefusal::guessing;
      } else if (owner->keyed) {
        refusal = taken;
      } else if (!guard.mayGuess(id, owner->tag)) {
        refusal = RegRefusal::guessing;
      } else if (!PasswordTagger::same(owner->tag, tag)) {
        guard.wrongGuess(id, owner->tag);
        refusal = taken;
      }
    }
    // A host coming back from its address takes its own place there.
    if (!refusal && !(s && s->hostAddr == addr) && !guard.mayAddHost(addr)) refusal = RegRefusal::hostCap;
    if (!refusal) {
      if (!s) {
        s = std::make_shared<session>(id);
        hosts.emplace(id, s);
        reservations.release(idKey(id));
      }
      oldHost = s->host;
      if (oldHost) guard.hostLeft(s->hostAddr);
      guard.hostAdded(addr);
      s->hostAddr = addr;
      // The old viewer's pump ends when its own reader sees the closed
      // connection and drops it.
      if (auto oldView = std::exchange(s->view, nullptr)) oldView->post(records::bye(), true);
      oldPending = std::exchange(s->pending, nullptr);
      if (oldPending) oldPending->post(records::err("Komputer client offline"), true);
      s->pw = req.Pw;
      s->pwTag = tag;
      // A keyed owner let in only its own key: the key stays bound.
      if (hasKey) {
        s->keyed = true;
        s->keyTag = keyTag;
      }
      s->name = std::move(name);
      H = std::make_shared<link>(c, s, true, std::string());
      s->host = H;
      okSent = H->post(ok);
    }
  }
  if (refusal) {
    count(*refusal);
    switch (*refusal) {
      case RegRefusal::guessing:
        co_await refuseGuessing(c);
        break;
      case RegRefusal::hostCap:
        // Not a guess nor a scan: the address's budget of refusals is kept
        // for those, and a host retrying here every 2 s would spend it.
        co_await refuse(c, kTooManyHosts);
        break;
      default:
        co_await refuse(c, addr, Refusal::idTaken, std::string(proto::kErrIDTaken));
        break;
    }
    co_return nullptr;
  }
  // Still on this connection's strand with no wait since the decision: the
  // handshake deadline cannot have closed the connection in between.
  c->clearDeadline();
  if (oldPending) oldPending->endApproval();
  if (oldHost && oldHost->c != c) oldHost->c->close();

  if (co_await c->result(okSent)) {
    hostGone(H);
    co_return nullptr;
  }
  step(RelayStep::hostRegistered);
  co_return H;
}

asio::awaitable<std::shared_ptr<link>> Relay::Impl::joinViewer(std::shared_ptr<Conn> c,
                                                               std::uint32_t addr, wire req) {
  bool blocked;
  {
    std::lock_guard g(mu);
    blocked = guard.addressBlocked(addr);
  }
  if (blocked) {
    co_await refuseGuessing(c);
    co_return nullptr;
  }
  const std::string id = proto::normalizeID(req.ID);
  if (!proto::validID(id)) {
    co_await refuse(c, addr, Refusal::invalid, "ID atau password tidak valid");
    co_return nullptr;
  }
  if (!proto::validPw(req.Pw)) {
    co_await refuse(c, addr, Refusal::password, "Password salah");
    co_return nullptr;
  }
  std::string name = proto::cleanName(req.Name);
  // The limit counts from admission; armed here, on this connection's strand.
  auto limit = std::make_unique<asio::steady_timer>(c->executor(), options.approvalLimit);

  std::shared_ptr<session> s;
  std::shared_ptr<link> V, H;
  Conn::Ticket waitSent, askSent;
  std::optional<Refusal> refusal;
  bool guessing = false;
  {
    std::lock_guard g(mu);
    if (closed) {
      c->close();
      co_return nullptr;
    }
    auto it = hosts.find(id);
    if (it == hosts.end() || !it->second->host) {
      refusal = Refusal::offline;
    } else if (s = it->second; !guard.mayGuess(id, s->pwTag)) {
      // Refused before the password is compared: a guess now tells nothing.
      guessing = true;
    } else if (!proto::pwMatch(s->pw, req.Pw)) {
      guard.wrongGuess(id, s->pwTag);
      refusal = Refusal::password;
    } else if (s->view) {
      refusal = Refusal::busy;
    } else if (s->pending) {
      refusal = Refusal::pending;
    } else {
      V = std::make_shared<link>(c, s, false, name);
      V->approval = std::move(limit);
      s->pending = V;
      H = s->host;
      waitSent = V->post(records::wait());
      askSent = H->post(records::ask(name));
    }
  }
  if (guessing) {
    co_await refuseGuessing(c);
    co_return nullptr;
  }
  if (refusal) {
    co_await refuse(c, addr, *refusal, refusalText(*refusal));
    co_return nullptr;
  }

  c->clearDeadline();
  spawn(c->executor(), approvalTimeout(s, V));
  error_code failed = co_await c->result(waitSent);
  if (!failed) failed = co_await H->c->result(askSent);
  if (failed) {
    dropViewer(s, V);
    co_return nullptr;
  }
  co_return V;
}

// Ends when the limit runs out or, sooner, when the request is decided
// (endApproval); only a request still waiting at that point runs out.
asio::awaitable<void> Relay::Impl::approvalTimeout(std::shared_ptr<session> s, std::shared_ptr<link> V) {
  co_await V->approval->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard g(mu);
  if (s->pending != V) co_return;
  s->pending = nullptr;
  V->post(records::err("Client tidak menjawab"), true);
  if (s->host) s->host->post(records::clear());
}

asio::awaitable<void> Relay::Impl::readViewer(std::shared_ptr<link> V) {
  for (;;) {
    proto::Message m;
    if (co_await V->c->read(m, viewerLimits, *budget)) {
      dropViewer(V->s, V);
      co_return;
    }
    if (m.kind == proto::kKindJSON && !co_await viewerRecord(V, m)) co_return;
  }
}

// One kind-1 message from a viewer; false when the viewer's task must end.
// Kept apart from the read loop so its locals live only while it runs.
asio::awaitable<bool> Relay::Impl::viewerRecord(std::shared_ptr<link> V, proto::Message& m) {
  const auto r = proto::decodeMessage(m.payload);
  if (!r) co_return true;
  switch (r->type) {
    case proto::MsgType::ping:
      co_await V->sendWire(records::pong());
      break;
    case proto::MsgType::input: {
      // Passed on byte for byte, queued in order with the decisions that the
      // host hears about (an input never follows the "bye" of its viewer).
      // Still counted in the memory budget until the host has been sent it.
      auto input = proto::share(std::move(m));
      std::shared_ptr<link> H;
      Conn::Ticket sent;
      {
        std::lock_guard g(mu);
        auto it = hosts.find(V->s->id);
        if (it != hosts.end() && it->second == V->s && V->s->view == V && V->s->host) {
          H = V->s->host;
          sent = H->c->post(proto::kKindJSON, std::move(input));
        }
      }
      // A failed send has closed the host's connection; its reader removes
      // the host and this viewer with it.
      if (H && co_await H->c->result(sent)) co_return false;
      break;
    }
    case proto::MsgType::bye:
      dropViewer(V->s, V);
      co_return false;
    default:  // nothing else is a viewer's to send; ignored
      break;
  }
  co_return true;
}

void Relay::Impl::dropViewer(const std::shared_ptr<session>& s, const std::shared_ptr<link>& V) {
  bool wasWaiting = false;
  {
    std::lock_guard g(mu);
    if (s->pending == V) {
      s->pending = nullptr;
      wasWaiting = true;
      if (s->host) s->host->post(records::clear());
    } else if (s->view == V) {
      s->view = nullptr;
      if (s->host) s->host->post(records::bye());
    }
  }
  if (wasWaiting) V->endApproval();
  V->stopPump();
  V->c->close();
  step(RelayStep::viewerDropped);
}

void Relay::Impl::hostGone(const std::shared_ptr<link>& H) {
  std::shared_ptr<link> view, pending;
  {
    std::lock_guard g(mu);
    if (isCurrentHost(*H)) {
      view = std::exchange(H->s->view, nullptr);
      pending = std::exchange(H->s->pending, nullptr);
      H->s->host = nullptr;
      hosts.erase(H->s->id);
      guard.hostLeft(H->s->hostAddr);
      reservations.reserve(idKey(H->s->id), H->s->owner(), H->s->hostAddr, guard.limited(H->s->hostAddr), now());
      if (pending) pending->post(records::err("Komputer client offline"), true);
      if (view) view->post(records::bye(), true);
    }
  }
  if (pending) pending->endApproval();
  if (view) view->stopPump();
  H->c->close();
}

}  // namespace morvek::relay
