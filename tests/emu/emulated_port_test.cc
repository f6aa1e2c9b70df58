// The emulated parallel port: its listed bases, its registers, and what an
// access to a port that is not there or that is refused does.
#include "emu/emulated_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/config_transfer.h"
#include "core/serial_link.h"
#include "emu/emulated_switch.h"
#include "tests/emu/link_fixture.h"

namespace emu {
namespace {

TEST(EmulatedPort, ListsItsBasesAndCarriesTheLinkOnTheCabledOne) {
  struct Case {
    EmulatedPort::Bases bases;
    unsigned cabled;
  };
  const Case cases[] = {
      {EmulatedPort::kDefaultBases, 0},
      {{0x3BC, 0, 0, 0}, 0},
      {{0x378, 0x20F, 0, 0}, 1},
      {{0x3BC, 0x378, 0x278, 0x3010}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bases[c.cabled]);
    EmulatedSwitch device;
    EmulatedPort port(device, c.bases, c.cabled);
    for (unsigned index = 0; index < core::kLptPorts; ++index) EXPECT_EQ(port.LptBase(index), c.bases[index]);
    EXPECT_EQ(port.LptBase(4), 0);
    LinkOn on(port, c.bases[c.cabled]);
    EXPECT_EQ(on.link.LptBaseFromBios(static_cast<std::uint16_t>(c.cabled)), c.bases[c.cabled]);
    EXPECT_TRUE(on.link.SwitchAnswers());
    on.link.WriteSwitchRegister(0x123, 0x77);
    EXPECT_EQ(device.Register(0x123), 0x77);
    EXPECT_EQ(port.FaultCount(), 0u);
    EXPECT_EQ(device.protocol_errors(), 0u);
  }
}

TEST(EmulatedPort, DefaultsToLpt1At0x378) {
  EmulatedSwitch device;
  EmulatedPort port(device);
  EXPECT_EQ(port.LptBase(0), 0x378);
  EXPECT_EQ(port.LptBase(1), 0);
  EXPECT_EQ(port.Name(), "emulated switch");
}

TEST(EmulatedPort, AccessWithoutAListedPortIsAFault) {
  EmulatedSwitch device;
  EmulatedPort port(device, {0x378, 0, 0, 0});
  port.Write(0x278, 0x0F);
  EXPECT_EQ(port.FaultCount(), 1u);
  EXPECT_EQ(port.LastFault(), "no emulated parallel port at 0x278");
  EXPECT_EQ(port.Read(0x37B), 0xFF) << "only the three SPP registers exist";
  EXPECT_EQ(port.FaultCount(), 2u);
  EXPECT_EQ(port.LastFault(), "no emulated parallel port at 0x37B");

  EmulatedPort none(device, {0, 0, 0, 0});
  EXPECT_EQ(none.Read(0x379), 0xFF);
  EXPECT_EQ(none.FaultCount(), 1u);
  LinkOn on(none, 0x378);
  EXPECT_FALSE(on.link.SwitchAnswers());
  EXPECT_GT(none.FaultCount(), 1u);
}

TEST(EmulatedPort, StatusShowsDataInOnlyOnTheCabledPort) {
  EmulatedSwitch device;
  EmulatedPort port(device, {0x378, 0x278, 0, 0}, 0);
  const std::uint8_t idle = EmulatedPort::kStatusIdleBits | EmulatedPort::kStatusDataIn;
  EXPECT_EQ(port.Read(0x379), idle);
  EXPECT_EQ(port.Read(0x279), idle);

  LinkOn on(port, 0x278);
  EXPECT_FALSE(on.link.SwitchAnswers()) << "nothing on LPT2's cable";
  EXPECT_TRUE(device.transfers().empty());
  EXPECT_EQ(port.FaultCount(), 0u);
  on.link.SetLptBaseAddress(0x378);
  EXPECT_TRUE(on.link.SwitchAnswers());
}

TEST(EmulatedPort, DataPinsThatDisagreeAreAProtocolError) {
  EmulatedSwitch device;
  EmulatedPort port(device);
  port.Write(0x37A, 0x05);  // clock low, so data may move
  port.Write(0x378, 0x0F);
  port.Write(0x378, 0x00);
  EXPECT_EQ(device.protocol_errors(), 0u);
  port.Write(0x378, 0x03);
  EXPECT_EQ(device.protocol_errors(), 1u);
  port.Write(0x378, 0xF0);  // pins 6-9 are not on the cable
  EXPECT_EQ(device.protocol_errors(), 1u);
  EXPECT_EQ(port.Read(0x378), 0xF0) << "the data register reads back its latch";
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Plays a transfer's steps into the port at 0x378 as the link makes them:
// a step that moves its line by WriteAt with a made-up reading `step`
// after the one before, a step that moves nothing by Write.
class HandingDriver {
 public:
  HandingDriver(EmulatedPort& port, Clock::time_point first, std::chrono::nanoseconds step)
      : port_(port), next_(first), step_(step) {}

  void Play(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      if (s.kind == Step::kSample) {
        port_.Read(0x379);
        continue;
      }
      const bool clock = s.kind == Step::kClock;
      const std::uint8_t value = clock ? (s.level != 0 ? core::kClockHighValue : core::kClockLowValue)
                                       : (s.level != 0 ? core::kDataHighValue : core::kDataLowValue);
      const std::uint16_t address = clock ? 0x37A : 0x378;
      int& level = clock ? clock_ : data_;
      if (level == s.level) {
        port_.Write(address, value);
        continue;
      }
      level = s.level;
      port_.WriteAt(address, value, next_);
      if (clock && s.level == 1) rises_.push_back(next_);
      next_ += step_;
    }
  }
  // The readings handed over with rising clock edges, in order.
  const std::vector<Clock::time_point>& rises() const { return rises_; }

 private:
  EmulatedPort& port_;
  Clock::time_point next_;
  std::chrono::nanoseconds step_;
  int clock_ = 1;  // as after power-on
  int data_ = 0;
  std::vector<Clock::time_point> rises_;
};

// The switch times a change handed over with a reading by that reading,
// and a write that changes nothing for it by nothing at all: the readings
// here lie an hour ahead, so one clock read of the port's own would show as
// a change too soon after the last, and the transfer's time would not be
// the reading of its eighth data bit.
TEST(EmulatedPort, AChangeHandedOverWithAReadingIsTimedByIt) {
  struct Case {
    std::chrono::nanoseconds step;
    bool too_fast;
  };
  for (const Case c : {Case{2us, false}, Case{1500ns, true}}) {
    SCOPED_TRACE(c.step.count());
    EmulatedSwitch device(2us);
    EmulatedPort port(device);
    port.StartTrace();
    HandingDriver driver(port, Clock::now() + 1h, c.step);
    const std::vector<Step> steps = TransferSteps(Direction::kWrite, 0x123, 0x5A);
    driver.Play(steps);

    ASSERT_EQ(device.transfers().size(), 1u);
    // Rises: the address's 12, the direction's, then the data's 8.
    ASSERT_EQ(driver.rises().size(), 12u + 1 + 8 + 2);
    EXPECT_EQ(device.transfers()[0], (Transfer{0x123, 0x5A, Direction::kWrite, driver.rises()[12 + 8]}));
    const unsigned long changes = port.level_changes();
    LineLevels wire = kPowerOnLevels;
    EXPECT_EQ(changes, static_cast<unsigned long>(WireLevels(steps, wire).size()));
    EXPECT_EQ(device.too_fast_changes(), c.too_fast ? changes - 1 : 0u);
    // The trace stamps each change with the same reading.
    std::vector<Clock::time_point> traced_rises;
    for (const EmulatedPort::Access& a : port.trace()) {
      if (a.write && a.offset == 2 && a.value == core::kClockHighValue && a.time > Clock::now()) {
        traced_rises.push_back(a.time);
      }
    }
    EXPECT_EQ(traced_rises, driver.rises());
  }
}

// A write of the level the port already drives is a change to a switch
// that lost the change before it: the switch still gets it, and times it
// with a reading of the port's own when the writer gave none.
TEST(EmulatedPort, AWriteThatMovesNoPortLineStillRemakesALostChange) {
  EmulatedSwitch device;
  EmulatedPort port(device);
  // Everything up to the rise of the eighth data bit, then that rise lost.
  const std::vector<Step> steps = TransferSteps(Direction::kWrite, 0x456, 0xA5);
  int rises = 0;
  std::size_t last_rise = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The start's own rise, the address's 12, the direction's, the data's 8.
    if (steps[i].kind == Step::kClock && steps[i].level == 1 && ++rises == 1 + 12 + 1 + 8) last_rise = i;
  }
  ASSERT_GT(last_rise, 0u);
  HandingDriver driver(port, Clock::now(), 20us);
  driver.Play({steps.begin(), steps.begin() + static_cast<long>(last_rise)});
  device.SetFaults({.lost_change_rate = 1.0});
  driver.Play({steps[last_rise]});
  device.SetFaults({});
  EXPECT_TRUE(device.transfers().empty());

  const unsigned long moves = port.level_changes();
  const Clock::time_point before = Clock::now();
  port.Write(0x37A, core::kClockHighValue);
  const Clock::time_point after = Clock::now();
  EXPECT_EQ(port.level_changes(), moves) << "the port's line did not move";
  ASSERT_EQ(device.transfers().size(), 1u);
  EXPECT_EQ(device.transfers()[0].address, 0x456);
  EXPECT_EQ(device.transfers()[0].value, 0xA5);
  EXPECT_GE(device.transfers()[0].time, before);
  EXPECT_LE(device.transfers()[0].time, after);
}

// The cabled port is found at once, but an address that an earlier listed
// port's registers cover stays that port's, as the list says.
TEST(EmulatedPort, OverlappingBasesBelongToTheFirstListed) {
  EmulatedSwitch device;
  EmulatedPort port(device, {0x378, 0x37A, 0, 0}, 1);
  port.Write(0x37A, 0x05);  // LPT1's control register, not LPT2's data
  EXPECT_EQ(port.Read(0x37A), 0x05);
  EXPECT_EQ(port.line_writes(), 0u) << "nothing reached the cable of LPT2";
  port.Write(0x37C, 0x05);  // LPT2's control register
  EXPECT_EQ(port.line_writes(), 1u);
  EXPECT_EQ(port.FaultCount(), 0u);
}

// Refused as a real port that another program holds: still listed, every
// access a fault with the reason, nothing on the cable, and the link check
// names the reason.
TEST(EmulatedPort, ARefusedPortGivesItsReasonForEveryAccess) {
  const std::string reason = "held by another copy";
  EmulatedSwitch device;
  EmulatedPort port(device, {0x378, 0x278, 0, 0}, 0);
  port.RefuseAccess(reason);
  EXPECT_EQ(port.LptBase(0), 0x378);
  EXPECT_EQ(port.NoPortReason(0), reason);
  EXPECT_EQ(port.NoPortReason(1), "") << "the port without the switch is not held";
  LinkOn on(port);
  EXPECT_EQ(on.link.ReadSwitchRegister(0xFFF), 0xFF);
  on.link.WriteSwitchRegister(0x700, 0x77);
  EXPECT_EQ(port.LastFault(), reason);
  EXPECT_EQ(port.FaultCount(), 64u + 8 + 72) << "every access of both transfers";
  EXPECT_EQ(device.transfers().size(), 0u);
  EXPECT_EQ(device.Register(0x700), 0x00);
  EXPECT_EQ(port.line_writes(), 0u);

  port.ClearFaults();
  const core::LinkCheck check = core::CheckLink(on.link);
  EXPECT_EQ(check.status, core::LinkStatus::kPortFault);
  EXPECT_NE(check.message.find(reason), std::string::npos) << check.message;
}

}  // namespace
}  // namespace emu
