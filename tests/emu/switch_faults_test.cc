// The faults a cable or a bad switch makes, driven line by line with
// made-up timestamps: what the switch decodes under each, that each fault
// is exactly the line event it claims to be, and that a seed fixes them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/config_transfer.h"
#include "emu/emulated_switch.h"
#include "tests/emu/line_driver.h"

namespace emu {
namespace {

using namespace std::chrono_literals;

// A transfer as decoded, without its time.
struct Decoded {
  std::uint16_t address;
  std::uint8_t value;
  Direction direction;
  bool operator==(const Decoded&) const = default;
};

std::vector<Decoded> DecodedBy(const EmulatedSwitch& device) {
  std::vector<Decoded> decoded;
  for (const Transfer& t : device.transfers()) decoded.push_back({t.address, t.value, t.direction});
  return decoded;
}

bool Hits(FlipTarget target, FlipTarget kind) {
  return (static_cast<unsigned>(target) & static_cast<unsigned>(kind)) != 0;
}

FaultPlan WithSeed(FaultPlan plan, std::uint64_t seed) {
  plan.seed = seed;
  return plan;
}

// Four transfers of both kinds, 272 line calls.
void DriveSomeTraffic(LineDriver& lines) {
  lines.Write(0x0A5, 0x3C);
  lines.Read(0x0A5);
  lines.Write(0x5A0, 0xC3);
  lines.Read(0xFFF);
}

TEST(SwitchFaults, EveryChangeLostLeavesTheSwitchDeafUntilRepaired) {
  EmulatedSwitch device(0ns);
  device.SetFaults({.seed = 1, .lost_change_rate = 1.0});
  LineDriver lines(device, 10us, true);
  lines.Write(0x700, 0x45);
  EXPECT_EQ(lines.Read(0xFFF), 0xFF) << "data in stays released";
  EXPECT_TRUE(device.transfers().empty());
  EXPECT_EQ(device.Register(0x700), 0x00);
  // The switch keeps the levels the cable was connected with (clock low,
  // data high); every call that differs from them is a change it loses, a
  // write of the PC's own level again too, and none other.
  unsigned long differing = 0;
  for (const LineCall& c : lines.calls()) differing += c.high != !c.clock;
  EXPECT_EQ(device.lost_changes(), differing);

  device.SetFaults({});
  lines.Write(0x700, 0x45);
  EXPECT_EQ(lines.Read(0x700), 0x45);
  EXPECT_EQ(DecodedBy(device), (std::vector<Decoded>{{0x700, 0x45, Direction::kWrite}, {0x700, 0x45, Direction::kRead}}));
  EXPECT_EQ(device.protocol_errors(), 0u);
}

// A fault is exactly one line event: a switch that suffered one decodes as
// a sound switch does that got the same calls with one of them left out
// (lost) or seen as three (doubled). The seeds that gave exactly one fault
// of the kind are checked; each must match one edited call.
TEST(SwitchFaults, AGlitchOrALostChangeIsOneEditedLineCall) {
  struct Case {
    const char* name;
    FaultPlan plan;
    CallEdit edit;
    bool clock_only;
    std::function<unsigned long(const EmulatedSwitch&)> events;  // of this kind
    std::function<unsigned long(const EmulatedSwitch&)> all;     // of any kind
  };
  const auto lost_glitches = [](const EmulatedSwitch& d) { return d.lost_glitches(); };
  const auto doubled_glitches = [](const EmulatedSwitch& d) { return d.doubled_glitches(); };
  const auto glitches = [](const EmulatedSwitch& d) { return d.lost_glitches() + d.doubled_glitches(); };
  const auto lost_changes = [](const EmulatedSwitch& d) { return d.lost_changes(); };
  const Case cases[] = {
      {"a lost glitch: a clock change the switch never got", {.glitch_rate = 0.01}, CallEdit::kDrop, true,
       lost_glitches, glitches},
      {"a doubled glitch: a clock change seen as three", {.glitch_rate = 0.01}, CallEdit::kTriple, true,
       doubled_glitches, glitches},
      {"a lost change: a call of either line the switch never got", {.lost_change_rate = 0.005}, CallEdit::kDrop,
       false, lost_changes, lost_changes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int singles = 0;
    int changed_the_decode = 0;
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
      EmulatedSwitch faulty(0ns);
      faulty.SetFaults(WithSeed(c.plan, seed));
      LineDriver lines(faulty, 10us, true);
      DriveSomeTraffic(lines);
      if (c.events(faulty) != 1 || c.all(faulty) != 1) continue;
      ++singles;
      SCOPED_TRACE(testing::Message() << "seed " << seed);

      EmulatedSwitch sound(0ns);
      Replay(sound, lines.calls());
      if (sound.transfers() != faulty.transfers()) ++changed_the_decode;
      bool matched = false;
      for (std::size_t i = 0; i < lines.calls().size() && !matched; ++i) {
        if (c.clock_only && !lines.calls()[i].clock) continue;
        EmulatedSwitch edited(0ns);
        Replay(edited, lines.calls(), i, c.edit);
        matched = edited.transfers() == faulty.transfers() && edited.protocol_errors() == faulty.protocol_errors();
      }
      EXPECT_TRUE(matched) << "no single edited call decodes as the faulty switch did";
    }
    EXPECT_GE(singles, 10) << "too few seeds gave one fault of this kind";
    EXPECT_GT(changed_the_decode, 0) << "not one of them changed what the switch decoded";
  }
}

// Each burst inverts burst_length consecutive bits of its target, counted
// over the transfers in the order the switch meets their data bits; bits
// outside the target are never touched.
TEST(SwitchFaults, BurstsInvertRunsOfTheirLengthAcrossTransfers) {
  constexpr int kLength = 5;
  for (const FlipTarget target : {FlipTarget::kWrittenBits, FlipTarget::kReadBits, FlipTarget::kBoth}) {
    SCOPED_TRACE(static_cast<int>(target));
    EmulatedSwitch device(0ns);
    device.SetFaults({.seed = 5, .burst_rate = 0.02, .burst_length = kLength, .burst_target = target});
    LineDriver lines(device, 10us);
    std::mt19937 random(3);
    std::vector<bool> flipped;    // each bit of the target, inverted or not
    std::vector<int> transfer_of;  // the transfer each of them belongs to
    int transfer = 0;
    const auto add = [&](std::uint8_t flips) {
      for (int bit = 0; bit < 8; ++bit) {
        flipped.push_back(((flips >> bit) & 1u) != 0);
        transfer_of.push_back(transfer);
      }
      ++transfer;
    };
    for (int i = 0; i < 300; ++i) {
      const auto reg = static_cast<std::uint16_t>(0x100 + i);
      const auto value = static_cast<std::uint8_t>(random());
      lines.Write(reg, value);
      const std::uint8_t latched = device.Register(reg);
      const std::uint8_t read = lines.Read(reg);
      if (Hits(target, FlipTarget::kWrittenBits)) {
        add(value ^ latched);
      } else {
        EXPECT_EQ(latched, value);
      }
      if (Hits(target, FlipTarget::kReadBits)) {
        add(latched ^ read);
      } else {
        EXPECT_EQ(read, latched);
      }
    }

    unsigned long total = 0;
    int crossing = 0;
    for (std::size_t i = 0; i < flipped.size();) {
      if (!flipped[i]) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < flipped.size() && flipped[end]) ++end;
      const std::size_t run = end - i;
      total += run;
      // Bursts may follow each other at once; only the last may be cut short.
      if (end < flipped.size()) {
        EXPECT_EQ(run % kLength, 0u) << "a run of " << run << " at bit " << i;
      }
      if (transfer_of[i] != transfer_of[end - 1]) ++crossing;
      i = end;
    }
    EXPECT_EQ(device.flipped_bits(), total);
    EXPECT_EQ(device.bursts(), (total + kLength - 1) / kLength);
    EXPECT_GT(device.bursts(), 20u);
    EXPECT_GT(crossing, 0) << "no burst ran into the next transfer";
    EXPECT_EQ(device.protocol_errors(), 0u) << "flips change values, never the framing";
  }
}

TEST(SwitchFaults, AStuckReadBitHoldsItsLevelInEveryRead) {
  struct Case {
    int bit;
    bool level;
    std::uint16_t address;
    std::uint8_t holds;
    std::uint8_t reads;
  };
  const Case cases[] = {
      {0, true, 0x123, 0x00, 0x01},
      {7, false, 0x123, 0xFF, 0x7F},
      {3, true, 0x123, 0x08, 0x08},  // already at the stuck level
      {4, false, 0xFFF, 0xDA, 0xCA},  // the identity register no longer answers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bit " << c.bit << " at " << c.level);
    EmulatedSwitch device(0ns);
    device.SetFaults({.stuck_read_bit = c.bit, .stuck_read_level = c.level});
    LineDriver lines(device, 10us);
    if (c.address != 0xFFF) lines.Write(c.address, c.holds);
    EXPECT_EQ(device.Register(c.address), c.holds) << "writes are latched as sent";
    EXPECT_EQ(lines.Read(c.address), c.reads);
    EXPECT_EQ(lines.Read(c.address), c.reads) << "every read, not the first alone";
    EXPECT_EQ(device.transfers().back().value, c.reads) << "the transfer records what was driven";
    device.SetFaults({});
    EXPECT_EQ(lines.Read(c.address), c.holds);
  }
}

// Register 0xF00 answers a read with 0x01 while armed and 0x00 otherwise;
// its two faults as the header states them.
TEST(SwitchFaults, CommitRegisterAnswersWhetherItIsArmed) {
  struct Case {
    const char* name;
    CommitFault fault;
    std::vector<std::uint8_t> writes;
    std::vector<std::uint8_t> reads;  // after each write
    std::size_t commits;
  };
  const Case cases[] = {
      {"a whole pulse", CommitFault::kNone, {0x01, 0x00}, {0x01, 0x00}, 1},
      {"another value is no command", CommitFault::kNone, {0x01, 0x02, 0x00}, {0x01, 0x01, 0x00}, 1},
      {"0x01 again keeps it armed", CommitFault::kNone, {0x01, 0x01, 0x00}, {0x01, 0x01, 0x00}, 1},
      {"0x00 alone", CommitFault::kNone, {0x00}, {0x00}, 0},
      {"ignores writes", CommitFault::kIgnoresWrites, {0x01, 0x00}, {0x00, 0x00}, 0},
      {"loses the close", CommitFault::kLosesClose, {0x01, 0x00, 0x00}, {0x01, 0x01, 0x01}, 0},
      {"loses the close, another value changes nothing", CommitFault::kLosesClose, {0x01, 0x02}, {0x01, 0x01}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatedSwitch device(0ns);
    device.SetFaults({.commit = c.fault});
    LineDriver lines(device, 10us);
    EXPECT_EQ(lines.Read(core::CommitRegister), 0x00);
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "after write " << i);
      lines.Write(core::CommitRegister, c.writes[i]);
      EXPECT_EQ(device.Register(core::CommitRegister), c.reads[i]);
      EXPECT_EQ(lines.Read(core::CommitRegister), c.reads[i]);
    }
    EXPECT_EQ(device.commits().size(), c.commits);
    device.SetRegister(core::CommitRegister, 0x01);
    EXPECT_EQ(device.Register(core::CommitRegister), c.reads.back()) << "nothing but a write arms it";
  }
}

// A doubled pulse in the low address bits of a write of 0x00 to 0xF80
// shifts the decoder by one bit: the switch sees a write of 0x01 to 0xF00.
TEST(SwitchFaults, StrayTransfersReachTheCommitRegister) {
  EmulatedSwitch device(0ns);
  device.SetFaults({.seed = 11, .glitch_rate = 0.02});
  LineDriver lines(device, 10us);
  for (int i = 0; i < 300; ++i) lines.Write(0xF80, 0x00);
  int strays = 0;
  int arms = 0;
  for (const Decoded& d : DecodedBy(device)) {
    if (d == Decoded{0xF80, 0x00, Direction::kWrite}) continue;
    ++strays;
    arms += d == Decoded{core::CommitRegister, 0x01, Direction::kWrite};
  }
  EXPECT_GT(device.doubled_glitches(), 0u);
  EXPECT_GT(strays, arms);
  EXPECT_GT(arms, 0) << "no stray write armed the commit register";
}

struct Outcome {
  std::vector<Decoded> decoded;
  std::vector<std::uint8_t> reads;
  std::vector<unsigned long> counts;  // flips, bursts, lost and doubled glitches, lost changes, protocol errors

  bool operator==(const Outcome&) const = default;
};

// The same 200 transfers, whatever the faults.
Outcome RunUnder(const FaultPlan& plan) {
  EmulatedSwitch device(0ns);
  device.SetFaults(plan);
  LineDriver lines(device, 10us);
  std::mt19937 random(99);
  Outcome out;
  for (int i = 0; i < 200; ++i) {
    const auto reg = static_cast<std::uint16_t>(0x200 + (random() & 0xFF));
    if (random() & 1) {
      lines.Write(reg, static_cast<std::uint8_t>(random()));
    } else {
      out.reads.push_back(lines.Read(reg));
    }
  }
  out.decoded = DecodedBy(device);
  out.counts = {device.flipped_bits(),     device.bursts(),       device.lost_glitches(),
                device.doubled_glitches(), device.lost_changes(), device.protocol_errors()};
  return out;
}

TEST(SwitchFaults, EachFaultAloneOrAllTogetherAreFixedByTheSeed) {
  struct Case {
    const char* name;
    FaultPlan plan;
    std::vector<bool> counted;  // which fault counters (the first five of Outcome::counts) may count
  };
  const Case cases[] = {
      {"flips", {.flip_rate = 0.02}, {true, false, false, false, false}},
      {"bursts", {.burst_rate = 0.01, .burst_length = 3}, {true, true, false, false, false}},
      {"glitches", {.glitch_rate = 0.005}, {false, false, true, true, false}},
      {"lost changes", {.lost_change_rate = 0.003}, {false, false, false, false, true}},
      {"stuck read bit", {.stuck_read_bit = 2, .stuck_read_level = true}, {false, false, false, false, false}},
      {"all together",
       {.flip_rate = 0.01,
        .burst_rate = 0.005,
        .glitch_rate = 0.003,
        .lost_change_rate = 0.002,
        .stuck_read_bit = 6,
        .commit = CommitFault::kLosesClose},
       {true, true, true, true, true}},
  };
  const Outcome clean = RunUnder({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome first = RunUnder(WithSeed(c.plan, 7));
    EXPECT_EQ(RunUnder(WithSeed(c.plan, 7)), first);
    EXPECT_NE(first.decoded, clean.decoded);
    for (std::size_t i = 0; i < c.counted.size(); ++i) {
      if (!c.counted[i]) {
        EXPECT_EQ(first.counts[i], 0u) << "counter " << i << ", of a kind that is off";
      }
    }
    if (c.plan.stuck_read_bit) continue;  // nothing drawn: the same for every seed
    EXPECT_NE(RunUnder(WithSeed(c.plan, 8)).decoded, first.decoded);
  }
  const Outcome all = RunUnder(WithSeed(cases[5].plan, 7));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_GT(all.counts[i], 0u) << "counter " << i << " with every fault on";
}

// The record of injected faults, kept for a replay of a run, holds each
// fault the counters count, in order, placed by the transfers decoded
// before it; off, it holds nothing.
TEST(SwitchFaults, TheFaultRecordHoldsWhatTheCountersCount) {
  const FaultPlan plan{.seed = 5, .flip_rate = 0.01, .glitch_rate = 0.003, .lost_change_rate = 0.002};
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    EmulatedSwitch device(0ns);
    device.SetFaults(plan);
    device.RecordFaults(on);
    LineDriver lines(device, 10us);
    for (int i = 0; i < 100; ++i) DriveSomeTraffic(lines);
    unsigned long counted[4] = {};
    unsigned long long last = 0;
    for (const InjectedFault& f : device.injected()) {
      ++counted[static_cast<int>(f.kind)];
      EXPECT_GE(f.before_transfer, last);
      last = f.before_transfer;
    }
    EXPECT_LE(last, device.transfer_count());
    const unsigned long expected[4] = {device.flipped_bits(), device.lost_glitches(), device.doubled_glitches(),
                                       device.lost_changes()};
    for (int k = 0; k < 4; ++k) {
      EXPECT_GT(expected[k], 0u) << "kind " << k;
      EXPECT_EQ(counted[k], on ? expected[k] : 0u) << "kind " << k;
    }
  }
}

// SetBitFlips is the plan's independent flips alone: the same seed flips
// the same bits either way, and it leaves the plan's other faults on.
TEST(SwitchFaults, SetBitFlipsIsThePlansIndependentFlips) {
  const FaultPlan flips{.seed = 42, .flip_rate = 0.05, .flip_target = FlipTarget::kWrittenBits};
  EmulatedSwitch by_plan(0ns);
  by_plan.SetFaults(flips);
  EmulatedSwitch by_call(0ns);
  by_call.SetFaults({.stuck_read_bit = 0, .stuck_read_level = true});
  by_call.SetBitFlips(0.05, 42, FlipTarget::kWrittenBits);
  LineDriver plan_lines(by_plan, 10us);
  LineDriver call_lines(by_call, 10us);
  for (int i = 0; i < 50; ++i) {
    plan_lines.Write(static_cast<std::uint16_t>(0x300 + i), 0x5A);
    call_lines.Write(static_cast<std::uint16_t>(0x300 + i), 0x5A);
  }
  EXPECT_EQ(DecodedBy(by_call), DecodedBy(by_plan));
  EXPECT_GT(by_plan.flipped_bits(), 0u);
  EXPECT_EQ(call_lines.Read(0x300) & 0x01, 0x01) << "the stuck bit is still stuck";
}

TEST(SwitchFaults, APlanOutOfRangeIsRefused) {
  const FaultPlan cases[] = {
      {.burst_rate = 0.1, .burst_length = 0},
      {.stuck_read_bit = 8},
      {.stuck_read_bit = -1},
  };
  for (const FaultPlan& plan : cases) {
    EmulatedSwitch device(0ns);
    EXPECT_THROW(device.SetFaults(plan), std::invalid_argument);
  }
}

}  // namespace
}  // namespace emu
