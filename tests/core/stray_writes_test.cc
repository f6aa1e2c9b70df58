// Where a read that the switch took for a write can land: the passes' own
// account of it (StrayWritesOfRead) held against the emulated switch's
// decoder, fed the steps of a read with clock edges rung or changes lost,
// every placement of up to three of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "core/config_transfer.h"
#include "core/register_image.h"
#include "emu/emulated_switch.h"
#include "tests/emu/link_fixture.h"

namespace core {
namespace {

using emu::Direction;
using emu::Step;

// What disturbed reads did: the value the PC sampled of each, and every
// write the switch decoded from them.
struct Played {
  std::vector<std::uint8_t> reads;
  std::set<std::pair<std::uint16_t, std::uint8_t>> writes;
  std::uint8_t read() const { return reads.front(); }
};

// Plays the steps of reads of `addresses`, one after the other, into
// `device`, put at rest first. A step in `ringing` (an index into all their
// steps) rings: its clock edge comes three times, there, back and there
// again. A step in `lost` does not reach the wire. Every step is made, as
// the link makes them, the ones that move nothing included: so a lost change
// is made by the next step of its line that asks for the same level.
Played PlayReads(emu::EmulatedSwitch& device, const std::vector<std::uint16_t>& addresses,
                 const std::vector<std::size_t>& ringing, const std::vector<std::size_t>& lost) {
  device.ConnectCable(false, true);
  device.ClearTransfers();
  auto now = std::chrono::steady_clock::time_point{};
  Played played;
  std::size_t i = 0;
  for (const std::uint16_t address : addresses) {
    std::uint8_t read = 0;
    int sample = 0;
    for (const Step& step : emu::TransferSteps(Direction::kRead, address)) {
      const bool dropped = std::find(lost.begin(), lost.end(), i) != lost.end();
      const auto rings = static_cast<std::size_t>(std::count(ringing.begin(), ringing.end(), i));
      ++i;
      now += std::chrono::microseconds(1);
      if (step.kind == Step::kSample) {
        if (device.DataIn()) read = static_cast<std::uint8_t>(read | (1u << sample));
        ++sample;
        continue;
      }
      if (dropped) continue;
      const bool high = step.level != 0;
      if (step.kind == Step::kData) {
        device.SetDataOut(high, now);
        continue;
      }
      device.SetClock(high, now);
      for (std::size_t r = 0; r < rings; ++r) {
        device.SetClock(!high, now);
        device.SetClock(high, now);
      }
    }
    played.reads.push_back(read);
  }
  for (const emu::Transfer& t : device.transfers()) {
    if (t.direction == Direction::kWrite) played.writes.insert({t.address, t.value});
  }
  return played;
}

Played PlayRead(emu::EmulatedSwitch& device, std::uint16_t address, const std::vector<std::size_t>& ringing,
                const std::vector<std::size_t>& lost) {
  return PlayReads(device, {address}, ringing, lost);
}

std::vector<std::size_t> StepsOf(std::uint16_t address, Step::Kind kind) {
  std::vector<std::size_t> indices;
  const std::vector<Step> steps = emu::TransferSteps(Direction::kRead, address);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind == kind) indices.push_back(i);
  }
  return indices;
}

// What matters to the passes: writes that land on a row, or that arm or
// end the commit.
bool Matters(std::uint16_t to, std::uint8_t value) {
  const int row = RowOfRegister(to);
  return (row >= 0 && IsTransferredRow(row)) || (to == CommitRegister && value <= 0x01);
}

std::set<std::pair<std::uint16_t, std::uint8_t>> Named(std::uint16_t address) {
  std::set<std::pair<std::uint16_t, std::uint8_t>> named;
  for (const StrayWrite& w : StrayWritesOfRead(address)) named.insert({w.address, w.value});
  return named;
}

// The addresses the passes read: every row's, the commit register and the
// identity register.
std::vector<std::uint16_t> ReadAddresses() {
  std::set<std::uint16_t> addresses{CommitRegister, kIdentityRegister};
  for (int row = 0; row < kRegisterRows; ++row) {
    if (IsTransferredRow(row)) addresses.insert(RegisterAddressTable[row]);
  }
  return {addresses.begin(), addresses.end()};
}

// Every read the passes make, disturbed every way of up to three rung clock
// edges, one or two lost changes of either line, or three lost changes of
// data out: each write the switch decodes on a row or the commit register is
// one StrayWritesOfRead names, every such read gives 0xFF, and every write
// it names happens.
TEST(StrayWrites, EveryWriteADisturbedReadMakesIsNamedAndReads0xFF) {
  for (const std::uint16_t address : ReadAddresses()) {
    SCOPED_TRACE(testing::Message() << std::hex << "read of 0x" << address);
    std::set<std::pair<std::uint16_t, std::uint8_t>> seen;
    int writes_read_otherwise = 0;
    emu::EmulatedSwitch device(std::chrono::nanoseconds(0));
    const auto play = [&](const std::vector<std::size_t>& ringing, const std::vector<std::size_t>& lost) {
      const Played p = PlayRead(device, address, ringing, lost);
      if (!p.writes.empty() && p.read() != 0xFF) ++writes_read_otherwise;
      seen.insert(p.writes.begin(), p.writes.end());
    };
    // Rings after the direction bit only shift the data bits of a write
    // already decoded: the clock steps up to the direction's and eight
    // after it cover every write.
    std::vector<std::size_t> clocks = StepsOf(address, Step::kClock);
    clocks.resize(2 + 2 * 13 + 2 * 8);
    for (std::size_t a = 0; a < clocks.size(); ++a) {
      play({clocks[a]}, {});
      for (std::size_t b = a; b < clocks.size(); ++b) {
        play({clocks[a], clocks[b]}, {});
        for (std::size_t c = b; c < clocks.size(); ++c) play({clocks[a], clocks[b], clocks[c]}, {});
      }
    }
    std::vector<std::size_t> lines = StepsOf(address, Step::kClock);
    const std::vector<std::size_t> data = StepsOf(address, Step::kData);
    lines.insert(lines.end(), data.begin(), data.end());
    for (std::size_t a = 0; a < lines.size(); ++a) {
      play({}, {lines[a]});
      for (std::size_t b = a + 1; b < lines.size(); ++b) play({}, {lines[a], lines[b]});
    }
    for (std::size_t a = 0; a < data.size(); ++a) {
      for (std::size_t b = a + 1; b < data.size(); ++b) {
        for (std::size_t c = b + 1; c < data.size(); ++c) play({}, {data[a], data[b], data[c]});
      }
    }
    EXPECT_EQ(writes_read_otherwise, 0) << "a read the switch took for a write reads 0xFF";
    const std::set<std::pair<std::uint16_t, std::uint8_t>> named = Named(address);
    // (Lost clock changes beside lost data changes also write 0xFF to
    // registers above 0xF00 that hold nothing.)
    for (const auto& [to, value] : seen) {
      if (!Matters(to, value)) continue;
      EXPECT_TRUE(named.contains({to, value})) << std::hex << "not named: 0x" << to << " = 0x" << int(value);
    }
    for (const auto& [to, value] : named) {
      EXPECT_TRUE(seen.contains({to, value})) << std::hex << "never made: 0x" << to << " = 0x" << int(value);
    }
  }
}

// Two reads in a row, one change lost in each: each write on a row or the
// commit register is one that StrayWritesOfRead names for either read or
// StrayWritesAcross for the two, both then read 0xFF, and every write
// StrayWritesAcross names happens. The second read's change is lost in its
// start: a start that is made begins the switch's decoding anew, and then
// the two reads are each one read that lost a change, which the test above
// covers. The second read is the next row, or one of the reads the passes
// put elsewhere, or a low address (its first bits end up in the address a
// write across the two reads lands on).
TEST(StrayWrites, TwoReadsThatLoseTheirFramingTogetherWriteOnlyWhatIsNamed) {
  const std::vector<std::uint16_t> addresses = ReadAddresses();
  emu::EmulatedSwitch device(std::chrono::nanoseconds(0));
  int across_made = 0;
  for (std::size_t n = 0; n < addresses.size(); ++n) {
    const std::uint16_t first = addresses[n];
    std::set<std::uint16_t> nexts{0x000, 0x003, 0x007, 0x602, CommitRegister, kIdentityRegister};
    if (n + 1 < addresses.size()) nexts.insert(addresses[n + 1]);
    std::vector<std::size_t> lines = StepsOf(first, Step::kClock);
    const std::vector<std::size_t> data = StepsOf(first, Step::kData);
    lines.insert(lines.end(), data.begin(), data.end());
    const std::size_t first_steps = emu::TransferSteps(Direction::kRead, first).size();
    for (const std::uint16_t next : nexts) {
      SCOPED_TRACE(testing::Message() << std::hex << "reads of 0x" << first << " and 0x" << next);
      std::set<std::pair<std::uint16_t, std::uint8_t>> named = Named(first);
      const auto named_next = Named(next);
      named.insert(named_next.begin(), named_next.end());
      std::set<std::pair<std::uint16_t, std::uint8_t>> across;
      for (const StrayWrite& w : StrayWritesAcross(first, next)) across.insert({w.address, w.value});
      std::set<std::pair<std::uint16_t, std::uint8_t>> seen;
      int writes_read_otherwise = 0;
      for (const std::size_t a : lines) {
        // The start's steps: data high (already), clock high, data low, clock low.
        for (std::size_t b = 0; b < 4; ++b) {
          const Played p = PlayReads(device, {first, next}, {}, {a, first_steps + b});
          if (p.writes.empty()) continue;
          // A write of one read alone (the test above) leaves the other read
          // to read what it reads.
          const bool alone = std::all_of(p.writes.begin(), p.writes.end(), [&](const auto& w) { return named.contains(w); });
          if (!alone && p.reads != std::vector<std::uint8_t>{0xFF, 0xFF}) ++writes_read_otherwise;
          seen.insert(p.writes.begin(), p.writes.end());
        }
      }
      EXPECT_EQ(writes_read_otherwise, 0) << "two reads the switch took for a write across them read 0xFF";
      for (const auto& [to, value] : seen) {
        if (!Matters(to, value)) continue;
        EXPECT_TRUE(named.contains({to, value}) || across.contains({to, value}))
            << std::hex << "not named: 0x" << to << " = 0x" << int(value);
      }
      for (const auto& [to, value] : across) {
        EXPECT_TRUE(seen.contains({to, value})) << std::hex << "never made: 0x" << to << " = 0x" << int(value);
        ++across_made;
      }
    }
  }
  // 0x601 then 0x602: the one a Save met, 0x80 written to 0x600.
  const std::vector<StrayWrite> met = StrayWritesAcross(0x601, 0x602);
  EXPECT_NE(std::find(met.begin(), met.end(), StrayWrite{0x600, 0x80}), met.end());
  EXPECT_GT(across_made, 0);
}

TEST(StrayWrites, RowsBelow0x200AreNeverWrittenByTheirOwnReads) {
  // Four ringing edges in one address phase would be needed: the passes do
  // not look for them.
  for (int row = 0; row < kRegisterRows; ++row) {
    if (!IsTransferredRow(row) || RegisterAddressTable[row] >= 0x200) continue;
    EXPECT_TRUE(StrayWritesOfRead(RegisterAddressTable[row]).empty()) << row;
  }
  EXPECT_FALSE(StrayWritesOfRead(0x500).empty());
  // The reads the sweeps put between them write no row.
  for (const StrayWrite& w : StrayWritesOfRead(kIdentityRegister)) {
    const int row = RowOfRegister(w.address);
    EXPECT_TRUE(row < 0 || !IsTransferredRow(row)) << std::hex << w.address;
  }
}

}  // namespace
}  // namespace core
