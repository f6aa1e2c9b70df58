// The port test's logic, against the emulated switch.
#include "core/port_test.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/port_io.h"
#include "core/port_probe.h"
#include "core/serial_link.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"

namespace core {
namespace {

// What the page would show, in order.
class RecordingView final : public PortTestView {
 public:
  // A full run leaves 18 entries: ten progress steps, the read result at index 10, "write
  // started", five more steps and the write result at index 17. Tests below index by these
  // positions, so a change in the progress steps moves them.
  std::vector<std::string> events;
  void ShowProgress(int position) override { events.push_back(std::to_string(position)); }
  void ShowReadTestDone(bool pass) override { events.push_back(pass ? "read Pass" : "read Fail"); }
  void ShowWriteTestStarted() override { events.push_back("write started"); }
  void ShowWriteTestDone(bool pass) override { events.push_back(pass ? "write Pass" : "write Fail"); }
};

// Values the tested registers hold before a test: 0x80..0xA3, none of them
// a test pattern or what the hook below makes of one.
std::uint8_t BeforeValue(std::uint16_t reg) { return static_cast<std::uint8_t>(0x80 + reg); }

// The switch, port, link and test are each built on the one before, so their declaration order
// matters. The base address is set to 0x378 and the registers are filled before each test; a test
// with several cases must refill them itself.
class PortTestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    link_.SetLptBaseAddress(0x378);
    ResetRegisters();
  }

  void ResetRegisters() {
    // The write test covers kWriteTestFirstRegister down to register 0, so this loop reaches each
    // register it may touch. SetRegister puts the value straight into the emulated switch, without
    // going over the link.
    for (std::uint16_t r = 0; r <= kWriteTestFirstRegister; ++r) switch_.SetRegister(r, BeforeValue(r));
  }

  void ExpectRegistersAsBefore() {
    for (std::uint16_t r = 0; r <= kWriteTestFirstRegister; ++r) {
      EXPECT_EQ(switch_.Register(r), BeforeValue(r)) << "register " << r;
    }
  }

  emu::EmulatedSwitch switch_{std::chrono::nanoseconds(0)};
  emu::EmulatedPort port_{switch_};
  // The emulator decodes at any speed; the logic, not the timing, is under
  // test here.
  SerialLink link_{port_, std::chrono::nanoseconds(0)};
  PortTest test_{link_};
  RecordingView view_;
};

TEST_F(PortTestFixture, HealthySwitchPassesWithProgressInOrder) {
  // Run does its work only after Arm, and one Arm is good for one Run.
  test_.Arm();
  test_.Run(view_);
  const std::vector<std::string> expected = {
      "0", "5", "10", "15", "20", "25", "30", "35", "40", "45", "read Pass",
      "write started", "75", "85", "90", "95", "100", "write Pass"};
  EXPECT_EQ(view_.events, expected);
  // 100 identity reads and 36 registers, 0x023 down to 0x000, are the most a run can count.
  EXPECT_EQ(test_.read_passes(), 100u);
  EXPECT_EQ(test_.write_passes(), 36u);
  EXPECT_FALSE(test_.read_test_pending());
  EXPECT_FALSE(test_.write_test_pending());
  ExpectRegistersAsBefore();
  EXPECT_EQ(switch_.protocol_errors(), 0u);
}

using emu::Direction;
using Step = std::pair<Direction, std::uint8_t>;

// The transfers the switch saw on one register, in order.
std::vector<Step> StepsOn(const emu::EmulatedSwitch& s, std::uint16_t reg) {
  std::vector<Step> steps;
  for (const emu::Transfer& t : s.transfers()) {
    if (t.address == reg) steps.push_back({t.direction, t.value});
  }
  return steps;
}

TEST_F(PortTestFixture, TransfersOfTheTestInOrder) {
  test_.Arm();
  test_.Run(view_);
  const std::vector<emu::Transfer>& seen = switch_.transfers();
  // A healthy register costs eight transfers, so the log holds 100 + 288 = 388. The exact size
  // also keeps the indexing below in range.
  ASSERT_EQ(seen.size(), 100u + 36u * 8u);
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(seen[i].address, kIdentityRegister);
    EXPECT_EQ(seen[i].direction, Direction::kRead);
  }
  for (int n = 0; n < 36; ++n) {
    // Registers are tested from the highest down: n = 0 is 0x023 and n = 35 is 0x000.
    const auto reg = static_cast<std::uint16_t>(kWriteTestFirstRegister - n);
    SCOPED_TRACE(reg);
    const std::uint8_t before = BeforeValue(reg);
    // Two reads that agree, the two patterns, the write-back and its check.
    const std::array<Step, 8> steps = {{
        {Direction::kRead, before},
        {Direction::kRead, before},
        {Direction::kWrite, 0x55},
        {Direction::kRead, 0x55},
        {Direction::kWrite, 0xAA},
        {Direction::kRead, 0xAA},
        {Direction::kWrite, before},
        {Direction::kRead, before},
    }};
    for (std::size_t k = 0; k < steps.size(); ++k) {
      // The identity reads fill the first 100 places, then each register takes a block of eight.
      // For n = 1 and k = 2 this is entry 110, the write of 0x55 to register 0x022.
      const emu::Transfer& t = seen[100 + 8 * n + k];
      EXPECT_EQ(t.address, reg);
      EXPECT_EQ(t.direction, steps[k].first) << "step " << k;
      EXPECT_EQ(t.value, steps[k].second) << "step " << k;
    }
  }
  EXPECT_TRUE(test_.register_problems().empty());
}

// One register made to misbehave through the switch's hook; every other
// register is healthy.
struct RegisterFault {
  std::vector<std::uint8_t> reads_given;  // what its first reads give instead of its value
  int writebacks_dropped;                 // write-backs of its value the switch ignores
  bool fails_first_pattern;               // 0x55 is latched as 0x54
};

// A register's value is accepted once two reads in a row agree, within at most four reads; without
// that, nothing is written to it. After the patterns the value is written back and read, up to
// kRestoreWrites times, until the read matches. A first pattern that fails skips the second but
// not the write-back.
TEST_F(PortTestFixture, BoundedLearnAndRestoreOnOneRegister) {
  constexpr std::uint16_t kReg = 0x010;
  constexpr std::uint8_t b = 0x90;  // BeforeValue(kReg)
  using RP = RegisterProblem;
  const auto R = [](std::uint8_t v) { return Step{Direction::kRead, v}; };
  const auto W = [](std::uint8_t v) { return Step{Direction::kWrite, v}; };
  struct Case {
    const char* name;
    RegisterFault fault;
    std::vector<Step> steps;  // on kReg
    std::vector<RP> problems;
    unsigned write_passes;
    const char* write_event;
    std::uint8_t after;  // kReg after the test
  };
  // The pass count and the result are separate. One register failing a pattern still gives "write
  // Pass" with 35, but one that was not learnt gives "write Fail" with the same 35, and one that
  // was not restored fails the run even with all 36 passes. Any entry in the problem list is
  // enough to fail the write test.
  const Case kCases[] = {
      {"first two reads differ",
       {{0x11}, 0, false},
       {R(0x11), R(b), R(b), W(0x55), R(0x55), W(0xAA), R(0xAA), W(b), R(b)},
       {}, 36, "write Pass", b},
      {"reads agree at the last chance",
       {{0x11, 0x12}, 0, false},
       {R(0x11), R(0x12), R(b), R(b), W(0x55), R(0x55), W(0xAA), R(0xAA), W(b), R(b)},
       {}, 36, "write Pass", b},
      {"reads never agree: nothing written",
       {{0x11, 0x12, 0x13, 0x14}, 0, false},
       {R(0x11), R(0x12), R(0x13), R(0x14)},
       {{RP::Kind::kNotLearnt, kReg, 0, 0}}, 35, "write Fail", b},
      {"a wrong value read twice in a row is believed",
       {{0x11, 0x11}, 0, false},
       {R(0x11), R(0x11), W(0x55), R(0x55), W(0xAA), R(0xAA), W(0x11), R(0x11)},
       {}, 36, "write Pass", 0x11},
      {"first pattern fails, still restored",
       {{}, 0, true},
       {R(b), R(b), W(0x55), R(0x54), W(b), R(b)},
       {}, 35, "write Pass", b},
      {"write-back dropped once, written again",
       {{}, 1, false},
       {R(b), R(b), W(0x55), R(0x55), W(0xAA), R(0xAA), W(b), R(0xAA), W(b), R(b)},
       {}, 36, "write Pass", b},
      {"write-back dropped every time: reported",
       {{}, kRestoreWrites, false},
       {R(b), R(b), W(0x55), R(0x55), W(0xAA), R(0xAA), W(b), R(0xAA), W(b), R(0xAA), W(b), R(0xAA)},
       {{RP::Kind::kNotRestored, kReg, b, 0xAA}}, 36, "write Fail", 0xAA},
      {"first pattern fails and write-back dropped",
       {{}, kRestoreWrites, true},
       {R(b), R(b), W(0x55), R(0x54), W(b), R(0x54), W(b), R(0x54), W(b), R(0x54)},
       {{RP::Kind::kNotRestored, kReg, b, 0x54}}, 35, "write Fail", 0x54},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResetRegisters();
    // The log runs on from case to case, so without this StepsOn would return the steps of earlier
    // cases too.
    switch_.ClearTransfers();
    // What the hook returns is what a read gives or what a write stores. The lambda is mutable
    // because it counts the reads and dropped write-backs itself; a new one is installed for each
    // case, so both counts start at zero.
    switch_.SetRegisterHook([this, f = c.fault, reads = std::size_t{0}, drops = 0](
                                Direction d, std::uint16_t address, std::uint8_t value) mutable {
      if (address != kReg) return value;
      // The prepared values are used up in order, after which the register's real content comes
      // through. With {0x11, 0x12} the four learning reads give 0x11, 0x12, 0x90 and 0x90, so
      // agreement comes on the last one allowed.
      if (d == Direction::kRead) return reads < f.reads_given.size() ? f.reads_given[reads++] : value;
      if (value == kWritePatternFirst && f.fails_first_pattern) return std::uint8_t{0x54};
      // A write-back is recognised by its value: 0x90 is neither 0x55 nor 0xAA, so the pattern
      // writes are not counted. Returning the current content makes the switch store what it
      // already holds, which amounts to ignoring the write.
      if (value == BeforeValue(kReg) && drops < f.writebacks_dropped) {
        ++drops;
        return switch_.Register(kReg);
      }
      return value;
    });
    RecordingView view;
    test_.Arm();
    test_.Run(view);
    switch_.SetRegisterHook(nullptr);
    EXPECT_EQ(StepsOn(switch_, kReg), c.steps);
    EXPECT_EQ(test_.register_problems(), c.problems);
    EXPECT_EQ(test_.write_passes(), c.write_passes);
    // Faults change the results but not the number of events. The assertion also guards the index
    // 17 below.
    ASSERT_EQ(view.events.size(), 18u);
    EXPECT_EQ(view.events[17], c.write_event);
    EXPECT_EQ(switch_.Register(kReg), c.after);
    // A fault on one register must not spill over: the rest are tested in the same run and have to
    // come back to their own values.
    for (std::uint16_t r = 0; r <= kWriteTestFirstRegister; ++r) {
      if (r == kReg) continue;
      EXPECT_EQ(switch_.Register(r), BeforeValue(r)) << "register " << r;
    }
  }
}

// With bits flipped at random on the cable, no register is left changed
// unseen, save where two faults agree, which no comparison of reads can
// tell from a healthy transfer: two reads in a row of the value before
// the test come back wrong the same way (it is learnt wrong and "restored"
// so), or the last write-back is latched wrong and the read after it comes
// back wrong as the value meant. At a rate of 0.01 that is about one
// register in 650 with flipped reads and one in 400 with both kinds, where
// one read and an unchecked write-back left three to six changed per test.
TEST_F(PortTestFixture, FlippedBitsLeaveNoRegisterChangedUnseen) {
  struct Case {
    emu::FlipTarget target;
    double rate;
  };
  static constexpr Case kCases[] = {
      {emu::FlipTarget::kReadBits, 0.01},    {emu::FlipTarget::kWrittenBits, 0.01}, {emu::FlipTarget::kBoth, 0.01},
      {emu::FlipTarget::kReadBits, 0.05},    {emu::FlipTarget::kWrittenBits, 0.05}, {emu::FlipTarget::kBoth, 0.05},
  };
  // Six cases with 20 seeds each make 120 runs. The seeds are fixed, so a failure can be repeated
  // from the trace message.
  constexpr std::uint64_t kSeeds = 20;
  unsigned not_restored = 0;
  unsigned not_learnt = 0;
  for (const Case& c : kCases) {
    for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
      SCOPED_TRACE(testing::Message() << "target " << static_cast<int>(c.target) << " rate " << c.rate << " seed "
                                      << seed);
      ResetRegisters();
      switch_.ClearTransfers();
      switch_.SetBitFlips(c.rate, seed, c.target);
      RecordingView view;
      test_.Arm();
      test_.Run(view);
      switch_.SetBitFlips(0.0, 0, c.target);

      bool any_problem = false;
      for (std::uint16_t r = 0; r <= kWriteTestFirstRegister; ++r) {
        SCOPED_TRACE(testing::Message() << "register " << r);
        const std::uint8_t now = switch_.Register(r);
        const std::vector<Step> steps = StepsOn(switch_, r);
        const RegisterProblem* problem = nullptr;
        for (const RegisterProblem& p : test_.register_problems()) {
          if (p.address == r) problem = &p;
        }
        any_problem = any_problem || problem != nullptr;
        // A register whose value could not be learnt must not be written at all, since there would
        // be nothing sound to put back. Its log may therefore hold reads only, and its content
        // must be untouched.
        if (problem != nullptr && problem->kind == RegisterProblem::Kind::kNotLearnt) {
          ++not_learnt;
          EXPECT_EQ(now, BeforeValue(r));
          for (const Step& s : steps) EXPECT_EQ(s.first, Direction::kRead);
          continue;
        }
        if (problem != nullptr) {
          ++not_restored;
          // When reads are flipped too, the values in the report may themselves be misread, so
          // they can be compared with the register only in the runs that flip written bits alone.
          if (c.target == emu::FlipTarget::kWrittenBits) {
            // Reads are sound: the report is the register's true state.
            EXPECT_EQ(problem->held, BeforeValue(r));
            EXPECT_EQ(problem->reads, now);
            EXPECT_NE(now, BeforeValue(r));
          }
          continue;
        }
        if (now == BeforeValue(r)) continue;
        // Changed and not reported: only where two faults agreed.
        std::size_t leading_reads = 0;
        while (leading_reads < steps.size() && steps[leading_reads].first == Direction::kRead) ++leading_reads;
        // The reads before the first write are the learning reads, and the last two of them are
        // the pair that was accepted. For reads 0x90, 0xB0, 0xB0 on register 0x010, leading_reads
        // is 3 and the pair agrees on 0xB0 instead of 0x90, so the wrong value was learnt and
        // later written back.
        const bool learnt_wrong = leading_reads >= 2 && steps[leading_reads - 1] == steps[leading_reads - 2] &&
                                  steps[leading_reads - 1].second != BeforeValue(r);
        // The log ends with the last write-back and its check. The test stopped there because the
        // read gave the value it meant, so a logged write that differs from that read arrived
        // flipped: 0x91 stored, for example, while the check was misread as 0x90.
        const bool checked_wrong = steps.size() >= 2 && steps[steps.size() - 2].first == Direction::kWrite &&
                                   steps.back().first == Direction::kRead &&
                                   steps[steps.size() - 2].second != steps.back().second;
        EXPECT_TRUE(learnt_wrong || checked_wrong) << "left changed unseen: " << int{now};
        // Both excuses need a wrong read. With only written bits flipped, the check after the
        // write-back sees the true content, so an unreported change would be an error in the test
        // logic.
        EXPECT_NE(c.target, emu::FlipTarget::kWrittenBits);
      }
      // The expected result is rebuilt from the two conditions that fail the write test: a
      // reported problem, or fewer passes than kWriteTestPassesNeeded.
      EXPECT_EQ(view.events.back(), any_problem || test_.write_passes() < kWriteTestPassesNeeded ? "write Fail"
                                                                                               : "write Pass");
    }
  }
  // The table reaches both bounded paths.
  EXPECT_GT(not_restored, 0u);
  // Without these two counts, the checks on reported registers could pass simply because no run
  // ever reported one.
  EXPECT_GT(not_learnt, 0u);
}

TEST(RegisterProblemTextTest, Table) {
  using RP = RegisterProblem;
  // The fields are the kind, the address, the value held before the test and the value read
  // afterwards. For kNotLearnt the last two carry no information and stay 0.
  const RP restored_010 = {RP::Kind::kNotRestored, 0x010, 0x12, 0x55};
  const RP restored_003 = {RP::Kind::kNotRestored, 0x003, 0x83, 0xAA};
  const RP restored_000 = {RP::Kind::kNotRestored, 0x000, 0x00, 0x01};
  const RP learnt_00f = {RP::Kind::kNotLearnt, 0x00F, 0, 0};
  const RP learnt_023 = {RP::Kind::kNotLearnt, 0x023, 0, 0};
  const RP learnt_001 = {RP::Kind::kNotLearnt, 0x001, 0, 0};
  struct Case {
    std::vector<RP> problems;
    const char* text;
  };
  // The text names one register, the first not restored or, if there is none, the first not
  // learnt, and gives the others as counts. The wording follows those counts: "Nor was 1 more" but
  // "Nor were 2 more", and "writes it again" only when a single register was not restored. An
  // empty list gives an empty text.
  const Case kCases[] = {
      {{}, ""},
      {{restored_010},
       "Register 0x010 could not be restored: it reads 0x55, it held 0x12. Check the cable; Save writes it again."},
      {{restored_000}, "Register 0x000 could not be restored: it reads 0x01, it held 0x00. Check the cable; Save "
                       "writes it again."},
      {{restored_010, restored_003},
       "Register 0x010 could not be restored: it reads 0x55, it held 0x12. Nor could 1 more. Check the cable; Save "
       "writes them again."},
      {{restored_010, restored_003, restored_000},
       "Register 0x010 could not be restored: it reads 0x55, it held 0x12. Nor could 2 more. Check the cable; Save "
       "writes them again."},
      {{learnt_00f},
       "Register 0x00F was not tested: no two reads in a row agreed. Check the cable and run the test again."},
      {{learnt_023, learnt_00f},
       "Register 0x023 was not tested: no two reads in a row agreed. Nor was 1 more. Check the cable and run the "
       "test again."},
      {{learnt_023, learnt_00f, learnt_001},
       "Register 0x023 was not tested: no two reads in a row agreed. Nor were 2 more. Check the cable and run the "
       "test again."},
      // The one not restored leads wherever it stands.
      {{learnt_023, restored_010},
       "Register 0x010 could not be restored: it reads 0x55, it held 0x12. 1 register was not tested. Check the "
       "cable; Save writes it again."},
      {{learnt_023, restored_010, learnt_00f, restored_000},
       "Register 0x010 could not be restored: it reads 0x55, it held 0x12. Nor could 1 more. 2 registers were not "
       "tested. Check the cable; Save writes them again."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RegisterProblemText(c.problems), c.text);
  }
}

// A hook that spoils given reads of the identity register and given
// registers on one pattern each.
struct Faults {
  std::set<int> bad_identity_reads;  // 1-based count of reads of 0xFFF
  std::set<std::uint16_t> fail_first_pattern;
  std::set<std::uint16_t> fail_second_pattern;
};

// The hook keeps its own copy of the faults and its own count of identity reads, starting at zero.
// A new hook is needed for each run, or the 1-based positions would no longer match.
emu::RegisterHook MakeHook(const Faults& faults) {
  return [faults, identity_reads = 0](emu::Direction d, std::uint16_t address, std::uint8_t value) mutable {
    if (d == emu::Direction::kRead && address == kIdentityRegister) {
      ++identity_reads;
      return faults.bad_identity_reads.count(identity_reads) != 0 ? std::uint8_t{0xD8} : value;
    }
    // Only pattern writes are spoiled. The write-backs are 0x80 to 0xA3 and so equal neither 0x55
    // nor 0xAA, which lets a failing register still be restored.
    if (d == emu::Direction::kWrite && value == kWritePatternFirst && faults.fail_first_pattern.count(address) != 0) {
      return std::uint8_t{0x54};
    }
    if (d == emu::Direction::kWrite && value == kWritePatternSecond && faults.fail_second_pattern.count(address) != 0) {
      return std::uint8_t{0xAB};
    }
    return value;
  };
}

TEST_F(PortTestFixture, ThresholdsAndEveryRegisterRestored) {
  struct Case {
    const char* name;
    Faults faults;
    unsigned read_passes;
    unsigned write_passes;
    const char* read_event;
    const char* write_event;
  };
  // The cases sit on both sides of each limit: the read test passes with 100 of 100 and fails with
  // 99, the write test passes with 35 of 36 and fails with 34. Reads 1, 37 and 100 are spoiled in
  // turn to show that each end of the loop counts. A register that fails both patterns costs one
  // pass, not two.
  const Case kCases[] = {
      {"all good", {}, 100, 36, "read Pass", "write Pass"},
      {"99 of 100 reads", {{37}, {}, {}}, 99, 36, "read Fail", "write Pass"},
      {"first read bad", {{1}, {}, {}}, 99, 36, "read Fail", "write Pass"},
      {"last read bad", {{100}, {}, {}}, 99, 36, "read Fail", "write Pass"},
      {"35 of 36, 0x55 fails", {{}, {0x011}, {}}, 100, 35, "read Pass", "write Pass"},
      {"35 of 36, 0xAA fails", {{}, {}, {0x000}}, 100, 35, "read Pass", "write Pass"},
      {"34 of 36", {{}, {0x023}, {0x00A}}, 100, 34, "read Pass", "write Fail"},
      {"a register failing both", {{}, {0x005}, {0x005}}, 100, 35, "read Pass", "write Pass"},
      {"every register 0x55", {{}, {[] {
                                   std::set<std::uint16_t> all;
                                   // 0x23 is the first register the write test takes, so the set
                                   // holds all 36 and no pass is left.
                                   for (std::uint16_t r = 0; r <= 0x23; ++r) all.insert(r);
                                   return all;
                                 }()}, {}}, 100, 0, "read Pass", "write Fail"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResetRegisters();
    switch_.SetRegisterHook(MakeHook(c.faults));
    RecordingView view;
    test_.Arm();
    test_.Run(view);
    switch_.SetRegisterHook(nullptr);
    EXPECT_EQ(test_.read_passes(), c.read_passes);
    EXPECT_EQ(test_.write_passes(), c.write_passes);
    ASSERT_EQ(view.events.size(), 18u);
    EXPECT_EQ(view.events[10], c.read_event);
    EXPECT_EQ(view.events[17], c.write_event);
    // A failing register is written back like a passing one.
    ExpectRegistersAsBefore();
    EXPECT_TRUE(test_.register_problems().empty());
  }
}

TEST_F(PortTestFixture, UnarmedRunTouchesNothing) {
  // Nothing has been armed yet, so not even the port lines may move.
  test_.Run(view_);
  EXPECT_TRUE(view_.events.empty());
  EXPECT_TRUE(switch_.transfers().empty());
  EXPECT_EQ(port_.line_writes(), 0u);

  test_.Arm();
  test_.Run(view_);
  // The finished run left events and transfers behind. Both are emptied so that whatever appears
  // afterwards can come only from the second Run.
  view_.events.clear();
  switch_.ClearTransfers();
  test_.Run(view_);  // a second tick of the same test
  EXPECT_TRUE(view_.events.empty());
  EXPECT_TRUE(switch_.transfers().empty());
}

TEST_F(PortTestFixture, BrokenLinksFailBothTestsAndLeaveRegisters) {
  struct Case {
    const char* name;
    void (*arrange)(emu::EmulatedSwitch&);
    std::uint16_t base;
  };
  // The arranging lambdas capture nothing, so they convert to plain function pointers and the
  // table can be constexpr.
  static constexpr Case kCases[] = {
      {"no port known", [](emu::EmulatedSwitch&) {}, 0},
      {"no switch on the cable", [](emu::EmulatedSwitch& s) { s.SetAbsent(true); }, 0x378},
      {"data line stuck low", [](emu::EmulatedSwitch& s) { s.SetStuckDataOut(false); }, 0x378},
      {"data line stuck high", [](emu::EmulatedSwitch& s) { s.SetStuckDataOut(true); }, 0x378},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResetRegisters();
    c.arrange(switch_);
    link_.SetLptBaseAddress(c.base);
    RecordingView view;
    test_.Arm();
    test_.Run(view);
    // Both faults are lifted whichever case set them, so that the next case starts with a working
    // switch.
    switch_.SetAbsent(false);
    switch_.SetStuckDataOut(std::nullopt);
    EXPECT_LT(test_.read_passes(), kReadTestPassesNeeded);
    EXPECT_LT(test_.write_passes(), kWriteTestPassesNeeded);
    // Even with a dead link the run goes through to the end and reports both results, so the view
    // is not left waiting.
    ASSERT_EQ(view.events.size(), 18u);
    EXPECT_EQ(view.events[10], "read Fail");
    EXPECT_EQ(view.events[17], "write Fail");
    ExpectRegistersAsBefore();
    // Nothing on the cable answers, so every read agrees and nothing is
    // left changed: no register to name.
    EXPECT_TRUE(test_.register_problems().empty());
  }
}

// With base 0 an armed run still goes through its steps, but neither it nor the probe may reach
// the hardware. The probe reports no fault, because an access that was not made cannot fail.
TEST_F(PortTestFixture, NoPortMeansNoAccessAtAll) {
  link_.SetLptBaseAddress(0);
  test_.Arm();
  test_.Run(view_);
  EXPECT_EQ(port_.line_writes(), 0u);
  EXPECT_TRUE(switch_.transfers().empty());
  EXPECT_EQ(ProbePort(link_), "");
}

TEST_F(PortTestFixture, FaultRecordClearedBeforeTheTestAndReportedAfter) {
  // A base the platform does not list: every access is a backend fault.
  link_.SetLptBaseAddress(0x3BC);
  EXPECT_NE(ProbePort(link_), "");
  test_.Arm();
  test_.Run(view_);
  // Run drops the old faults when it starts, so what PortFault returns here was caused by the run
  // itself and not left by the probe above.
  const std::string after_test = PortFault(link_);
  EXPECT_NE(after_test, "");
  EXPECT_EQ(after_test, link_.port().LastFault());

  // A port that works must not inherit the message of the one before: after a run on 0x378 the
  // fault text is empty and all 100 reads pass.
  link_.SetLptBaseAddress(0x378);
  test_.Arm();
  test_.Run(view_);  // clears what the bad port left
  EXPECT_EQ(PortFault(link_), "");
  EXPECT_EQ(test_.read_passes(), 100u);
}

}  // namespace
}  // namespace core
