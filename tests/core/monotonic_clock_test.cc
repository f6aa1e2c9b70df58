// The link's clock reading: the same clock as steady_clock, so that every
// time the link hands over or compares is comparable with the others'.
#include "core/monotonic_clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace core {
namespace {

using Clock = std::chrono::steady_clock;

// Each reading lies between two steady_clock readings around it: a coarse
// clock lags the first, a raw one has drifted from it by what time
// adjustment added since boot, the wall clock and a wrong unit are off by
// far (the boot-time clock differs only by the time spent suspended).
TEST(MonotonicClock, ReadsWhatSteadyClockReads) {
  Clock::time_point last{};
  for (int i = 0; i < 100000; ++i) {
    const Clock::time_point before = Clock::now();
    const Clock::time_point reading = ReadMonotonicClock();
    const Clock::time_point after = Clock::now();
    ASSERT_LE(before, reading) << "reading " << i;
    ASSERT_LE(reading, after) << "reading " << i;
    ASSERT_LE(last, reading) << "reading " << i;
    last = reading;
  }
}

}  // namespace
}  // namespace core
