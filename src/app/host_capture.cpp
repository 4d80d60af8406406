// The capture loop: paces the frames of a controlled host.
#include <atomic>
#include <cstdint>
#include <memory>


#include "app/app.hpp"
#include "app/tasks.hpp"
#include "platform/log.hpp"

namespace morvek::app {

namespace {

// Shared by one loop and its capture tasks.
struct captureState {
  std::atomic<bool> busy{false};           // a capture task runs
  std::atomic<std::uint32_t> failures{0};  // consecutive capture and send failures
};

// One frame: captured on the blocking threads, then sent, unless the loop was
// cancelled in the meantime. Failures are logged sparingly: captures at the
// 1st, 50th, 100th, ... consecutive failure, sends at the 1st, 2nd, 3rd and
// then every 20th.
asio::awaitable<void> captureTask(App& a, std::stop_token token, std::shared_ptr<proto::Conn> conn,
                                  std::shared_ptr<captureState> st) {
  struct Idle {
    captureState& st;
    ~Idle() { st.busy.store(false); }
  } idle{*st};

  auto grab = [screen = a.screen] { return screen->grabJPEG(); };
  auto frame = co_await runOn(a.blockingExecutor(), std::move(grab));
  if (token.stop_requested()) co_return;
  if (!frame.ok()) {
    const std::uint32_t n = st->failures.fetch_add(1) + 1;
    if (n == 1 || n % 50 == 0) platform::logLine({"capture:", frame.err->Error()});
    co_return;
  }
  if (auto ec = co_await conn->send(proto::kKindFrame, frame.value)) {
    const std::uint32_t n = st->failures.fetch_add(1) + 1;
    if (n <= 3 || n % 20 == 0) platform::logLine({"kirim frame:", ec.message()});
    co_return;
  }
  st->failures.store(0);
}

}  // namespace

asio::awaitable<void> HostSide::captureLoop(std::stop_token token, std::shared_ptr<proto::Conn> conn) {
  App& a = app_;
  auto ex = co_await asio::this_coro::executor;
  stopNotice notice(ex, token);
  auto st = std::make_shared<captureState>();
  asio::steady_timer ticker(ex);
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      a.hostTimes.framePeriod);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += period;
    // A ticker that fell behind drops the ticks it missed.
    if (const auto now = std::chrono::steady_clock::now(); next < now) next = now;
    ticker.expires_at(next);
    if (!co_await notice.until(ticker)) co_return;
    bool idle = false;
    if (!st->busy.compare_exchange_strong(idle, true)) continue;  // skipped, not queued
    a.spawn(ex, captureTask(a, token, conn, st));
  }
}

}  // namespace morvek::app
