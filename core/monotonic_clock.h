// The clock that line changes are timed by, read the cheapest way.
//
// std::chrono::steady_clock is CLOCK_MONOTONIC on Linux; its now() reaches
// clock_gettime through a call into the C++ library that costs about 4 ns
// on top of the clock's own 25 or so. The link reads the clock once or
// twice per line change, so at a settle time of 1 us that call alone is
// near a percent of a transfer's time: this reads CLOCK_MONOTONIC directly
// instead and gives the same steady_clock time point now() would.
#pragma once

#include <time.h>

#include <chrono>

namespace core {

// steady_clock::now(), from clock_gettime(CLOCK_MONOTONIC); comparable with
// every other steady_clock reading.
inline std::chrono::steady_clock::time_point ReadMonotonicClock() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

}  // namespace core
