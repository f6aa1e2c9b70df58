// The real serial link on an emulated port, with an image to transfer, the
// lines read back out of the port's access trace, and the protocol written
// out step by step on its own, to hold the wire against.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <vector>

#include "core/port_io.h"
#include "core/register_image.h"
#include "core/serial_link.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"

namespace emu {

// A link on the emulated port at `base`, and an image with its addresses
// filled in; both live as long as the fixture.
struct LinkOn {
  explicit LinkOn(EmulatedPort& port, std::uint16_t base = 0x378,
                  std::chrono::nanoseconds settle = core::kLineSettleTime)
      : link(port, settle), image(core::ImageWithAddresses()) {
    link.SetLptBaseAddress(base);
  }

  core::SerialLink link;
  core::RegisterImage image;
};

// Line levels (1 high, 0 low, -1 not known) where a trace begins.
struct LineLevels {
  int clock;
  int data;
  bool operator==(const LineLevels&) const = default;
};
inline constexpr LineLevels kPowerOnLevels{1, 0};  // data 0x00, control 0x04
inline constexpr LineLevels kRestLevels{0, 1};     // as every transfer leaves them

inline void PrintTo(const LineLevels& levels, std::ostream* out) {
  *out << "{clock " << levels.clock << ", data " << levels.data << "}";
}

// One step of a transfer as the protocol lists it: a line driven to a
// level (whether or not it has that level already), or a sample.
struct Step {
  enum Kind : std::uint8_t { kClock, kData, kSample } kind;
  int level;  // 1 high, 0 low; 0 for a sample
};

// Every step of one transfer in order, from the protocol's phases: 72 for a
// write, 64 line steps and 8 samples for a read. `value` is sent by a write
// and ignored by a read.
inline std::vector<Step> TransferSteps(Direction direction, std::uint16_t address, std::uint8_t value = 0) {
  std::vector<Step> steps;
  const auto clock = [&](int level) { steps.push_back({Step::kClock, level}); };
  const auto data = [&](int level) { steps.push_back({Step::kData, level}); };
  const auto bit = [&](int level) {
    data(level);
    clock(1);
    clock(0);
  };
  data(1);  // start: data falls while the clock is high
  clock(1);
  data(0);
  clock(0);
  for (int i = 0; i < 12; ++i) bit((address >> i) & 1);
  if (direction == Direction::kWrite) {
    bit(1);
    for (int i = 0; i < 8; ++i) bit((value >> i) & 1);
  } else {
    bit(0);
    for (int i = 0; i < 8; ++i) {
      clock(1);
      steps.push_back({Step::kSample, 0});
      clock(0);
    }
  }
  data(1);  // trailer
  clock(1);
  clock(0);
  clock(1);
  clock(0);
  return steps;
}

// The levels of both lines after each step that moves one, from `start`:
// the wire as the switch must see it. `start` becomes the levels after the
// last step.
inline std::vector<LineLevels> WireLevels(const std::vector<Step>& steps, LineLevels& start) {
  std::vector<LineLevels> levels;
  for (const Step& step : steps) {
    int& line = step.kind == Step::kClock ? start.clock : start.data;
    if (step.kind == Step::kSample || line == step.level) continue;
    line = step.level;
    levels.push_back(start);
  }
  return levels;
}

// What the lines did in one traced transfer, worked out from the register
// values alone: data register bit 0 is data out, control bit 0x01 drives the
// clock inverted, status bit 0x40 is data in.
struct LineRecord {
  std::vector<int> data_at_rises;  // data out at each clock rise after the start
  int line_writes = 0;             // data and control register writes
  int level_changes = 0;           // writes that moved a line
  std::vector<LineLevels> levels;  // both lines after each of those writes
  std::vector<int> samples;        // data in at each status read
  bool samples_while_clock_high = true;
  // From a write that moved a line to the next such write or sample.
  std::chrono::nanoseconds min_gap_after_change = std::chrono::hours(1);
  LineLevels end{-1, -1};
};

inline LineRecord AnalyseLines(const std::vector<EmulatedPort::Access>& trace, LineLevels start = kRestLevels) {
  LineRecord r;
  int clock = start.clock;
  int data = start.data;
  bool started = false;
  const EmulatedPort::Access* last_change = nullptr;
  const auto timed = [&](const EmulatedPort::Access& a) {
    if (last_change == nullptr) return;
    const auto gap = a.time - last_change->time;
    if (gap < r.min_gap_after_change) r.min_gap_after_change = gap;
  };
  for (const EmulatedPort::Access& a : trace) {
    if (!a.write) {
      if (a.offset == 1) {
        timed(a);
        r.samples.push_back((a.value & 0x40) != 0 ? 1 : 0);
        if (clock != 1) r.samples_while_clock_high = false;
      }
      continue;
    }
    if (a.offset == 0) {
      ++r.line_writes;
      const int level = a.value & 1;
      const bool moved = level != data;
      if (!started && clock == 1 && data == 1 && level == 0) started = true;
      data = level;
      if (moved) {
        timed(a);
        last_change = &a;
        ++r.level_changes;
        r.levels.push_back({clock, data});
      }
    } else if (a.offset == 2) {
      ++r.line_writes;
      const int level = (a.value & 0x01) != 0 ? 0 : 1;
      const bool moved = level != clock;
      if (started && clock == 0 && level == 1) r.data_at_rises.push_back(data);
      clock = level;
      if (moved) {
        timed(a);
        last_change = &a;
        ++r.level_changes;
        r.levels.push_back({clock, data});
      }
    }
  }
  r.end = {clock, data};
  return r;
}

}  // namespace emu
