// The defence against password guessing and scanning, over real sockets,
// on a clock the test moves forward.
#include <atomic>

#include "proto/rules.hpp"
#include "relay_fixture.hpp"

namespace morvek::relay {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTooMany = "Terlalu banyak percobaan. Coba lagi nanti.";

class GuardLifecycle : public RelayTest {
 protected:
  void SetUp() override {
    RelayOptions o;
    o.guard.limitLoopback = true;  // every test peer comes from 127.0.0.1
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

  // The answer to one "conn": "wait", or the text of the "err".
  std::string tryConn(const std::string& id, const std::string& pw) {
    auto v = peer();
    EXPECT_FALSE(v->sendWire(conn(id, pw)));
    const auto w = v->readWire();
    if (w.T == "wait") {
      waiting_.push_back(std::move(v));
      return "wait";
    }
    EXPECT_EQ(w.T, "err");
    EXPECT_TRUE(v->closedWithin(2s)) << "an err is the last message";
    return w.Msg;
  }

  std::atomic<long long> skipped_{0};
  RelayOptions options_;
  std::vector<std::unique_ptr<test::Peer>> waiting_;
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
  // The old registration goes once its connection's end is seen.
  for (int tries = 0; tries < 100; ++tries) {
    if (relay_->stats().hosts == 0) break;
    std::this_thread::sleep_for(10ms);
  }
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
  auto taker = peer();
  ASSERT_FALSE(taker->sendWire(reg(id, "lain-lagi")));
  EXPECT_EQ(taker->readWire().Msg, kTooMany);
  // A registration that is accepted is not a refusal and is never held up.
  auto fresh = peer();
  EXPECT_TRUE(test::registerHost(*fresh, freshID(), "rahasia"));
  skip(2s);
  EXPECT_EQ(tryConn(id, "rahasia"), "wait");
}

TEST_F(GuardLifecycle, LoopbackIsExemptFromAddressLimitsByDefault) {
  restart([](RelayOptions& o) {
    o.guard.limitLoopback = false;
    o.guard.refusalsPerAddress = 1;
    o.guard.greetingsPerAddress = 1;
  });
  auto silent = peer();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tryConn(freshID(), "rahasia"), "Komputer dengan ID itu tidak online");
}

TEST(Guard, RecordsDoNotPileUp) {
  // A steady campaign over ever new IDs and addresses: records of the past
  // are dropped once their budgets are full again, so the tables stay near
  // what ten minutes of the campaign leave behind.
  std::chrono::steady_clock::time_point now{};
  GuardSettings s;
  s.limitLoopback = true;
  Guard g(s, [&] { return now; });
  std::size_t most = 0;
  std::uint32_t n = 0;
  for (int minute = 0; minute < 100; ++minute) {
    for (int i = 0; i < 500; ++i, ++n) {
      g.wrongGuess(std::to_string(100000000 + n), "pw");
      g.refused(0x0A000000u + n);
    }
    most = std::max(most, g.records());
    now += 1min;
  }
  EXPECT_LT(most, 25'000u) << "of 100,000 records made";
}

}  // namespace
}  // namespace morvek::relay
