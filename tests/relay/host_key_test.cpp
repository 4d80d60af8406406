// Who may register an ID: a host that proves a key owns its ID by that key;
// a host that sends none (a program of another make) owns it by its
// password, and that password may bind a key to it.
#include <thread>

#include "proto/messages.hpp"
#include "relay_fixture.hpp"
#include "support/eventually.hpp"

namespace morvek::relay {
namespace {

using namespace std::chrono_literals;

const std::string kKey(64, 'a');
const std::string kOtherKey(64, 'b');

class HostKeyLifecycle : public RelayTest {
 protected:
  void SetUp() override {
    RelayOptions o;
    o.guard.refusalsPerAddress = 1000;
    restartWith(o);
  }

  // "ok" (the host kept in `hosts_`) or the err's text.
  std::string tryReg(const std::string& id, const std::string& pw, const std::string& key) {
    auto p = peer();
    EXPECT_FALSE(p->sendWire(proto::records::reg(id, pw, "Host", key)));
    const auto got = p->readWire();
    if (got.T == "ok") {
      hosts_.push_back(std::move(p));
      return "ok";
    }
    EXPECT_TRUE(p->closedWithin(2s));
    return got.T == "err" ? got.Msg : got.T;
  }

  void leave() {
    hosts_.clear();
    ASSERT_TRUE(test::eventually([&] { return relay_->stats().hosts == 0; }));
  }

  std::vector<std::unique_ptr<test::Peer>> hosts_;
};

// Each row: how the ID was registered, whether its host then left (the ID
// reserved), and the "reg" that follows.
TEST_F(HostKeyLifecycle, WhoTakesARegisteredOrReservedID) {
  const struct {
    const char* what;
    std::string ownerKey;
    bool left;
    std::string pw, key;
    const char* answer;
  } cases[] = {
      {"no key: its password, as ever", "", false, "rahasia", "", "ok"},
      {"no key: another password", "", false, "lainnya", "", "id-taken"},
      {"no key: its password with a key binds it", "", false, "rahasia", kKey, "ok"},
      {"no key: a key does not make up for the password", "", false, "lainnya", kKey, "id-taken"},
      {"key: its password without the key", kKey, false, "rahasia", "", "id-taken"},
      {"key: its password with another key", kKey, false, "rahasia", kOtherKey, "id-taken"},
      {"key: the key with a new password", kKey, false, "baru-9876", kKey, "ok"},
      {"left, key: its password without the key", kKey, true, "rahasia", "", "id-taken"},
      {"left, key: the key", kKey, true, "rahasia", kKey, "ok"},
      {"left, no key: its password with a key", "", true, "rahasia", kKey, "ok"},
      {"left, no key: another password with a key", "", true, "lainnya", kKey, "id-taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = freshID();
    ASSERT_EQ(tryReg(id, "rahasia", c.ownerKey), "ok");
    if (c.left) leave();
    EXPECT_EQ(tryReg(id, c.pw, c.key), c.answer);
    if (std::string(c.answer) == "ok" && !c.left) {
      EXPECT_TRUE(hosts_.front()->closedWithin(2s)) << "the old link is replaced";
    }
    leave();
  }
}

TEST_F(HostKeyLifecycle, ABoundKeyStaysAndViewersUseThePassword) {
  const std::string id = freshID();
  ASSERT_EQ(tryReg(id, "rahasia", ""), "ok");
  ASSERT_EQ(tryReg(id, "rahasia", kKey), "ok");  // bound by its own password
  hosts_.erase(hosts_.begin());
  // From now on the password alone is not enough, now or after leaving.
  EXPECT_EQ(tryReg(id, "rahasia", ""), "id-taken");
  auto viewer = peer();
  EXPECT_TRUE(askFor(*viewer, *hosts_.back(), id, "rahasia")) << "viewers give ID and password only";
  viewer.reset();
  leave();
  EXPECT_EQ(tryReg(id, "rahasia", ""), "id-taken");
  EXPECT_EQ(tryReg(id, "rahasia", kKey), "ok");
}

// A password is budgeted as a guess; a key cannot be guessed, and tries
// with wrong keys must not lock the rightful host out of its own ID.
TEST_F(HostKeyLifecycle, WrongKeysDoNotSpendTheIDsBudget) {
  const std::string id = freshID();
  ASSERT_EQ(tryReg(id, "rahasia", kKey), "ok");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(tryReg(id, "rahasia", std::string(64, static_cast<char>('c' + i))), "id-taken");
  }
  EXPECT_EQ(tryReg(id, "rahasia", kKey), "ok");
}

TEST_F(HostKeyLifecycle, MalformedKeysAreRefused) {
  for (const std::string& key : {std::string(31, 'a'), std::string(129, 'a'), std::string(40, 'a') + " " + std::string(20, 'a'),
                                 std::string(40, 'a') + "\x7F" + std::string(20, 'a')}) {
    EXPECT_EQ(tryReg(freshID(), "rahasia", key), "ID atau password tidak valid") << key.size();
  }
  EXPECT_EQ(tryReg(freshID(), "rahasia", std::string(32, '!')), "ok");
  EXPECT_EQ(tryReg(freshID(), "rahasia", std::string(128, '~')), "ok");
}

}  // namespace
}  // namespace morvek::relay
