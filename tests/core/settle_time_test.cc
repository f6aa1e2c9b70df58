// A settle time a technician types, and the measurement of the shortest one
// a switch follows, against emulated switches of known speed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/port_io.h"
#include "core/serial_link.h"
#include "core/settle_time.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"

namespace core {
namespace {

using namespace std::chrono_literals;

// The text must be digits throughout: a sign, space, unit, fraction or exponent is refused and not
// cut off. Leading zeros are allowed, so 0010 means 10, and a number with far too many digits is
// reported as too long, not as malformed.
TEST(ParseSettleTimeTest, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::chrono::microseconds> settle;
    const char* reason_has;  // for a refusal
  };
  // The last entry passes its length explicitly, as the text would otherwise end before the zero
  // byte. The refusal quotes that byte as a question mark.
  const Case cases[] = {
      {"1", 1us, nullptr},
      {"10", 10us, nullptr},
      {"1000", 1000us, nullptr},
      {"0010", 10us, nullptr},
      {"0", std::nullopt, "no time to follow"},
      {"000", std::nullopt, "no time to follow"},
      {"1001", std::nullopt, "longer than the link allows"},
      {"99999999999999999999999", std::nullopt, "longer than the link allows"},
      {"-5", std::nullopt, "cannot be negative"},
      {"", std::nullopt, "No settle time given"},
      {"abc", std::nullopt, "\"abc\" is not a whole number"},
      {"2.5", std::nullopt, "not a whole number"},
      {"10us", std::nullopt, "not a whole number"},
      {" 10", std::nullopt, "not a whole number"},
      {"+10", std::nullopt, "not a whole number"},
      {"1e3", std::nullopt, "not a whole number"},
      {"-", std::nullopt, "not a whole number"},
      {std::string_view("1\0", 2), std::nullopt, "\"1?\" is not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // A tick of 1 ns is fine enough for each value from 1 to 1000 us, so the clock cannot be the
    // cause of a refusal here.
    const SettleTimeChoice choice = ParseSettleTime(c.text, 1ns);
    EXPECT_EQ(choice.settle, c.settle);
    if (c.settle) {
      EXPECT_EQ(choice.reason, "");
    } else {
      EXPECT_NE(choice.reason.find(c.reason_has), std::string::npos) << choice.reason;
      EXPECT_NE(choice.reason.find("from 1 to 1000"), std::string::npos) << "says what is accepted: " << choice.reason;
    }
  }
}

// A settle time must span at least ten clock ticks. At 101 ns that is 1010 ns, so 1 us is refused
// and 2 us is offered; at 4 ms it is 40 ms, beyond the limit of 1000 us, so no value can be
// offered.
TEST(ParseSettleTimeTest, ClockTooCoarse) {
  struct Case {
    std::chrono::nanoseconds tick;
    std::string_view text;
    bool accepted;
    const char* reason_has;
  };
  const Case cases[] = {
      {1ns, "1", true, nullptr},
      {100ns, "1", true, nullptr},  // ten ticks exactly
      {101ns, "1", false, "give 2 us or more"},
      {1us, "9", false, "give 10 us or more"},
      {1us, "10", true, nullptr},
      {4ms, "1000", false, "cannot be timed"},  // a jiffy clock
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tick.count());
    const SettleTimeChoice choice = ParseSettleTime(c.text, c.tick);
    EXPECT_EQ(choice.settle.has_value(), c.accepted) << choice.reason;
    if (!c.accepted) {
      EXPECT_NE(choice.reason.find(c.reason_has), std::string::npos) << choice.reason;
      EXPECT_NE(choice.reason.find("steps of " + std::to_string(c.tick.count()) + " ns"), std::string::npos)
          << choice.reason;
    }
  }
  // This machine's own clock times every accepted value.
  EXPECT_LE(SteadyClockTick(), 100ns);
  // Ten ticks of at most 100 ns fit into 1 us, so the shortest accepted value must pass when no
  // tick is given.
  EXPECT_EQ(ParseSettleTime("1").settle, 1us);
}

// A port that starts failing after a number of accesses, in front of the
// emulated one.
class FailingPort final : public PortIo {
 public:
  // The inner port is held by reference and must outlive this object. Reads and writes draw on the
  // same count of good accesses.
  FailingPort(PortIo& inner, int good_accesses) : inner_(inner), left_(good_accesses) {}
  void Write(std::uint16_t address, std::uint8_t value) override {
    if (Fail()) return;
    inner_.Write(address, value);
  }
  std::uint8_t Read(std::uint16_t address) override { return Fail() ? 0xFF : inner_.Read(address); }
  std::uint16_t LptBase(unsigned index) override { return inner_.LptBase(index); }
  std::string Name() const override { return "failing"; }

 private:
  // Uses up one good access, or, when none are left, records the fault on this and each later
  // access. Write then drops the value and Read returns 0xFF, both without reaching the inner
  // port.
  bool Fail() {
    if (left_ > 0) {
      --left_;
      return false;
    }
    RecordFault("PPWCONTROL failed: No such device");
    return true;
  }
  PortIo& inner_;
  int left_;
};

// The times must descend: the measurement stops at the first one that fails, and the last one
// passed is the shortest.
constexpr std::chrono::microseconds kTryThese[] = {12us, 9us, 6us, 3us, 1us};

// The device is declared before the port because the port is constructed on it. Misreading has to
// be switched on, or reads that come too fast would not show up as wrong values.
struct Switch {
  explicit Switch(std::chrono::nanoseconds min_settle) : device(min_settle), port(device) {
    device.SetMisreadWhenTooFast(true);
  }
  emu::EmulatedSwitch device;
  emu::EmulatedPort port;
};

// Switches of known speed. A switch that needs 6 us misreads at 3 us: each
// read bit's clock fall then comes 3 us and an access after the rise.
TEST(MeasureSettleTimeTest, FindsTheShortestAgainstSwitchesOfKnownSpeed) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds min_settle;
    bool absent;
    std::vector<std::chrono::microseconds> passed;  // trials passed, in order
    std::optional<std::chrono::microseconds> failed;
    std::optional<std::chrono::microseconds> shortest;
    std::chrono::microseconds recommended;
    const char* text_has;
  };
  // The recommendation is twice the shortest time that passed: 6 us gives 12, 9 us gives 18 and 1
  // us gives 2. If even 12 us fails, there is no shortest time and the recommendation is 0.
  const Case cases[] = {
      {"needs 6 us", 6us, false, {12us, 9us, 6us}, 3us, 6us, 12us,
       "down to a settle time of 6 us (20 reads each); at 3 us 0 of 20 did. Recommended settle time: 12 us"},
      {"needs 9 us", 9us, false, {12us, 9us}, 6us, 9us, 18us, "Recommended settle time: 18 us"},
      {"fast switch", 0ns, false, {12us, 9us, 6us, 3us, 1us}, std::nullopt, 1us, 2us,
       "down to a settle time of 1 us (20 reads each), the shortest tried. Recommended settle time: 2 us"},
      {"needs more than tried", 20us, false, {}, 12us, std::nullopt, 0us,
       "did not read 0xDA every time even with a settle time of 12 us (0 of 20 reads did)"},
      {"no switch", 0ns, true, {}, 12us, std::nullopt, 0us, "Check that the switch is powered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Switch on(c.min_settle);
    on.device.SetAbsent(c.absent);
    // 7 us is none of the times tried, so the check after the measurement notices a tried value
    // left behind in the link.
    SerialLink link(on.port, 7us);
    link.SetLptBaseAddress(0x378);
    const SettleMeasurement m = MeasureSettleTime(link, kTryThese, 20);

    EXPECT_EQ(link.LineSettleTime(), 7us) << "the link's settle time is left as it was";
    // A switch that does not answer is a finding, told by the text. The problem field stays empty
    // unless the measurement was cut short or could not start.
    EXPECT_EQ(m.problem, "");
    std::vector<std::chrono::microseconds> passed;
    std::optional<std::chrono::microseconds> failed;
    for (const SettleTrial& t : m.trials) {
      EXPECT_EQ(t.reads, 20);
      if (t.passed()) {
        EXPECT_FALSE(failed) << "nothing is tried after a failure";
        passed.push_back(t.settle);
      } else {
        failed = t.settle;
      }
    }
    EXPECT_EQ(passed, c.passed);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(m.shortest, c.shortest);
    EXPECT_EQ(m.recommended, c.recommended);
    EXPECT_EQ(m.ok(), c.shortest.has_value());
    EXPECT_NE(SettleMeasurementText(m).find(c.text_has), std::string::npos) << SettleMeasurementText(m);
    // Only reads of the identity register: nothing in the switch changed.
    for (const emu::Transfer& t : on.device.transfers()) {
      ASSERT_EQ(t.direction, emu::Direction::kRead);
      ASSERT_EQ(t.address, kIdentityRegister);
    }
    EXPECT_EQ(on.device.protocol_errors(), 0u);
  }
}

TEST(MeasureSettleTimeTest, StopsAndSaysWhy) {
  struct Case {
    const char* name;
    bool no_port;
    int good_accesses;    // before the port fails; -1 never
    int stop_after_reads; // -1 never
    const char* problem_has;
    std::size_t trials;
  };
  // Two reads take 2 * 72 = 144 accesses, so 154 lets the third begin and fail in the first trial.
  // The stop at read 25 comes five reads into the second trial, after the 20 of the first. Trials
  // broken off are counted too.
  const Case cases[] = {
      {"no port", true, -1, -1, "No parallel port is in use", 0},
      // A read is 64 writes and 8 reads: the port dies in the third read.
      {"port fails", false, 2 * 72 + 10, -1, "(failing): PPWCONTROL failed: No such device", 1},
      {"stop request", false, -1, 25, "stopped before its end", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Switch on(0ns);
    // For -1 the budget becomes 1 << 30 accesses, far more than these trials use, so the port just
    // passes everything through.
    FailingPort failing(on.port, c.good_accesses < 0 ? 1 << 30 : c.good_accesses);
    SerialLink link(failing, 7us);
    // A base address of 0 means that no port is in use, and the measurement must end before its
    // first trial.
    link.SetLptBaseAddress(c.no_port ? 0 : 0x378);
    std::atomic<bool> stop{false};
    link.SetStopRequest(&stop);
    int reads = 0;
    // Raises the stop flag from within the chosen read and hands the value back unchanged, so that
    // read itself still succeeds. With -1 the comparison is never true.
    on.device.SetRegisterHook([&](emu::Direction, std::uint16_t, std::uint8_t value) {
      if (++reads == c.stop_after_reads) stop = true;
      return value;
    });
    const SettleMeasurement m = MeasureSettleTime(link, kTryThese, 20);
    EXPECT_NE(m.problem.find(c.problem_has), std::string::npos) << m.problem;
    // When a measurement ends early, its text is the problem alone, with no recommendation drawn
    // from the trials that had passed.
    EXPECT_EQ(SettleMeasurementText(m), m.problem);
    EXPECT_FALSE(m.ok());
    EXPECT_EQ(m.recommended, 0us);
    EXPECT_EQ(m.trials.size(), c.trials);
    EXPECT_EQ(link.LineSettleTime(), 7us);
    if (c.stop_after_reads > 0) {
      // Exactly 25 transfers means that the read under way is completed and no further one is
      // started after the flag is raised.
      EXPECT_EQ(on.device.transfers().size(), static_cast<std::size_t>(c.stop_after_reads));
    }
  }
}

}  // namespace
}  // namespace core
