// The capture loop: paces the frames of a controlled host. A frame is taken
// when the screen may have changed (framePacer says when), captured on the
// blocking threads and sent; a screen that stays still costs nothing, or,
// where the screen cannot report its changes, one capture and compare a
// period.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/app.hpp"
#include "app/frame_pacer.hpp"
#include "app/tasks.hpp"
#include "platform/log.hpp"

namespace morvek::app {

namespace {

using clock = std::chrono::steady_clock;
using Channel = asio::experimental::concurrent_channel<void(error_code)>;

// Shared by one loop, its capture tasks and the screen's change reports,
// which come from other threads.
struct captureState {
  explicit captureState(asio::any_io_executor ex) : bell(std::move(ex), 1) {}
  // Wakes the loop; holds at most one ring.
  void ring() { bell.try_send(error_code{}); }

  Channel bell;
  std::atomic<bool> changed{false};        // a change reported since the loop last looked
  std::atomic<bool> done{false};           // the capture in flight has ended
  std::atomic<bool> sent{false};           // a frame of this loop has gone out
  std::atomic<std::uint32_t> failures{0};  // consecutive capture and send failures
};

// One frame: captured on the blocking threads, then sent unless the loop was
// cancelled in the meantime or the picture has not changed. Failures are
// logged sparingly: captures at the 1st, 50th, 100th, ... consecutive
// failure, sends at the 1st, 2nd, 3rd and then every 20th.
asio::awaitable<void> captureTask(App& a, std::stop_token token, std::shared_ptr<proto::Conn> conn,
                                  std::shared_ptr<captureState> st, std::shared_ptr<HostSeal> seal) {
  struct Done {
    captureState& st;
    ~Done() {
      st.done.store(true);
      st.ring();
    }
  } done{*st};

  // Until a frame of this control has gone out, whatever is captured is sent.
  auto grab = [screen = a.screen, force = !st->sent.load()] { return screen->grabChangedJPEG(force); };
  auto frame = co_await runOn(a.blockingExecutor(), std::move(grab));
  if (token.stop_requested()) co_return;
  if (!frame.ok()) {
    const std::uint32_t n = st->failures.fetch_add(1) + 1;
    if (n == 1 || n % 50 == 0) platform::logLine({"capture:", frame.err->Error()});
    co_return;
  }
  if (frame.value.empty()) co_return;  // the same picture as the last frame
  if (seal && !seal->prepareFrame(frame.value)) co_return;
  if (auto ec = co_await conn->send(proto::kKindFrame, frame.value)) {
    const std::uint32_t n = st->failures.fetch_add(1) + 1;
    if (n <= 3 || n % 20 == 0) platform::logLine({"kirim frame:", ec.message()});
    co_return;
  }
  st->failures.store(0);
  st->sent.store(true);
}

// For a screen that cannot report its changes: one "may have changed" every
// period until `token` is cancelled.
asio::awaitable<void> pollChanges(std::shared_ptr<captureState> st, clock::duration period,
                                  std::stop_token token) {
  auto look = [st]() -> asio::awaitable<bool> {
    st->changed.store(true);
    st->ring();
    co_return true;
  };
  co_await everyPeriod(period, std::move(token), look);
}


// How a control's wait for its protection ended.
enum class settling { go, stop, keyLate };

// Until `seal` is sealed or plain. Once `offerWait` has passed without an
// offer, the control waits for its user's choice (`choosing` is called
// once); an offer whose key has not come `keyWait` after it is keyLate.
// stop when the control ends first (cancelled, or the seal ended it).
template <class OnChoosing>
asio::awaitable<settling> settled(HostSeal& seal, captureState& st, clock::duration offerWait,
                                  clock::duration keyWait, const std::stop_token& token,
                                  OnChoosing choosing) {
  using namespace asio::experimental::awaitable_operators;
  const auto offerDeadline = clock::now() + offerWait;
  std::optional<clock::time_point> keyDeadline;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto ringOrTimer = [&](clock::time_point at) -> asio::awaitable<void> {
    timer.expires_at(at);
    co_await (st.bell.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  };
  for (;;) {
    if (token.stop_requested()) co_return settling::stop;
    switch (seal.mode()) {
      case HostSeal::Mode::sealed:
      case HostSeal::Mode::plain:
        co_return settling::go;
      case HostSeal::Mode::ended:
        co_return settling::stop;
      case HostSeal::Mode::deciding:
        if (clock::now() >= offerDeadline) {
          if (seal.offerLate() == HostSeal::Mode::choosing) choosing();
          continue;
        }
        co_await ringOrTimer(offerDeadline);
        break;
      case HostSeal::Mode::choosing:
        co_await st.bell.async_receive(asio::as_tuple(asio::use_awaitable));
        break;
      case HostSeal::Mode::awaitingKey:
        if (!keyDeadline) keyDeadline = clock::now() + keyWait;
        if (clock::now() >= *keyDeadline) co_return settling::keyLate;
        co_await ringOrTimer(*keyDeadline);
        break;
    }
  }
}

}  // namespace

asio::awaitable<void> HostSide::captureLoop(std::stop_token token, std::shared_ptr<proto::Conn> conn,
                                            std::shared_ptr<HostSeal> seal) {
  using namespace asio::experimental::awaitable_operators;
  App& a = app_;
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<captureState>(ex);
  const auto period = std::chrono::duration_cast<clock::duration>(a.hostTimes.framePeriod);
  framePacer pacer(period);

  // Cancellation, a reported change, the end of a capture and a change of
  // the control's encryption all ring the loop's bell.
  std::stop_callback onStop(token, [st] { st->ring(); });
  if (seal) {
    seal->onChange([st] { st->ring(); });
    const auto offerWait = std::chrono::duration_cast<clock::duration>(a.hostTimes.offerWait);
    const auto keyWait = std::chrono::duration_cast<clock::duration>(a.hostTimes.keyWait);
    // Still this control's whenever the page is changed here: the reader
    // that would end it runs on this strand too.
    auto askUser = [&a, &seal] {
      a.page().update([&](pageFields& f) { f.plainChoice = seal->mode() == HostSeal::Mode::choosing; });
    };
    switch (co_await settled(*seal, *st, offerWait, keyWait, token, askUser)) {
      case settling::go:
        break;
      case settling::stop:
        co_return;
      case settling::keyLate:
        endControlOf(*seal, kControlKeyLate);
        co_return;
    }
    const bool sealed = seal->mode() == HostSeal::Mode::sealed;
    const std::string code = seal->code();
    a.page().update([&](pageFields& f) {
      f.plainChoice = false;
      // Unless the control has ended here meanwhile.
      if (seal->mode() == HostSeal::Mode::ended) return;
      f.controlEnc = sealed ? kEncE2E : kEncPlain;
      f.controlCode = code;
    });
    st->changed.store(false);
  }
  auto watch = a.screen->watchChanges([st] {
    st->changed.store(true);
    st->ring();
  });
  if (!watch) a.spawn(ex, pollChanges(st, period, token));

  asio::steady_timer timer(ex);
  for (;;) {
    if (token.stop_requested()) co_return;
    if (st->changed.exchange(false)) pacer.changed();
    if (st->done.exchange(false)) pacer.finished();
    const auto now = clock::now();
    const auto due = pacer.due(now);
    if (due && *due <= now) {
      pacer.started(now);
      a.spawn(ex, captureTask(a, token, conn, st, seal));
      continue;
    }
    if (due) {
      timer.expires_at(*due);
      co_await (st->bell.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    } else {
      co_await st->bell.async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }
}

}  // namespace morvek::app
