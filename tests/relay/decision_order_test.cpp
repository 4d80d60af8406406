// Messages that follow the relay's decisions reach a link in the order of the
// decisions, however the tasks that carry them out are scheduled.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "relay_fixture.hpp"

namespace morvek::relay {
namespace {

using namespace std::chrono_literals;

// Lets a test hold one relay task at a RelayStep until the test releases it,
// and wait for other steps to be reached.
class StepGate {
 public:
  // Holds the first task that reaches `held` until release().
  explicit StepGate(RelayStep held) : held_(held) {}

  void operator()(RelayStep s) {
    std::unique_lock g(m_);
    reached_[static_cast<int>(s)] = true;
    cv_.notify_all();
    if (s == held_ && !heldOnce_) {
      heldOnce_ = true;
      cv_.wait_for(g, 10s, [&] { return released_; });
    }
  }
  bool waitFor(RelayStep s, std::chrono::milliseconds limit = 5s) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, limit, [&] { return reached_[static_cast<int>(s)]; });
  }
  void release() {
    std::lock_guard g(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const RelayStep held_;
  std::mutex m_;
  std::condition_variable cv_;
  bool reached_[8] = {};
  bool heldOnce_ = false;
  bool released_ = false;
};

using RelayLifecycleDecisions = RelayTest;

TEST_F(RelayLifecycleDecisions, ViewerLeavingDuringAllowGivesTheHostPeerThenBye) {
  // The allowing task is held after its decision while the viewer's
  // connection ends and the viewer is dropped; only then does it go on.
  auto gate = std::make_shared<StepGate>(RelayStep::viewerAllowed);
  RelayOptions o;
  o.onStep = [gate](RelayStep s) { (*gate)(s); };
  restartWith(o);
  const std::string id = freshID();
  auto host = peer();
  ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));
  auto viewer = peer();
  ASSERT_TRUE(askFor(*viewer, *host, id, "rahasia"));
  ASSERT_FALSE(host->sendType("allow"));
  ASSERT_TRUE(gate->waitFor(RelayStep::viewerAllowed));
  viewer->close();
  const bool dropped = gate->waitFor(RelayStep::viewerDropped, 2s);
  gate->release();
  EXPECT_TRUE(dropped);

  std::vector<std::string> got;
  for (auto w = host->readWire(2s); w.T != "<none>"; w = host->readWire(300ms)) got.push_back(w.T);
  EXPECT_EQ(got, (std::vector<std::string>{"peer", "bye"}));

  // The session is back to no viewer: the next request reaches the host.
  auto next = peer();
  EXPECT_TRUE(askFor(*next, *host, id, "rahasia"));
}

// Waits until the relay's task count falls to `n`.
bool tasksSettle(Relay& r, std::size_t n, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (r.activeTasks() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return r.activeTasks() == n;
}

TEST_F(RelayLifecycleDecisions, ApprovalTimerEndsWhenTheRequestIsDecided) {
  // With the full 60 s limit, a timer that outlived its decision would keep
  // one task more than the connections left need.
  struct Case {
    const char* decision;
    std::size_t tasksAfter;  // connection tasks and frame pumps left
  };
  const Case cases[] = {
      {"allow", 3},         // host, viewer, the viewer's pump
      {"deny", 1},          // host
      {"viewer bye", 1},    // host
      {"viewer gone", 1},   // host
      {"host gone", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    const std::string id = freshID();
    auto host = peer();
    ASSERT_TRUE(test::registerHost(*host, id, "rahasia"));
    auto viewer = peer();
    ASSERT_TRUE(askFor(*viewer, *host, id, "rahasia"));
    const std::string d = c.decision;
    if (d == "allow" || d == "deny") {
      ASSERT_FALSE(host->sendType(d));
    }
    if (d == "viewer bye") {
      ASSERT_FALSE(viewer->sendType("bye"));
    }
    if (d == "viewer gone") viewer->close();
    if (d == "host gone") host->close();
    EXPECT_TRUE(tasksSettle(*relay_, c.tasksAfter)) << relay_->activeTasks();
    host->close();
    viewer->close();
    EXPECT_TRUE(tasksSettle(*relay_, 0)) << relay_->activeTasks();
  }
}

}  // namespace
}  // namespace morvek::relay
