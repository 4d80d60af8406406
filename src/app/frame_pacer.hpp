// When a controlled host takes its next frame. A frame is taken when the
// screen may have changed, never sooner than one period after the previous
// capture started and never while one is still being captured or sent:
// - the first frame of a control at once, whatever changed;
// - a change after a quiet spell at once, a change within the period at the
//   end of the period;
// - changes during a capture coalesce into one next capture, taken when it
//   completes (or at the end of the period, if later);
// - no change, no frame.
// Pure bookkeeping on the times it is given; the capture loop drives it.
#pragma once

#include <chrono>
#include <optional>

namespace morvek::app {

class framePacer {
 public:
  using clock = std::chrono::steady_clock;

  explicit framePacer(clock::duration period) : period_(period) {}

  // The screen may have changed since the last capture started.
  void changed() { pending_ = true; }
  // A capture starts now: the changes so far are in it.
  void started(clock::time_point now) {
    pending_ = false;
    busy_ = true;
    lastStart_ = now;
  }
  // The capture (and the send of its frame) has ended.
  void finished() { busy_ = false; }

  // When the next capture is due: nothing while no change waits or a
  // capture is in flight; otherwise the end of the period that began with
  // the last capture, or `now` if that has passed.
  std::optional<clock::time_point> due(clock::time_point now) const {
    if (!pending_ || busy_) return std::nullopt;
    if (!lastStart_) return now;
    const auto earliest = *lastStart_ + period_;
    return earliest > now ? earliest : now;
  }

 private:
  clock::duration period_;
  bool pending_ = true;  // the first frame of a control goes at once
  bool busy_ = false;
  std::optional<clock::time_point> lastStart_;
};

}  // namespace morvek::app
