// The real serial link and transfer passes against the emulated switch:
// line-level truth, exact decoding, the commit register and the fault modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "core/config_transfer.h"
#include "core/register_image.h"
#include "core/serial_link.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"
#include "tests/emu/link_fixture.h"

namespace emu {
namespace {

using namespace std::chrono_literals;

// Puts a fresh emulated switch, a port cabled to it and a link on that port under each test. The
// members are built in the order they stand, and port_ takes device_ while on_ takes port_, so
// reordering them would hand out objects that do not exist yet.
class EmulatedLinkTest : public ::testing::Test {
 protected:
  EmulatedSwitch device_;
  EmulatedPort port_{device_};
  LinkOn on_{port_};
};

TEST_F(EmulatedLinkTest, WriteDrivesAddressDirectionDataAndTrailerBitByBit) {
  port_.StartTrace();
  on_.link.WriteSwitchRegister(0x60B, 0xA5);
  const LineRecord lines = AnalyseLines(port_.trace(), kPowerOnLevels);

  // One entry per rising clock edge, 23 in all: 12 address bits, direction, 8 data bits, 2 trailer
  // bits. Bits go lowest first: 0x60B is 0110 0000 1011, so the wire carries 1, 1, 0, 1 before the
  // zeros. 0xA5 reads the same from either end, so this value alone does not prove the order of
  // the data bits.
  const std::vector<int> expected = {
      1, 1, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0,  // address 0x60B
      1,                                   // write
      1, 0, 1, 0, 0, 1, 0, 1,              // 0xA5
      1, 1,                                // trailer
  };
  EXPECT_EQ(lines.data_at_rises, expected);
  LineLevels wire = kPowerOnLevels;
  EXPECT_EQ(lines.levels, WireLevels(TransferSteps(Direction::kWrite, 0x60B, 0xA5), wire));
  EXPECT_EQ(port_.level_changes(), static_cast<unsigned long>(lines.level_changes));
  // Every step is one write, also the ones that move nothing (the clock,
  // high since power-on, at its first write; data bits equal to the one
  // before); only the moving ones are owed the settle time.
  EXPECT_EQ(lines.line_writes, core::kWriteLineChanges);
  EXPECT_EQ(port_.line_writes(), static_cast<unsigned long>(lines.line_writes));
  EXPECT_TRUE(lines.samples.empty());
  EXPECT_GE(lines.min_gap_after_change, on_.link.LineSettleTime());
  // A transfer leaves the clock low and data out high, the latter from the trailer. Tests that
  // trace a later transfer start from these levels instead of the power-on ones.
  EXPECT_EQ(lines.end.clock, 0);
  EXPECT_EQ(lines.end.data, 1);

  ASSERT_EQ(device_.transfers().size(), 1u);
  EXPECT_EQ(device_.transfers()[0].address, 0x60B);
  EXPECT_EQ(device_.transfers()[0].value, 0xA5);
  EXPECT_EQ(device_.transfers()[0].direction, Direction::kWrite);
  EXPECT_EQ(device_.Register(0x60B), 0xA5);
  EXPECT_EQ(device_.protocol_errors(), 0u);
  EXPECT_EQ(device_.too_fast_changes(), 0u);
}

TEST_F(EmulatedLinkTest, ReadSamplesEightTimesWhileTheClockIsHigh) {
  // 0x0F is stored straight into the switch, without wire traffic. Its two halves differ, so the
  // samples 1, 1, 1, 1, 0, 0, 0, 0 show that the lowest bit arrives first; a reversed order would
  // give 0xF0.
  device_.SetRegister(0x123, 0x0F);
  port_.StartTrace();
  EXPECT_EQ(on_.link.ReadSwitchRegister(0x123), 0x0F);
  const LineRecord lines = AnalyseLines(port_.trace(), kPowerOnLevels);

  // The read has the same 23 clock pulses as a write. In the eight data slots the link holds its
  // own line low while the switch answers on the other one.
  const std::vector<int> expected = {
      1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0,  // address 0x123
      0,                                   // read
      0, 0, 0, 0, 0, 0, 0, 0,              // data out held low
      1, 1,                                // trailer
  };
  EXPECT_EQ(lines.data_at_rises, expected);
  EXPECT_EQ(lines.samples, (std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0}));
  EXPECT_TRUE(lines.samples_while_clock_high);
  LineLevels wire = kPowerOnLevels;
  EXPECT_EQ(lines.levels, WireLevels(TransferSteps(Direction::kRead, 0x123), wire));
  EXPECT_EQ(lines.line_writes, core::kReadLineChanges);
  EXPECT_GE(lines.min_gap_after_change, on_.link.LineSettleTime());
  EXPECT_EQ(lines.end.clock, 0);
  EXPECT_EQ(lines.end.data, 1);
  ASSERT_EQ(device_.transfers().size(), 1u);
  EXPECT_EQ(device_.transfers()[0].direction, Direction::kRead);
  EXPECT_EQ(device_.protocol_errors(), 0u);
  EXPECT_EQ(device_.too_fast_changes(), 0u);
}

// Every step is written whatever the link knows of the lines, and only
// the writes that move a line wait: also after a new port in use, when the
// link knows neither level and times its first write of each line as if it
// moved.
TEST_F(EmulatedLinkTest, EveryStepIsWrittenAndOnlyWritesThatMoveALineWait) {
  struct Case {
    const char* name;
    std::function<void()> before;
  };
  // The two calls name the port already in use, so they change what the link knows and not which
  // wires it drives. The expected levels are therefore the same in all three cases.
  const Case cases[] = {
      {"a transfer after another", [] {}},
      {"after SelectPort", [this] { on_.link.SelectPort(0); }},
      {"after SetLptBaseAddress", [this] { on_.link.SetLptBaseAddress(0x378); }},
  };
  // Takes the lines from their power-on levels to the rest levels. Without this first transfer the
  // first case would start with the clock high and would not match kRestLevels below.
  on_.link.WriteSwitchRegister(0x001, 0x00);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port_.ClearTrace();
    port_.StartTrace();
    // The counter has already moved with the write above and with earlier cases, so only the
    // difference belongs to this case.
    const unsigned long changes_before = port_.level_changes();
    // Runs with the trace already on, so a line write made by the port selection itself would show
    // up as an extra level or an extra write.
    c.before();
    device_.SetRegister(0x2A5, 0x96);
    EXPECT_EQ(on_.link.ReadSwitchRegister(0x2A5), 0x96);
    on_.link.WriteSwitchRegister(0x15A, 0x69);
    port_.StopTrace();
    const LineRecord lines = AnalyseLines(port_.trace(), kRestLevels);
    // The same wire variable goes through both WireLevels calls, so the write's levels are worked
    // out from where the read left the lines. This also covers the join between the two transfers.
    LineLevels wire = kRestLevels;
    std::vector<LineLevels> expected = WireLevels(TransferSteps(Direction::kRead, 0x2A5), wire);
    for (const LineLevels& l : WireLevels(TransferSteps(Direction::kWrite, 0x15A, 0x69), wire)) expected.push_back(l);
    EXPECT_EQ(lines.levels, expected);
    EXPECT_EQ(lines.line_writes, core::kReadLineChanges + core::kWriteLineChanges);
    EXPECT_EQ(port_.level_changes() - changes_before, static_cast<unsigned long>(lines.level_changes));
    EXPECT_GE(lines.min_gap_after_change, on_.link.LineSettleTime());
    EXPECT_EQ(device_.Register(0x15A), 0x69);
  }
  EXPECT_EQ(device_.protocol_errors(), 0u);
  EXPECT_EQ(device_.too_fast_changes(), 0u);
}

// The port's level counter: writes to the cabled port's data and control
// registers that move data bit 0 or strobe bit 0x01, from the power-on
// values (data 0x00, control 0x04).
TEST(EmulatedPortLevels, CountsOnlyWritesThatMoveALine) {
  struct Write {
    std::uint16_t address;
    std::uint8_t value;
    unsigned long writes;   // line_writes() after it
    unsigned long changes;  // level_changes() after it
  };
  EmulatedSwitch device;
  // The cable is on the first address in the list, 0x378; its control register is two above it, at
  // 0x37A. The second address, 0x278, is there to show that writes to a port without the cable are
  // not counted.
  EmulatedPort port(device, {0x378, 0x278, 0, 0}, 0);
  // The counts are running totals over one port, so the order of the rows matters and a new row
  // shifts the totals of those after it. The clock is the inverse of the strobe bit: 0x04 leaves
  // the strobe clear and the clock high, 0x05 sets it and the clock falls, 0x0D keeps it set, and
  // the last 0x04 raises the clock again.
  const Write writes[] = {
      {0x378, 0x00, 1, 0},  // data out already low
      {0x37A, 0x04, 2, 0},  // clock already high
      {0x378, 0x0F, 3, 1},
      {0x378, 0x0F, 4, 1},
      {0x37A, 0x05, 5, 2},
      {0x37A, 0x0D, 6, 2},  // another control bit, the strobe stays set
      {0x378, 0x0E, 7, 3},  // bit 0 falls (the other pins disagree)
      {0x379, 0xFF, 7, 3},  // status is read-only: no line
      {0x278, 0x0F, 7, 3},  // LPT2 has no cable
      {0x27A, 0x04, 7, 3},
      {0x37A, 0x04, 8, 4},
  };
  for (const Write& w : writes) {
    port.Write(w.address, w.value);
    EXPECT_EQ(port.line_writes(), w.writes) << std::hex << w.address << " " << int(w.value);
    EXPECT_EQ(port.level_changes(), w.changes) << std::hex << w.address << " " << int(w.value);
  }
}

TEST_F(EmulatedLinkTest, AddressBitsAboveElevenAreNotSent) {
  const std::vector<int> f00_bits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
  // All three addresses have the same low twelve bits: 0x1F00 & 0xFFF and 0xFF00 & 0xFFF are both
  // 0xF00. They must look alike on the wire, eight zeros and then four ones.
  for (const std::uint16_t address : {std::uint16_t{0xF00}, std::uint16_t{0x1F00}, std::uint16_t{0xFF00}}) {
    SCOPED_TRACE(address);
    device_.ClearTransfers();
    // The trace has to start empty for each address, because the check below takes the first
    // twelve rising edges as this transfer's address.
    port_.ClearTrace();
    port_.StartTrace();
    on_.link.WriteSwitchRegister(address, 0x3C);
    const LineRecord lines = AnalyseLines(port_.trace());
    ASSERT_GE(lines.data_at_rises.size(), 12u);
    EXPECT_EQ(std::vector<int>(lines.data_at_rises.begin(), lines.data_at_rises.begin() + 12), f00_bits);
    ASSERT_EQ(device_.transfers().size(), 1u);
    EXPECT_EQ(device_.transfers()[0].address, 0xF00);
  }
  EXPECT_EQ(device_.Register(0xF00), 0x00) << "a value other than 0x01 leaves the commit register disarmed";
  EXPECT_TRUE(device_.commits().empty());
}

// Thousands of random reads and writes, checked against a plain array that
// knows only the identity register's rule.
TEST(EmulatedLink, RandomTransfersDecodeExactly) {
  // The switch and the link get the same short settle time, which keeps thousands of transfers
  // quick while the link still has to respect the limit that the switch counts against.
  constexpr auto kSettle = 2us;
  EmulatedSwitch device(kSettle);
  EmulatedPort port(device);
  LinkOn on(port, 0x378, kSettle);
  port.StartTrace(200000);
  LineLevels wire = kPowerOnLevels;
  std::vector<LineLevels> wire_levels;
  long steps = 0;
  // Builds the expected wire next to the real one. steps counts the line writes, leaving out
  // samples, which only read; wire_levels takes just the steps that move a line. wire carries the
  // levels from one transfer to the next, so this must be called once per transfer and in the
  // order sent.
  const auto expect_on_wire = [&](Direction direction, std::uint16_t address, std::uint8_t value) {
    const std::vector<Step> transfer = TransferSteps(direction, address, value);
    for (const Step& step : transfer) steps += step.kind != Step::kSample;
    for (const LineLevels& l : WireLevels(transfer, wire)) wire_levels.push_back(l);
  };

  // Seeded from the switch and not left at zero, because many registers hold factory values and a
  // random read may come before the first write to its register.
  std::array<std::uint8_t, 4096> shadow{};
  for (unsigned reg = 0; reg < shadow.size(); ++reg) shadow[reg] = device.Register(static_cast<std::uint16_t>(reg));

  // The fixed seed makes a failing run repeatable with the same standard library, so the transfer
  // number in a message points to the same transfer again.
  std::mt19937 random(20240611);
  // Addresses are drawn from all sixteen bits although the switch decodes twelve. The array and
  // the expected transfers are indexed by the low twelve, so an upper bit that leaked onto the
  // wire would show as a mismatch.
  std::uniform_int_distribution<unsigned> address_of(0, 0xFFFF);
  std::uniform_int_distribution<unsigned> byte_of(0, 0xFF);
  constexpr int kTransfers = 3000;
  std::vector<Transfer> expected;
  for (int i = 0; i < kTransfers; ++i) {
    const auto address = static_cast<std::uint16_t>(address_of(random));
    const auto reg = static_cast<std::uint16_t>(address & 0xFFF);
    if (byte_of(random) & 1) {
      const auto value = static_cast<std::uint8_t>(byte_of(random));
      on.link.WriteSwitchRegister(address, value);
      // A write to the identity register 0xFFF does not stick, so the array keeps its old value.
      // The transfer is still expected in the list below with the value sent, since the list
      // records what was decoded and not what was stored.
      if (reg != 0xFFF) shadow[reg] = value;
      expected.push_back({reg, value, Direction::kWrite, {}});
      expect_on_wire(Direction::kWrite, address, value);
    } else {
      ASSERT_EQ(on.link.ReadSwitchRegister(address), shadow[reg]) << "transfer " << i;
      expected.push_back({reg, shadow[reg], Direction::kRead, {}});
      expect_on_wire(Direction::kRead, address, 0);
    }
  }
  port.StopTrace();

  // The wire, level by level, is the protocol's, with one write a step.
  const LineRecord lines = AnalyseLines(port.trace(), kPowerOnLevels);
  // Finds the first level that differs, so a failure names one position instead of printing both
  // long lists. Both iterators must reach their ends; otherwise a wire that is merely shorter or
  // longer than expected would pass.
  const auto [seen, wanted] =
      std::mismatch(lines.levels.begin(), lines.levels.end(), wire_levels.begin(), wire_levels.end());
  EXPECT_TRUE(seen == lines.levels.end() && wanted == wire_levels.end())
      << "the wire leaves the protocol's levels at change " << (seen - lines.levels.begin()) << " of "
      << wire_levels.size();
  EXPECT_EQ(port.level_changes(), wire_levels.size());
  EXPECT_EQ(port.line_writes(), static_cast<unsigned long>(steps));
  EXPECT_GE(lines.min_gap_after_change, kSettle);

  ASSERT_EQ(device.transfers().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Transfer& seen = device.transfers()[i];
    EXPECT_EQ(seen.address, expected[i].address) << "transfer " << i;
    EXPECT_EQ(seen.value, expected[i].value) << "transfer " << i;
    EXPECT_EQ(seen.direction, expected[i].direction) << "transfer " << i;
    // The expected entries carry no time, so times are checked only against each other: each
    // transfer must be later than the one before.
    if (i > 0) {
      EXPECT_GT(seen.time, device.transfers()[i - 1].time);
    }
  }
  // Compares all 4096 registers, also those that no random read touched, so a write that landed in
  // the wrong register is found here.
  for (unsigned reg = 0; reg < shadow.size(); ++reg) {
    EXPECT_EQ(device.Register(static_cast<std::uint16_t>(reg)), shadow[reg]) << "register " << reg;
  }
  EXPECT_EQ(device.protocol_errors(), 0u);
  EXPECT_EQ(device.too_fast_changes(), 0u);
  EXPECT_EQ(port.FaultCount(), 0u);
}

TEST_F(EmulatedLinkTest, StartUpReadFindsTheFactoryValues) {
  core::ReadAllRegisters(on_.link, on_.image);
  ASSERT_EQ(device_.transfers().size(), 2u * 254);  // every row twice, the rows agreeing
  // Walks the first pass of reads only, in row order. Rows that are not transferred have no entry
  // in the list and must not advance it; the second pass is covered by the count above.
  std::size_t next = 0;
  for (int row = 0; row < core::kRegisterRows; ++row) {
    SCOPED_TRACE(row);
    if (!core::IsTransferredRow(row)) {
      EXPECT_EQ(on_.image[row].value, 0);
      continue;
    }
    // The switch keeps the checksum of its factory values in 0x60B.
    EXPECT_EQ(on_.image[row].value, row == core::ChecksumRow ? 0x90 : core::DefaultRegisterValues[row]);
    EXPECT_EQ(device_.transfers()[next].address, core::RegisterAddressTable[row]);
    EXPECT_EQ(device_.transfers()[next].direction, Direction::kRead);
    ++next;
  }
  EXPECT_EQ(on_.image[0].value, 0xC0) << "register 0x000 has row 0's default, not a spare row's";
  EXPECT_EQ(device_.Register(0x700), 0x00) << "registers outside the table start at 0";
  EXPECT_EQ(device_.Register(0xFFF), 0xDA);
}

TEST_F(EmulatedLinkTest, SaveCommitsAndChecksTheChecksum) {
  // Each case runs a whole save: link check, all registers, arm, apply, link check.
  // behind_the_back sits between arm and apply, after the checksum has gone out, which is the only
  // place where a change can make the sum wrong without the image knowing.
  struct Case {
    const char* name;
    std::function<void()> edit;            // on the image, before the save
    std::function<void()> behind_the_back;  // on the switch, between the commit writes
    bool checksum_ok;
  };
  const Case cases[] = {
      {"factory defaults", [this] { on_.image.LoadFactoryDefaults(); }, [] {}, true},
      {"an edited image",
       [this] {
         // The edit sets no checksum itself. The commit passes only if the value sent to 0x60B
         // fits the edited bytes, so this case shows that the checksum follows the image.
         on_.image.LoadFactoryDefaults();
         on_.image.SetBits(1, 0x02);
         on_.image.ClearBits(56, 0x80);
       },
       [] {}, true},
      {"a register changed after the checksum was written", [this] { on_.image.LoadFactoryDefaults(); },
       [this] { on_.link.WriteSwitchRegister(0x002, 0x01); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_.ClearTransfers();
    // One switch serves all the cases and its commits add up, so the count is checked as a
    // difference.
    const std::size_t commits_before = device_.commits().size();
    c.edit();
    ASSERT_TRUE(core::CheckLink(on_.link).ok());
    ASSERT_TRUE(core::WriteAllRegisters(on_.link, on_.image).confirmed());
    core::ArmCommit(on_.link);
    c.behind_the_back();
    core::ApplyCommit(on_.link);
    ASSERT_TRUE(core::CheckLink(on_.link).ok());

    // A wrong checksum does not stop the commit from being recorded: the third case also adds one
    // entry, with checksum_ok false and a sum other than zero.
    ASSERT_EQ(device_.commits().size(), commits_before + 1);
    const Commit& commit = device_.commits().back();
    EXPECT_EQ(commit.checksum_ok, c.checksum_ok);
    EXPECT_EQ(commit.checksum_ok, commit.sum == 0);
    const std::vector<Transfer>& seen = device_.transfers();
    // Picks the two writes to the commit register out of all the traffic: 0x01 is the arming one,
    // any other value is taken as the applying one. A later match replaces an earlier one, so the
    // last of each kind is compared with the times in the commit.
    std::optional<Transfer> arm;
    std::optional<Transfer> apply;
    for (const Transfer& t : seen) {
      if (t.address != 0xF00 || t.direction != Direction::kWrite) continue;
      (t.value == 0x01 ? arm : apply) = t;
    }
    ASSERT_TRUE(arm && apply);
    EXPECT_EQ(commit.armed, arm->time);
    EXPECT_EQ(commit.applied, apply->time);
    EXPECT_LT(commit.armed, commit.applied);
    EXPECT_EQ(device_.Register(0x60B), on_.image[core::ChecksumRow].value);
  }
  EXPECT_EQ(device_.protocol_errors(), 0u);
}

TEST_F(EmulatedLinkTest, OnlyAOneThenZeroPulseCommits) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> writes;  // to register 0xF00, in order
    std::size_t commits;
  };
  const Case cases[] = {
      {"0x00 alone", {0x00}, 0},
      {"0x01 alone", {0x01}, 0},
      {"another value in between is no command", {0x01, 0x02, 0x00}, 1},
      {"two pulses", {0x01, 0x00, 0x01, 0x00}, 2},
      {"0x01 twice", {0x01, 0x01, 0x00}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own switch, because arming lasts until it is used: after "0x01 alone" a
    // shared switch would still be armed and would commit on the next case's 0x00.
    EmulatedSwitch device;
    EmulatedPort port(device);
    LinkOn on(port);
    for (const std::uint8_t value : c.writes) {
      on.link.WriteSwitchRegister(0x5A0, 0x00);  // other traffic between the commit writes
      on.link.WriteSwitchRegister(core::CommitRegister, value);
    }
    ASSERT_EQ(device.commits().size(), c.commits);
    if (c.commits == 1) {
      const std::vector<Transfer>& seen = device.transfers();
      // Both cases with a single commit have three values, each preceded by a write to 0x5A0, so
      // six transfers. 6 - 5 = 1 is the transfer right after the first filler, the first 0x01. A
      // new single-commit case with another number of values would need another index.
      EXPECT_EQ(device.commits()[0].armed, seen[seen.size() - 5].time) << "armed by the first 0x01";
    }
  }
}

// A fault and the call that undoes it. The test uses one switch for all its cases, so repair must
// take back everything inject did, or the next case starts with two faults.
struct FaultCase {
  const char* name;
  std::function<void(EmulatedSwitch&)> inject;
  std::function<void(EmulatedSwitch&)> repair;
};

TEST_F(EmulatedLinkTest, FaultModesLeaveTheSwitchDeafAndDataInHigh) {
  const FaultCase cases[] = {
      {"no switch on the cable", [](EmulatedSwitch& d) { d.SetAbsent(true); },
       [](EmulatedSwitch& d) { d.SetAbsent(false); }},
      {"data out stuck high", [](EmulatedSwitch& d) { d.SetStuckDataOut(true); },
       [](EmulatedSwitch& d) { d.SetStuckDataOut(std::nullopt); }},
      {"data out stuck low", [](EmulatedSwitch& d) { d.SetStuckDataOut(false); },
       [](EmulatedSwitch& d) { d.SetStuckDataOut(std::nullopt); }},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    device_.ClearTransfers();
    // The previous case ended with 0x12 in this register, so it is set again. 0xC0 differs from
    // both the 0xFF that a dead line reads and the 0x12 that must not arrive, so neither can be
    // mistaken for it.
    device_.SetRegister(0x010, 0xC0);
    c.inject(device_);
    EXPECT_EQ(on_.link.ReadSwitchRegister(0x010), 0xFF);
    on_.link.WriteSwitchRegister(0x010, 0x12);
    EXPECT_EQ(device_.Register(0x010), 0xC0);
    EXPECT_EQ(core::CheckLink(on_.link).status, core::LinkStatus::kNoAnswer);
    // Checked before the repair, while the list can hold only traffic sent under the fault: the
    // read, the write and what CheckLink sent.
    EXPECT_TRUE(device_.transfers().empty());

    c.repair(device_);
    // The first transfers after the repair must already work, so the traffic sent under the fault
    // may not leave the switch in the middle of a transfer.
    EXPECT_TRUE(on_.link.SwitchAnswers());
    on_.link.WriteSwitchRegister(0x010, 0x12);
    EXPECT_EQ(device_.Register(0x010), 0x12);
  }
  EXPECT_EQ(device_.protocol_errors(), 0u);
  EXPECT_EQ(port_.FaultCount(), 0u) << "the port itself is healthy in every case";
}

TEST_F(EmulatedLinkTest, BitFlipsHitTheSelectedDirection) {
  struct Case {
    FlipTarget target;
    std::uint8_t stored;  // after writing 0x3C
    std::uint8_t read;    // reading it back
    unsigned long flips;
  };
  // At a rate of 1.0 each data bit is inverted, and 0x3C ^ 0xFF is 0xC3. With both directions
  // selected the value is stored as 0xC3 and turned back to 0x3C on the way out, so the read looks
  // right although 16 bits were flipped. Address and direction bits are left alone, which is why
  // both transfers still decode.
  const Case cases[] = {
      {FlipTarget::kWrittenBits, 0xC3, 0xC3, 8},
      {FlipTarget::kReadBits, 0x3C, 0xC3, 8},
      {FlipTarget::kBoth, 0xC3, 0x3C, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.target));
    EmulatedSwitch device;
    EmulatedPort port(device);
    LinkOn on(port);
    device.SetBitFlips(1.0, 1, c.target);
    on.link.WriteSwitchRegister(0x700, 0x3C);
    EXPECT_EQ(device.Register(0x700), c.stored);
    EXPECT_EQ(on.link.ReadSwitchRegister(0x700), c.read);
    EXPECT_EQ(device.flipped_bits(), c.flips);
    ASSERT_EQ(device.transfers().size(), 2u);
    EXPECT_EQ(device.transfers()[1].value, c.read) << "a read records what was driven";
    EXPECT_EQ(device.protocol_errors(), 0u);
  }
}

// Runs the same writes with flips at 5 % and returns what the switch decoded.
std::vector<std::uint8_t> DecodedUnderFlips(std::uint64_t seed, unsigned long* flips,
                                            std::vector<std::uint8_t>* sent) {
  EmulatedSwitch device(1us);
  EmulatedPort port(device);
  LinkOn on(port, 0x378, 1us);
  device.SetBitFlips(0.05, seed, FlipTarget::kWrittenBits);
  // The values sent come from their own fixed seed, so two calls differ only in the seed of the
  // flips.
  std::mt19937 random(7);
  sent->clear();
  for (int i = 0; i < 400; ++i) {
    const auto value = static_cast<std::uint8_t>(random());
    sent->push_back(value);
    // The 400 writes go round the 256 registers from 0x700 to 0x7FF, and i = 256 lands on 0x700
    // again. The stored value must therefore be compared right after each write, before a later
    // one replaces it.
    on.link.WriteSwitchRegister(static_cast<std::uint16_t>(0x700 + (i & 0xFF)), value);
    EXPECT_EQ(device.Register(static_cast<std::uint16_t>(0x700 + (i & 0xFF))), device.transfers().back().value);
  }
  *flips = device.flipped_bits();
  std::vector<std::uint8_t> decoded;
  for (const Transfer& t : device.transfers()) decoded.push_back(t.value);
  return decoded;
}

TEST(EmulatedLink, BitFlipsAtARateAreDeterministicPerSeed) {
  unsigned long flips = 0;
  std::vector<std::uint8_t> sent;
  const std::vector<std::uint8_t> first = DecodedUnderFlips(42, &flips, &sent);
  ASSERT_EQ(first.size(), sent.size());
  unsigned long differing_bits = 0;
  // The exclusive or leaves a 1 for each bit that arrived wrong. Each bit crosses the wire once,
  // so no flip can cancel another and the sum must equal the switch's own count.
  for (std::size_t i = 0; i < sent.size(); ++i) differing_bits += std::popcount(unsigned(first[i] ^ sent[i]));
  EXPECT_EQ(differing_bits, flips);
  // The standard deviation is about 12 (the root of 3200 * 0.05 * 0.95), so both bounds lie nearly
  // five deviations from the expected 160.
  EXPECT_GT(flips, 100u);  // 3200 bits at 5 %: 160 expected
  EXPECT_LT(flips, 220u);

  unsigned long again_flips = 0;
  EXPECT_EQ(DecodedUnderFlips(42, &again_flips, &sent), first);
  EXPECT_EQ(again_flips, flips);
  unsigned long other_flips = 0;
  EXPECT_NE(DecodedUnderFlips(43, &other_flips, &sent), first);
}

// The hook that a port test uses: exactly the 0x55 pattern of register
// 0x010 fails to stick.
TEST_F(EmulatedLinkTest, RegisterHookAltersExactlyWhatItSelects) {
  device_.SetRegisterHook([](Direction direction, std::uint16_t address, std::uint8_t value) {
    // The braces with the type are needed: the lambda's return type is deduced, and a plain 0x54
    // would be an int, which does not agree with the std::uint8_t returned below.
    if (direction == Direction::kWrite && address == 0x010 && value == 0x55) return std::uint8_t{0x54};
    return value;
  });
  struct Case {
    std::uint16_t address;
    std::uint8_t written;
    std::uint8_t read_back;
  };
  // The first row is the one the hook selects. The others change the value or the register, one at
  // a time, and must come back as written.
  const Case cases[] = {{0x010, 0x55, 0x54}, {0x010, 0xAA, 0xAA}, {0x011, 0x55, 0x55}, {0x012, 0x55, 0x55}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    on_.link.WriteSwitchRegister(c.address, c.written);
    EXPECT_EQ(on_.link.ReadSwitchRegister(c.address), c.read_back);
  }

  // Takes the place of the first hook. The identity register now reads 0x00 instead of 0xDA, which
  // is enough for the link to say that no switch answers, although all else still works.
  device_.SetRegisterHook([](Direction direction, std::uint16_t address, std::uint8_t value) {
    return direction == Direction::kRead && address == 0xFFF ? std::uint8_t{0x00} : value;
  });
  EXPECT_FALSE(on_.link.SwitchAnswers());
  device_.SetRegisterHook(nullptr);
  EXPECT_TRUE(on_.link.SwitchAnswers());
}

// With a minimum settle time of a second, every change after the first is
// too fast; the transfer is still decoded.
TEST(EmulatedLink, ChangesFasterThanTheSwitchAllowsAreCounted) {
  EmulatedSwitch device(1s);
  EmulatedPort port(device);
  LinkOn on(port);
  port.StartTrace();
  on.link.WriteSwitchRegister(0x60B, 0xA5);
  const LineRecord lines = AnalyseLines(port.trace(), kPowerOnLevels);
  // Guards the subtraction below: with no change at all, 0 - 1 would become a huge unsigned
  // number. The first change has none before it to be too close to, hence one less than the total.
  ASSERT_GT(lines.level_changes, 1);
  EXPECT_EQ(device.too_fast_changes(), static_cast<unsigned long>(lines.level_changes - 1));
  EXPECT_EQ(device.Register(0x60B), 0xA5);
  EXPECT_EQ(device.protocol_errors(), 0u);
}

// The program's own emulated switch is slower than a fast link: at its
// settle time every read is right, at 1 us not all of them are (each read
// bit's falling edge comes one settle time and a status read after the
// rise), and writes are latched right either way.
TEST(EmulatedLink, TheProgramsSwitchMisreadsBelowItsSettleTime) {
  EmulatedSwitch device(kEmulatedSwitchSettle);
  // Misreading has to be switched on. Without it a switch that is driven too fast only counts the
  // changes and still answers right, as in the test above.
  device.SetMisreadWhenTooFast(true);
  EmulatedPort port(device);
  // Both links drive the same port and switch, so the only difference between them is the settle
  // time. Their reads alternate in the loop, which also shows that fast traffic does not spoil the
  // slow link's next read.
  LinkOn at_its_settle(port, 0x378, kEmulatedSwitchSettle);
  LinkOn too_fast(port, 0x378, 1us);
  int good_at_its_settle = 0;
  int good_too_fast = 0;
  for (int i = 0; i < 20; ++i) {
    good_at_its_settle += at_its_settle.link.ReadSwitchRegister(0xFFF) == 0xDA;
    good_too_fast += too_fast.link.ReadSwitchRegister(0xFFF) == 0xDA;
  }
  EXPECT_EQ(good_at_its_settle, 20);
  EXPECT_LT(good_too_fast, 20);
  // Written by the fast link and read back by the slow one, since a read over the fast link could
  // be wrong even when the write was right.
  too_fast.link.WriteSwitchRegister(0x123, 0x5A);
  EXPECT_EQ(device.Register(0x123), 0x5A);
  EXPECT_EQ(at_its_settle.link.ReadSwitchRegister(0x123), 0x5A);
  EXPECT_GT(device.too_fast_changes(), 0u);
  // Compares two constants: were the emulated switch slower than the link's default settle time, a
  // link left at its default would misread it.
  EXPECT_LT(kEmulatedSwitchSettle, core::kLineSettleTime) << "the default settle time must stay clean";
}

}  // namespace
}  // namespace emu
