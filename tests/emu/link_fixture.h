// The real serial link on an emulated port, with an image to transfer, and
// the lines read back out of the port's access trace.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/port_io.h"
#include "core/register_image.h"
#include "core/serial_link.h"
#include "emu/emulated_port.h"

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
};
inline constexpr LineLevels kPowerOnLevels{1, 0};  // data 0x00, control 0x04
inline constexpr LineLevels kRestLevels{0, 1};     // as every transfer leaves them

// What the lines did in one traced transfer, worked out from the register
// values alone: data register bit 0 is data out, control bit 0x01 drives the
// clock inverted, status bit 0x40 is data in.
struct LineRecord {
  std::vector<int> data_at_rises;  // data out at each clock rise after the start
  int line_writes = 0;             // data and control register writes
  int level_changes = 0;           // writes that moved a line
  std::vector<int> samples;        // data in at each status read
  bool samples_while_clock_high = true;
  std::chrono::nanoseconds min_gap_after_write = std::chrono::hours(1);
  LineLevels end{-1, -1};
};

inline LineRecord AnalyseLines(const std::vector<EmulatedPort::Access>& trace, LineLevels start = kRestLevels) {
  LineRecord r;
  int clock = start.clock;
  int data = start.data;
  bool started = false;
  const EmulatedPort::Access* last_write = nullptr;
  for (const EmulatedPort::Access& a : trace) {
    if (last_write != nullptr) {
      const auto gap = a.time - last_write->time;
      if (gap < r.min_gap_after_write) r.min_gap_after_write = gap;
      last_write = nullptr;
    }
    if (!a.write) {
      if (a.offset == 1) {
        r.samples.push_back((a.value & 0x40) != 0 ? 1 : 0);
        if (clock != 1) r.samples_while_clock_high = false;
      }
      continue;
    }
    last_write = &a;
    if (a.offset == 0) {
      ++r.line_writes;
      const int level = a.value & 1;
      if (level != data) ++r.level_changes;
      if (!started && clock == 1 && data == 1 && level == 0) started = true;
      data = level;
    } else if (a.offset == 2) {
      ++r.line_writes;
      const int level = (a.value & 0x01) != 0 ? 0 : 1;
      if (level != clock) ++r.level_changes;
      if (started && clock == 0 && level == 1) r.data_at_rises.push_back(data);
      clock = level;
    }
  }
  r.end = {clock, data};
  return r;
}

}  // namespace emu
