// The link's settle time: the one a technician types, checked against what
// the clock can time, and the measurement of the shortest one the switch
// answers at.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/serial_link.h"

namespace core {

// A settle time typed by a technician, in whole microseconds.
inline constexpr std::chrono::microseconds kMinSettleTime{1};
inline constexpr std::chrono::microseconds kMaxSettleTime{1000};

struct SettleTimeChoice {
  std::optional<std::chrono::microseconds> settle;  // set when accepted
  std::string reason;                               // why refused; empty when accepted
};

// Accepts a decimal integer from 1 to 1000 (digits only, no sign, unit or
// space) that the monotonic clock can time: a spin on a clock that ticks
// every `tick` can end up to one tick early, so the settle time must be ten
// ticks at least. The first form asks the system for the tick.
SettleTimeChoice ParseSettleTime(std::string_view text);
SettleTimeChoice ParseSettleTime(std::string_view text, std::chrono::nanoseconds tick);
// How finely the clock behind std::chrono::steady_clock counts, as the
// system reports it (clock_getres of CLOCK_MONOTONIC; 1 ns on Linux).
std::chrono::nanoseconds SteadyClockTick();

// The settle-time measurement: register 0xFFF read `reads` times at each
// settle time, longest first, until one of the reads gives something other
// than 0xDA. Only reads, so no register of the switch changes.
inline constexpr std::chrono::microseconds kSettleCandidates[] = {
    std::chrono::microseconds(100), std::chrono::microseconds(50), std::chrono::microseconds(20),
    std::chrono::microseconds(10),  std::chrono::microseconds(8),  std::chrono::microseconds(6),
    std::chrono::microseconds(5),   std::chrono::microseconds(4),  std::chrono::microseconds(3),
    std::chrono::microseconds(2),   std::chrono::microseconds(1)};
inline constexpr int kSettleReads = 50;

struct SettleTrial {
  std::chrono::microseconds settle;
  int reads = 0;  // reads made (fewer than asked when the measurement stopped)
  int good = 0;   // of them, reads that gave 0xDA
  bool passed() const { return reads > 0 && good == reads; }
};

struct SettleMeasurement {
  std::vector<SettleTrial> trials;  // in the order tried, longest first
  // The shortest settle time at which every read gave 0xDA, every longer
  // one tried having passed too; none when the first already failed. When
  // the measurement stopped early (a problem), the shortest so far.
  std::optional<std::chrono::microseconds> shortest;
  // Twice the shortest, within 1..1000 us; 0 when there is none. The factor
  // is the margin for what the measurement did not see: a warmer cable, a
  // moved plug, a busier computer that stretches every access a little.
  // It is not raised to the default: on a short, clean cable a faster link
  // is the point of measuring.
  std::chrono::microseconds recommended{0};
  // Empty when the measurement ran to its end; otherwise what stopped it
  // and what to do (no port, a port fault, a stop request).
  std::string problem;
  bool ok() const { return problem.empty() && shortest.has_value(); }
};

// Measures on the link's port in use; `candidates` must be in descending
// order. The link's settle time is the same afterwards as before.
SettleMeasurement MeasureSettleTime(SerialLink& link,
                                    std::span<const std::chrono::microseconds> candidates = kSettleCandidates,
                                    int reads = kSettleReads);
// What a technician is told: the shortest, where it failed, the
// recommendation, or why there is none.
std::string SettleMeasurementText(const SettleMeasurement& measurement);

}  // namespace core
