// Cancellation across threads, as every task of the program uses it: a stop
// requested on one thread runs the callbacks registered on another, whose
// owners may destroy them the moment they have run.
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace morvek::test {
namespace {

using namespace std::chrono_literals;

// The owner destroys its callback while the thread that requested the stop
// is still inside it, many times over: each destruction must wait for the
// callback to end and then return. (A destruction that misses the callback's
// end hangs its thread, and with it every task on that thread.)
TEST(StopCallback, DestroyedWhileRunningOnAnotherThread) {
  constexpr int kRounds = 3000;
  std::promise<int> finished;
  auto result = finished.get_future();
  std::thread owner([&finished] {
    int rounds = 0;
    for (; rounds < kRounds; ++rounds) {
      std::stop_source source;
      std::atomic<bool> entered{false};
      std::atomic<bool> ran{false};
      auto onStop = [&] {
        entered.store(true);
        // Long enough that the owner is already waiting when it ends.
        const auto until = std::chrono::steady_clock::now() + 20us;
        while (std::chrono::steady_clock::now() < until) {
        }
        ran.store(true);
      };
      std::optional<std::stop_callback<decltype(onStop)>> callback;
      callback.emplace(source.get_token(), onStop);
      std::thread requester([&source] { source.request_stop(); });
      while (!entered.load()) std::this_thread::yield();
      callback.reset();
      const bool complete = ran.load();
      requester.join();
      if (!complete) break;
    }
    finished.set_value(rounds);
  });
  if (result.wait_for(60s) != std::future_status::ready) {
    // The owner is stuck for good; it cannot be joined.
    owner.detach();
    FAIL() << "a stop callback's destruction never returned";
  }
  owner.join();
  // A destruction that returned before its callback had ended ends the loop
  // early.
  EXPECT_EQ(result.get(), kRounds);
}

}  // namespace
}  // namespace morvek::test
