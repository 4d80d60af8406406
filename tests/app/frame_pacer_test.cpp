#include "app/frame_pacer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morvek::app {
namespace {

using namespace std::chrono_literals;
using clock = framePacer::clock;

// Steps of one pacer on a clock the test moves: 'c' a change, 's' a capture
// starts (only where one is due), 'f' it finishes, a number the milliseconds
// that pass. After the steps, when the next capture is due, in milliseconds
// from the start, or -1 for none.
struct Case {
  const char* what;
  std::vector<std::string> steps;
  long due;
};

TEST(FramePacer, WhenTheNextFrameIsTaken) {
  const Case cases[] = {
      {"the first frame of a control goes at once", {}, 0},
      {"the first frame, later", {"40"}, 40},
      {"no change, no frame", {"s", "f", "500"}, -1},
      {"a change after a quiet spell at once", {"s", "f", "400", "c"}, 400},
      {"a change within the period waits for its end", {"s", "f", "30", "c"}, 100},
      {"changes 30 ms apart, one frame a period", {"s", "f", "30", "c", "30", "c", "30", "c"}, 100},
      {"nothing while a capture is in flight", {"s", "30", "c", "200"}, -1},
      {"a burst during a slow capture gives one next frame at its end",
       {"s", "20", "c", "20", "c", "200", "f"}, 240},
      {"a fast capture ends, its burst waits for the period", {"s", "20", "c", "10", "f"}, 100},
      {"a capture takes the changes before it", {"c", "s", "f", "300"}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    framePacer p(100ms);
    const auto t0 = clock::time_point{} + 1h;
    auto now = t0;
    for (const auto& step : c.steps) {
      if (step == "c") {
        p.changed();
      } else if (step == "s") {
        const auto due = p.due(now);
        ASSERT_TRUE(due && *due <= now);
        p.started(now);
      } else if (step == "f") {
        p.finished();
      } else {
        now += std::chrono::milliseconds(std::stol(step));
      }
    }
    const auto due = p.due(now);
    if (c.due < 0) {
      EXPECT_FALSE(due);
    } else {
      ASSERT_TRUE(due);
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*due - t0).count(), c.due);
    }
  }
}

}  // namespace
}  // namespace morvek::app
