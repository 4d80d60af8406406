// The defence against password guessing and scanning, over real sockets,
// on a clock the test moves forward.
#include <atomic>
#include <thread>

#include "proto/rules.hpp"
#include "relay/proxy_header.hpp"
#include "relay/reservations.hpp"
#include "relay_fixture.hpp"

namespace morvek::relay {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTooMany = "Terlalu banyak percobaan. Coba lagi nanti.";
constexpr const char* kTooManyHosts = "Terlalu banyak komputer dari alamat ini. Coba lagi nanti.";
constexpr const char* kOffline = "Komputer dengan ID itu tidak online";

// A PROXY protocol v2 header: command PROXY (or LOCAL), TCP over IPv4 from
// `client`, then `extra` bytes of extensions.
std::string proxyHeader(std::uint32_t client, bool local = false, std::size_t extra = 0) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += static_cast<char>(local ? 0x20 : 0x21);
  h += static_cast<char>(0x11);
  const std::size_t rest = 12 + extra;
  h += static_cast<char>(rest >> 8);
  h += static_cast<char>(rest & 0xFF);
  for (int shift : {24, 16, 8, 0}) h += static_cast<char>(client >> shift);
  h += std::string("\x7F\x00\x00\x01\x30\x39\x22\x34", 8);  // to 127.0.0.1, ports
  h += std::string(extra, '\x04');
  return h;
}

class GuardLifecycle : public RelayTest {
 protected:
  void SetUp() override {
    RelayOptions o;  // loopback callers are limited like any other
    o.guard.refusalsPerAddress = 1000;
    o.clock = [this] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(skipped_.load()); };
    options_ = o;
    restartWith(o);
  }
  void skip(std::chrono::milliseconds d) { skipped_ += d.count(); }
  void restart(const std::function<void(RelayOptions&)>& change) {
    change(options_);
    restartWith(options_);
  }

  // The answer to one first message: `kept` (the peer is then kept in
  // `into`), or the text of the "err". `prefix` goes before it (a PROXY
  // header).
  std::string answer(const proto::wire& w, const std::string& prefix, const char* kept,
                     std::vector<std::unique_ptr<test::Peer>>& into) {
    auto p = peer();
    if (!prefix.empty()) {
      EXPECT_FALSE(p->sendRaw(prefix));
    }
    EXPECT_FALSE(p->sendWire(w));
    const auto got = p->readWire();
    if (got.T == kept) {
      into.push_back(std::move(p));
      return kept;
    }
    EXPECT_EQ(got.T, "err");
    EXPECT_TRUE(p->closedWithin(2s)) << "an err is the last message";
    return got.Msg;
  }
  // "wait" (the viewer kept in `waiting_`) or the err's text.
  std::string tryConn(const std::string& id, const std::string& pw, const std::string& prefix = {}) {
    return answer(conn(id, pw), prefix, "wait", waiting_);
  }
  // "ok" (the host kept in `hosts_`) or the err's text.
  std::string tryReg(const std::string& id, const std::string& pw, const std::string& prefix = {}) {
    return answer(reg(id, pw), prefix, "ok", hosts_);
  }

  std::uint64_t regRefused(RegRefusal r) const { return relay_->stats().regRefused[static_cast<int>(r)]; }

  // Waits until the relay has seen a closed host's connection end.
  void awaitHosts(std::size_t n) {
    for (int tries = 0; tries < 200 && relay_->stats().hosts != n; ++tries) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(relay_->stats().hosts, n);
  }

  std::atomic<long long> skipped_{0};
  RelayOptions options_;
  std::vector<std::unique_ptr<test::Peer>> waiting_;
  std::vector<std::unique_ptr<test::Peer>> hosts_;
};

TEST_F(GuardLifecycle, WrongPasswordsSpendTheBudgetWhichRefillsSlowly) {
  auto host = peer();
  const std::string id = freshID();
  ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tryConn(id, "tebakan" + std::to_string(i)), "Password salah");
  // Spent: even the right password is not compared now.
  EXPECT_EQ(tryConn(id, "rahasia"), kTooMany);
  EXPECT_EQ(tryConn(id, "salah-lagi"), kTooMany);
  skip(119s);
  EXPECT_EQ(tryConn(id, "rahasia"), kTooMany);
  // One more try every 2 minutes.
  skip(1s);
  EXPECT_EQ(tryConn(id, "tebakan-6"), "Password salah");
  EXPECT_EQ(tryConn(id, "rahasia"), kTooMany);
  skip(120s);
  EXPECT_EQ(tryConn(id, "rahasia"), "wait");
  EXPECT_EQ(host->readWire().T, "ask");
  const auto st = relay_->stats();
  EXPECT_EQ(st.guardDrops, 4u);
  EXPECT_EQ(st.refused[static_cast<int>(Refusal::password)], 6u);
}

// "reg" for a registered ID compares the password too: it spends the same
// budget as "conn", and once that is spent the answer no longer depends on
// the password, so a guesser learns nothing and cannot take the ID over.
TEST_F(GuardLifecycle, WrongRegPasswordsSpendTheIDsBudget) {
  auto host = peer();
  const std::string id = freshID();
  ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tryReg(id, "tebakan" + std::to_string(i)), "id-taken");
  // Within the budget the host's own reconnection replaces its old link.
  EXPECT_EQ(tryReg(id, "rahasia"), "ok");
  EXPECT_TRUE(host->closedWithin(2s)) << "the old link is replaced";
  EXPECT_EQ(tryConn(id, "tebakan-3"), "Password salah");
  EXPECT_EQ(tryReg(id, "tebakan-4"), "id-taken");
  // Spent, by "reg" and "conn" alike: every answer is the same.
  for (const char* pw : {"rahasia", "salah-lagi"}) {
    EXPECT_EQ(tryReg(id, pw), kTooMany) << pw;
    EXPECT_EQ(tryConn(id, pw), kTooMany) << pw;
  }
  // The registered host was never disturbed.
  ASSERT_EQ(hosts_.size(), 1u);
  ASSERT_FALSE(hosts_[0]->sendType("ping"));
  EXPECT_EQ(hosts_[0]->readWire().T, "pong");
  skip(120s);
  EXPECT_EQ(tryReg(id, "tebakan-5"), "id-taken");
  EXPECT_EQ(tryReg(id, "rahasia"), kTooMany);
  skip(120s);
  EXPECT_EQ(tryReg(id, "rahasia"), "ok");
}

// When its host goes, an ID stays reserved for its password for a while:
// another password cannot take it, the owner's can.
TEST_F(GuardLifecycle, LeftIDIsReservedForItsPassword) {
  const std::string id = freshID();
  {
    auto host = peer();
    ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));
  }
  awaitHosts(0);
  EXPECT_EQ(tryReg(id, "penyerobot"), "id-taken");
  EXPECT_EQ(tryConn(id, "rahasia"), "Komputer dengan ID itu tidak online");
  EXPECT_EQ(tryReg(id, "rahasia"), "ok");
  ASSERT_TRUE(askFor(*peer(), *hosts_.back(), id, "rahasia"));
  EXPECT_EQ(regRefused(RegRefusal::reserved), 1u);
  // Only for a while.
  hosts_.clear();
  awaitHosts(0);
  EXPECT_EQ(relay_->stats().reservedIDs, 1u);
  skip(options_.reservations.hold);
  EXPECT_EQ(tryReg(id, "penyerobot"), "ok");
  EXPECT_EQ(relay_->stats().reservedIDs, 0u);
}

TEST_F(GuardLifecycle, GuessesAtAReservedIDSpendItsBudget) {
  const std::string id = freshID();
  ASSERT_EQ(tryReg(id, "rahasia"), "ok");
  hosts_.clear();
  awaitHosts(0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tryReg(id, "tebakan" + std::to_string(i)), "id-taken");
  EXPECT_EQ(tryReg(id, "rahasia"), kTooMany);
  EXPECT_EQ(tryReg(id, "tebakan-5"), kTooMany);
  skip(120s);
  EXPECT_EQ(tryReg(id, "rahasia"), "ok");
  EXPECT_EQ(regRefused(RegRefusal::reserved), 5u);
  EXPECT_EQ(regRefused(RegRefusal::guessing), 2u);
}

TEST_F(GuardLifecycle, OneAddressMayHoldOnlySoManyHosts) {
  restart([](RelayOptions& o) {
    o.guard.hostsPerAddress = 2;
    o.guard.refusalsPerAddress = 1;
  });
  const std::string a = freshID(), b = freshID(), c = freshID();
  ASSERT_EQ(tryReg(a, "rahasia"), "ok");
  ASSERT_EQ(tryReg(b, "rahasia"), "ok");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(tryReg(c, "rahasia"), kTooManyHosts);
  EXPECT_EQ(regRefused(RegRefusal::hostCap), 2u);
  // A host that comes back takes its own place.
  EXPECT_EQ(tryReg(a, "rahasia"), "ok");
  EXPECT_TRUE(hosts_[0]->closedWithin(2s));
  // A host that goes frees one.
  hosts_[1]->close();
  awaitHosts(1);
  EXPECT_EQ(tryReg(c, "rahasia"), "ok");
  // Not a guess nor a scan: the address's one refusal is still there.
  EXPECT_EQ(tryConn(freshID(), "rahasia"), kOffline);
}

TEST_F(GuardLifecycle, LoopbackIsLimitedUnlessExempt) {
  for (bool exempt : {false, true}) {
    restart([exempt](RelayOptions& o) {
      o.guard.exemptLoopback = exempt;
      o.guard.refusalsPerAddress = 1;
      o.guard.hostsPerAddress = 1;
    });
    EXPECT_EQ(tryConn(freshID(), "rahasia"), kOffline);
    EXPECT_EQ(tryConn(freshID(), "rahasia"), exempt ? kOffline : kTooMany) << exempt;
    EXPECT_EQ(tryReg(freshID(), "rahasia"), "ok");
    EXPECT_EQ(tryReg(freshID(), "rahasia"), exempt ? "ok" : kTooManyHosts) << exempt;
    hosts_.clear();
  }
}

// Behind a balancer on loopback, each client is limited by the address its
// PROXY header names, not by the balancer's.
TEST_F(GuardLifecycle, ProxyHeaderNamesTheAddressTheLimitsCount) {
  restart([](RelayOptions& o) {
    o.proxyFrom = {0x7F000001};
    o.guard.refusalsPerAddress = 1;
    o.guard.hostsPerAddress = 1;
  });
  const std::uint32_t first = 0xC6336401, second = 0xC6336402;  // 198.51.100.1, .2
  EXPECT_EQ(tryConn(freshID(), "rahasia", proxyHeader(first, false, 7)), kOffline);
  EXPECT_EQ(tryConn(freshID(), "rahasia", proxyHeader(first)), kTooMany);
  EXPECT_EQ(tryConn(freshID(), "rahasia", proxyHeader(second)), kOffline);
  EXPECT_EQ(tryReg(freshID(), "rahasia", proxyHeader(first)), "ok");
  EXPECT_EQ(tryReg(freshID(), "rahasia", proxyHeader(first)), kTooManyHosts);
  EXPECT_EQ(tryReg(freshID(), "rahasia", proxyHeader(second)), "ok");
  // The balancer's own check (LOCAL) counts as the balancer: loopback.
  EXPECT_EQ(tryConn(freshID(), "rahasia", proxyHeader(first, true)), kOffline);
  EXPECT_EQ(tryConn(freshID(), "rahasia", proxyHeader(first, true)), kTooMany);
}

// Only the named balancers are believed. Another process on the balancer's
// own machine (here: another loopback address) that starts with a header,
// naming a fresh client each time to slip out of the per-address limits, is
// closed at once, like any first message that is no record.
TEST_F(GuardLifecycle, ProxyHeaderFromElsewhereOrMalformedCloses) {
  std::atomic<std::uint32_t> from{0x7F000002};  // the balancer, 127.0.0.2
  restart([&](RelayOptions& o) {
    o.proxyFrom = {0x0A000005, 0x7F000002};
    o.guard.hostsPerAddress = 1;
    o.peerAddress = [&](std::uint32_t) { return from.load(); };
  });
  const std::string good = proxyHeader(0xC6336401);
  std::string badVersion = good, udp = good, shortBlock = good;
  badVersion[12] = 0x11;
  udp[13] = 0x12;
  shortBlock[15] = 4;
  const struct {
    const char* what;
    std::uint32_t peer;
    std::string prefix;
  } cases[] = {
      {"a good header from a public address", 0xCB007107, good},
      {"a good header from another loopback address", 0x7F000001, good},
      {"no header", 0x7F000002, ""},
      {"version 1 text", 0x7F000002, "PROXY TCP4 198.51.100.1 127.0.0.1 5000 8756\r\n"},
      {"version 1 in a version 2 header", 0x7F000002, badVersion},
      {"UDP", 0x7F000002, udp},
      {"an address block too short for TCP over IPv4", 0x7F000002, shortBlock.substr(0, 16 + 4)},
      {"a rest longer than taken", 0x7F000002, proxyHeader(0xC6336401, false, kProxyMaxRest)},
  };
  for (const auto& c : cases) {
    from = c.peer;
    auto p = peer();
    if (!c.prefix.empty()) p->sendRaw(c.prefix);
    p->sendWire(reg(freshID(), "rahasia"));
    EXPECT_TRUE(p->closedWithin(2s)) << c.what << ": closed without an answer";
  }
  EXPECT_EQ(relay_->stats().hosts, 0u);
  // From the balancer, each header names a client of its own; without one,
  // a process elsewhere is only itself.
  from = 0x7F000002;
  EXPECT_EQ(tryReg(freshID(), "rahasia", good), "ok");
  EXPECT_EQ(tryReg(freshID(), "rahasia", proxyHeader(0xC6336402)), "ok");
  from = 0x7F000001;
  EXPECT_EQ(tryReg(freshID(), "rahasia"), "ok");
  EXPECT_EQ(tryReg(freshID(), "rahasia"), kTooManyHosts);
}

TEST_F(GuardLifecycle, RightPasswordWithinTheFreeTriesIsNeverHeldUp) {
  auto host = peer();
  const std::string id = freshID();
  ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tryConn(id, "keliru" + std::to_string(i)), "Password salah");
  EXPECT_EQ(tryConn(id, "rahasia"), "wait");
}

TEST_F(GuardLifecycle, OtherIDsAreNotTouchedBySpentBudget) {
  auto attacked = peer(), other = peer();
  const std::string a = freshID(), b = freshID();
  ASSERT_TRUE(test::registerHost(*attacked, a, "rahasia"));
  ASSERT_TRUE(test::registerHost(*other, b, "rahasia"));
  for (int i = 0; i < 6; ++i) tryConn(a, "tebakan" + std::to_string(i));
  EXPECT_EQ(tryConn(a, "rahasia"), kTooMany);
  EXPECT_EQ(tryConn(b, "rahasia"), "wait");
}

TEST_F(GuardLifecycle, NewPasswordStartsTheBudgetAfresh) {
  auto host = peer();
  const std::string id = freshID();
  ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));
  for (int i = 0; i < 5; ++i) tryConn(id, "tebakan" + std::to_string(i));
  ASSERT_EQ(tryConn(id, "rahasia"), kTooMany);
  proto::wire pw = proto::msgOf("pw");
  pw.Pw = "baru-1234";
  ASSERT_FALSE(host->sendWire(pw));
  ASSERT_FALSE(host->sendType("ping"));  // answered after the "pw" is applied
  ASSERT_EQ(host->readWire().T, "pong");
  EXPECT_EQ(tryConn(id, "baru-1234"), "wait");

  // The same for a host that comes back with a new password after leaving.
  for (int i = 0; i < 5; ++i) tryConn(freshID(), "x");
  host->close();
  waiting_.clear();
  auto again = peer();
  const std::string id2 = freshID();
  ASSERT_TRUE(test::registerHost(*again, id2, "pertama"));
  for (int i = 0; i < 5; ++i) tryConn(id2, "tebakan" + std::to_string(i));
  ASSERT_EQ(tryConn(id2, "pertama"), kTooMany);
  again->close();
  auto back = peer();
  // The old registration goes once its connection's end is seen, and its
  // reservation once its time is out.
  awaitHosts(0);
  skip(options_.reservations.hold);
  ASSERT_TRUE(test::registerHost(*back, id2, "kedua"));
  EXPECT_EQ(tryConn(id2, "kedua"), "wait");
}

TEST_F(GuardLifecycle, OneAddressMayHoldOnlySoManyGreetings) {
  restart([](RelayOptions& o) { o.guard.greetingsPerAddress = 3; });
  std::vector<std::unique_ptr<test::Peer>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(peer());
  auto extra = peer();
  EXPECT_TRUE(extra->closedWithin(2s)) << "closed without an answer";
  // A greeting that ends frees its place.
  silent.pop_back();
  std::unique_ptr<test::Peer> host;
  for (int tries = 0; tries < 100 && !host; ++tries) {
    auto p = peer();
    if (test::registerHost(*p, freshID(), "rahasia")) host = std::move(p);
    else std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(host) << "no place freed";
  EXPECT_GE(relay_->stats().guardDrops, 1u);
}

TEST_F(GuardLifecycle, RefusalsOfOneAddressAreRateLimited) {
  restart([](RelayOptions& o) { o.guard.refusalsPerAddress = 3; });
  auto host = peer();
  const std::string id = freshID();
  ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));
  // Scanning IDs: each miss is a refusal.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tryConn(freshID(), "rahasia"), "Komputer dengan ID itu tidak online");
  EXPECT_EQ(tryConn(freshID(), "rahasia"), kTooMany);
  // Even a request that would succeed, and "id-taken" that would tell an ID
  // is online, wait for the address's budget.
  EXPECT_EQ(tryConn(id, "rahasia"), kTooMany);
  // Whatever the password: a right one must not take the ID from here either.
  EXPECT_EQ(tryReg(id, "lain-lagi"), kTooMany);
  EXPECT_EQ(tryReg(id, "rahasia"), kTooMany);
  // A registration that is accepted is not a refusal and is never held up.
  auto fresh = peer();
  EXPECT_TRUE(test::registerHost(*fresh, freshID(), "rahasia"));
  skip(2s);
  EXPECT_EQ(tryConn(id, "rahasia"), "wait");
}

TEST(Guard, RecordsDoNotPileUp) {
  // A steady campaign over ever new IDs and addresses: records of the past
  // are dropped once their budgets are full again, so the tables stay near
  // what ten minutes of the campaign leave behind.
  std::chrono::steady_clock::time_point now{};
  Guard g({}, [&] { return now; });
  std::size_t most = 0;
  std::uint32_t n = 0;
  for (int minute = 0; minute < 100; ++minute) {
    for (int i = 0; i < 500; ++i, ++n) {
      g.wrongGuess(std::to_string(100000000 + n), PasswordTag{});
      g.refused(0x0A000000u + n);
    }
    most = std::max(most, g.records());
    now += 1min;
  }
  EXPECT_LT(most, 25'000u) << "of 100,000 records made";
}

// A full table refuses new reservations and keeps the old ones for their
// whole hold: nobody's leaving pushes out another host's ID.
TEST(Reservations, BoundedByRefusingNeverByEvicting) {
  ReservationSettings s;
  s.cap = 4;
  s.perAddress = 2;
  s.perSubnet = 3;
  Reservations r(s);
  const std::chrono::steady_clock::time_point t{};
  const Reservations::Owner owner{PasswordTag{1}, false};
  const std::uint32_t a = 0x0A000001, b = 0x0A000002, c = 0x0A000003, elsewhere = 0x0A000101;
  const struct {
    std::uint32_t id, addr;
    bool limited, made;
    const char* why;
  } steps[] = {
      {1, a, true, true, "the first"},
      {2, a, true, true, "the address's second"},
      {3, a, true, false, "over the address's share"},
      {4, b, true, true, "the network's third"},
      {5, c, true, false, "over the network's share"},
      {6, elsewhere, true, true, "another network: the table's fourth"},
      {7, 0x0B000001, false, false, "over the cap, even unlimited"},
  };
  for (const auto& st : steps) {
    EXPECT_EQ(r.reserve(st.id, owner, st.addr, st.limited, t), st.made) << st.why;
    EXPECT_EQ(r.find(st.id, t) != nullptr, st.made) << st.why;
  }
  for (std::uint32_t id : {1, 2, 4, 6}) EXPECT_NE(r.find(id, t), nullptr) << id << " kept";
  EXPECT_EQ(r.size(), 4u);
  EXPECT_EQ(r.refused(), 3u);
  // Taking an ID back frees its place in the table and in its shares.
  r.release(1);
  EXPECT_TRUE(r.reserve(5, owner, c, true, t));
  // What an ID is reserved for comes back as it was given.
  const Reservations::Owner keyed{PasswordTag{9}, true};
  r.release(2);
  ASSERT_TRUE(r.reserve(8, keyed, elsewhere, true, t));
  ASSERT_NE(r.find(8, t), nullptr);
  EXPECT_TRUE(r.find(8, t)->keyed);
  EXPECT_EQ(r.find(8, t)->tag, keyed.tag);
  // Run out after their hold.
  EXPECT_EQ(r.find(6, t + s.hold), nullptr);
  EXPECT_EQ(r.size(), 0u);
}

TEST(ProxyHeader, ClientAddress) {
  const auto fixedOf = [](const std::string& h) {
    return std::span<const std::uint8_t, kProxyFixedSize>(reinterpret_cast<const std::uint8_t*>(h.data()),
                                                          kProxyFixedSize);
  };
  const auto client = [&](const std::string& h, std::uint32_t peer) {
    return proxyClient(fixedOf(h), proto::bytes(h).subspan(kProxyFixedSize), peer);
  };
  const std::uint32_t peer = 0x7F000001;
  EXPECT_EQ(client(proxyHeader(0xC6336401), peer), 0xC6336401u);
  EXPECT_EQ(client(proxyHeader(0xC6336401, false, 20), peer), 0xC6336401u) << "extensions skipped";
  EXPECT_EQ(client(proxyHeader(0xC6336401, true), peer), peer) << "LOCAL";
  // IPv6: the IPv4 form when it has one; otherwise one key per /64, outside
  // every IPv4 range a client comes from.
  std::string v6 = proxyHeader(0);
  v6[13] = 0x21;
  v6[15] = 36;
  v6.resize(16 + 36);
  const auto v6With = [&](std::array<std::uint8_t, 16> a) {
    std::copy(a.begin(), a.end(), v6.begin() + 16);
    return client(v6, peer);
  };
  EXPECT_EQ(v6With({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 51, 100, 1}), 0xC6336401u);
  const auto a = v6With({0x20, 0x01, 0x0D, 0xB8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1});
  const auto b = v6With({0x20, 0x01, 0x0D, 0xB8, 0, 1, 0, 2, 0xAB, 0, 0, 0, 0, 0, 0, 9});
  const auto other = v6With({0x20, 0x01, 0x0D, 0xB8, 0, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1});
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *other);
  EXPECT_EQ(*a >> 28, 0xFu);
}

}  // namespace
}  // namespace morvek::relay
