// Behaviour that needs the relay inside the test process: shortened timers,
// Close, and counting the relay's own tasks.
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "relay_fixture.hpp"

namespace morvek::relay {
namespace {

using namespace std::chrono_literals;
using test::text;

using RelayLifecycle = RelayTest;

// Waits until the relay's task count falls to `n`.
bool tasksSettle(Relay& r, std::size_t n, std::chrono::milliseconds limit = 5s) {
  // A steady clock keeps the limit right even if the system time is changed during the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (r.activeTasks() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a count that reached `n` during the final sleep.
  return r.activeTasks() == n;
}

TEST_F(RelayLifecycle, SilentConnectionIsClosedAfterTheHandshakeDeadline) {
  // Long enough for a registration on a loaded machine (sanitizers, 2 cores).
  RelayOptions o;
  o.handshakeDeadline = 2s;
  restartWith(o);
  auto p = peer();
  EXPECT_TRUE(p->closedWithin(8s));
  // A registered host is past the deadline and stays.
  auto host = peer();
  ASSERT_TRUE(test::registerHost(*host, freshID(), "rahasia"));
  // Longer than the 2 s deadline, so a timer still running after registration would have closed
  // the host by now. The ping then shows that the connection is still served and not merely quiet.
  EXPECT_TRUE(host->silentFor(2500ms));
  ASSERT_FALSE(host->sendType("ping"));
  EXPECT_EQ(text(*host->read()), R"({"t":"pong"})");
}

TEST_F(RelayLifecycle, UnansweredRequestRunsOut) {
  RelayOptions o;
  o.approvalLimit = 300ms;
  restartWith(o);
  const std::string id = freshID();
  auto host = peer();
  ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));
  auto v = peer();
  // The host never answers this request, so the 300 ms limit decides. The viewer is refused and
  // closed, while the host only gets "clear" and stays registered.
  ASSERT_TRUE(askFor(*v, *host, id, "rahasia"));
  EXPECT_EQ(text(*v->read()), R"({"t":"err","msg":"Client tidak menjawab"})");
  EXPECT_TRUE(v->closedWithin(5s));
  EXPECT_EQ(text(*host->read()), R"({"t":"clear"})");
  // An "allow" after the limit changes nothing.
  ASSERT_FALSE(host->sendType("allow"));
  // An approval that took effect would send the host a "peer" record, so silence shows that the
  // late "allow" found no request.
  EXPECT_TRUE(host->silentFor(300ms));
}

TEST_F(RelayLifecycle, AnsweredRequestIsNotTimedOutLater) {
  RelayOptions o;
  o.approvalLimit = 2s;  // room for the "allow" on a loaded machine
  restartWith(o);
  auto pair = connectedPair();
  // Outlasts the 2 s limit, so a timer left running after the "allow" would have fired. The host's
  // check can be short because the limit has passed by then.
  EXPECT_TRUE(pair.viewer->silentFor(2500ms));
  EXPECT_TRUE(pair.host->silentFor(10ms));
}

// The five connections cover different states: a host and viewer in session, a host with an open
// request, the viewer waiting on it, and one that has sent nothing.
TEST_F(RelayLifecycle, CloseDropsEveryConnectionAndFreesThePort) {
  RelayOptions o;
  o.approvalLimit = 2s;  // room for the "allow"
  restartWith(o);
  auto pair = connectedPair();
  auto waitingHost = peer();
  const std::string id = freshID();
  ASSERT_TRUE(test::registerHost(*waitingHost, id, "rahasia"));
  auto waiting = peer();
  ASSERT_TRUE(askFor(*waiting, *waitingHost, id, "rahasia"));
  auto fresh = peer();  // accepted, no first message yet

  // Read now, because the relay is destroyed before the port is used again.
  const unsigned short port = relay_->port();
  EXPECT_FALSE(relay_->Close());
  for (auto* p : {pair.host.get(), pair.viewer.get(), waitingHost.get(), waiting.get(), fresh.get()}) {
    EXPECT_TRUE(p->closedWithin(5s));
  }
  EXPECT_TRUE(tasksSettle(*relay_, 0)) << relay_->activeTasks();
  relay_.reset();

  std::string err;
  // Binding the same port again succeeds only if the first relay let go of it.
  auto again = newRelay({boost::asio::ip::address_v4::loopback(), port}, err);
  ASSERT_TRUE(again) << err;
  EXPECT_EQ(again->Addr(), "127.0.0.1:" + std::to_string(port));
}

TEST_F(RelayLifecycle, CloseFromTheRelaysOwnThreadReturns) {
  // One thread: a Close that waited for any of the relay's own work would
  // wait for itself.
  std::promise<boost::system::error_code> closed;
  RelayOptions o;
  o.threads = 1;
  o.onStep = [&](RelayStep s) {
    // The hook runs on the relay's single thread, which is what puts Close there. A promise
    // accepts one value and throws on a second, so this test must register just one host.
    if (s == RelayStep::hostRegistered) closed.set_value(relay_->Close());
  };
  restartWith(o);
  auto host = peer();
  ASSERT_TRUE(test::registerHost(*host, freshID(), "rahasia"));
  auto result = closed.get_future();
  // The wait is bounded so that a deadlock becomes a failure instead of a hung test run.
  if (result.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "Close on the relay's own thread did not return";
    std::_Exit(1);  // a deadlocked relay cannot be torn down
  }
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(host->closedWithin(5s));
  EXPECT_FALSE(relay_->Close()) << "a second Close returns the first one's result";
  // A new connection attempt must fail, which shows that the listener is gone too.
  EXPECT_FALSE(test::Peer(endpoint_).connected()) << "still listening";
  EXPECT_TRUE(tasksSettle(*relay_, 0)) << relay_->activeTasks();
}

TEST(RelayLifecycleDeathTest, DestroyingTheRelayOnItsOwnThreadIsRefusedLoudly) {
  // The "threadsafe" style runs the test again in a new process instead of carrying on from a
  // fork, which matters because the relay starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The relay is released from its smart pointer, so the delete inside the hook is its only
  // owner's. The pointer is atomic because the test thread stores it and the relay's thread loads
  // it. The child must die with "own threads" in its error output; the sleep gives the hook time
  // to run.
  EXPECT_DEATH(
      {
        std::atomic<Relay*> raw{nullptr};
        RelayOptions o;
        o.threads = 1;
        o.onStep = [&](RelayStep) { delete raw.load(); };
        std::string err;
        raw = newRelay({boost::asio::ip::address_v4::loopback(), 0}, err, o).release();
        test::Peer host({boost::asio::ip::make_address_v4("127.0.0.1"), raw.load()->port()});
        (void)test::registerHost(host, "123456789", "rahasia");
        std::this_thread::sleep_for(10s);
      },
      "own threads");
}

TEST_F(RelayLifecycle, PortInUseIsReported) {
  std::string err;
  auto second = newRelay({boost::asio::ip::address_v4::loopback(), relay_->port()}, err);
  EXPECT_FALSE(second);
  // rfind with position 0 tests for a prefix. The text after "bind: " is left open, as it depends
  // on the system.
  EXPECT_EQ(err.rfind("listen tcp 127.0.0.1:" + std::to_string(relay_->port()) + ": bind: ", 0), 0u) << err;
}

TEST_F(RelayLifecycle, NoTaskOutlivesItsConnections) {
  RelayOptions o;
  o.approvalLimit = 2s;
  restartWith(o);
  {
    // The peers live in this block so that they are gone before the tasks are counted. Each leaves
    // the relay at a different point: a wrong password, JSON that does not decode, a header whose
    // 100 bytes never come, and a viewer that closes after a burst of frames.
    auto pair = connectedPair();
    for (std::uint32_t n = 0; n < 20; ++n) pair.host->send(proto::kKindFrame, numberedFrame(n, 100000));
    auto refused = peer();
    refused->sendWire(conn(pair.id, "salah!!"));
    auto junk = peer();
    junk->sendJSON("{");
    auto half = peer();
    half->sendRaw(proto::encodeHeader(proto::kKindJSON, 100));
    pair.viewer->close();
    // Waiting for "bye" makes sure the relay has noticed the viewer leaving before the host goes
    // as well.
    EXPECT_EQ(pair.host->readWire().T, "bye");
  }
  EXPECT_TRUE(tasksSettle(*relay_, 0)) << relay_->activeTasks();
}

}  // namespace
}  // namespace morvek::relay
