// The switch model driven line by line with made-up timestamps: decoding,
// read timing, malformed sequences, the settle-time check and the bounded
// transfer log.
#include "emu/emulated_switch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "tests/emu/line_driver.h"

namespace emu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(EmulatedSwitch, DecodesWriteAndReadFromLineLevels) {
  EmulatedSwitch device(10us);
  LineDriver lines(device, 10us);
  lines.Write(0x60B, 0xA5);
  const Clock::time_point write_end = lines.now();
  EXPECT_EQ(lines.Read(0x60B), 0xA5);
  EXPECT_EQ(lines.Read(0xFFF), 0xDA);

  ASSERT_EQ(device.transfers().size(), 3u);
  EXPECT_EQ(device.transfers()[0].address, 0x60B);
  EXPECT_EQ(device.transfers()[0].value, 0xA5);
  EXPECT_EQ(device.transfers()[0].direction, Direction::kWrite);
  // Latched at the rising edge of the eighth data bit: before the trailer's
  // five changes and the clock fall of that bit.
  EXPECT_EQ(device.transfers()[0].time, write_end - 6 * 10us);
  EXPECT_EQ(device.transfers()[1].direction, Direction::kRead);
  EXPECT_EQ(device.transfers()[2].value, 0xDA);
  EXPECT_EQ(device.Register(0x60B), 0xA5);
  EXPECT_EQ(device.protocol_errors(), 0u);
  EXPECT_EQ(device.too_fast_changes(), 0u);
}

// Bit i is on data in from the falling edge before its pulse until the
// falling edge after it; data in is released (high) outside the data phase.
TEST(EmulatedSwitch, DrivesReadBitsFromTheFallingEdgeBeforeEachSample) {
  EmulatedSwitch device(10us);
  device.SetRegister(0x123, 0x5A);  // 0,1,0,1,1,0,1,0 from bit 0
  LineDriver lines(device, 10us);
  lines.Start();
  lines.Address(0x123);
  lines.DataTo(false);
  lines.ClockTo(true);
  EXPECT_TRUE(device.DataIn()) << "nothing driven during the direction pulse";
  for (int bit = 0; bit < 8; ++bit) {
    SCOPED_TRACE(bit);
    const bool expected = ((0x5A >> bit) & 1) != 0;
    lines.ClockTo(false);
    EXPECT_EQ(device.DataIn(), expected) << "valid before the clock rises";
    lines.ClockTo(true);
    EXPECT_EQ(device.DataIn(), expected) << "still valid while the clock is high";
  }
  lines.ClockTo(false);
  EXPECT_TRUE(device.DataIn()) << "released after the eighth pulse";
  lines.Trailer();
  EXPECT_EQ(device.protocol_errors(), 0u);
  ASSERT_EQ(device.transfers().size(), 1u);
  EXPECT_EQ(device.transfers()[0].value, 0x5A);
}

// Each case leaves the decoder somewhere odd; a good write must follow.
struct MalformedCase {
  const char* name;
  std::function<void(LineDriver&)> drive;
  unsigned long errors;
  std::vector<Transfer> decoded;  // compared without the time
};

TEST(EmulatedSwitch, CountsMalformedSequencesAndRecovers) {
  const Clock::time_point any{};
  const std::vector<MalformedCase> cases = {
      {"a start after 5 address bits restarts decoding",
       [](LineDriver& l) {
         l.Start();
         for (int bit = 0; bit < 5; ++bit) l.Bit(true);
       },
       1, {}},
      {"a write cut short in its data bits is not latched",
       [](LineDriver& l) {
         l.Start();
         l.Address(0x234);
         l.Bit(true);
         for (int bit = 0; bit < 4; ++bit) l.Bit(true);
       },
       1, {}},
      {"data rising while the clock is high abandons the transfer",
       [](LineDriver& l) {
         l.Start();
         l.Bit(true);
         l.Bit(false);
         l.ClockTo(true);
         l.DataTo(true);
         l.ClockTo(false);
       },
       1, {}},
      {"a trailer pulse with data low; the write before it stands",
       [](LineDriver& l) {
         l.Start();
         l.Address(0x040);
         l.Bit(true);
         for (int bit = 0; bit < 8; ++bit) l.Bit(false);
         l.ClockTo(true);
         l.ClockTo(false);
       },
       1, {{0x040, 0x00, Direction::kWrite, any}}},
      {"data out moving during a read's data phase",
       [](LineDriver& l) {
         l.Start();
         l.Address(0x700);
         l.Bit(false);
         l.ClockTo(true);
         l.ClockTo(false);
         l.DataTo(true);
         for (int bit = 1; bit < 8; ++bit) {
           l.ClockTo(true);
           l.ClockTo(false);
         }
         l.Trailer();
       },
       1, {{0x700, 0x00, Direction::kRead, any}}},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatedSwitch device(10us);
    LineDriver lines(device, 10us);
    c.drive(lines);
    lines.Write(0x5A5, 0x3C);

    EXPECT_EQ(device.protocol_errors(), c.errors);
    std::vector<Transfer> expected = c.decoded;
    expected.push_back({0x5A5, 0x3C, Direction::kWrite, any});
    ASSERT_EQ(device.transfers().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      Transfer seen = device.transfers()[i];
      seen.time = any;
      EXPECT_EQ(seen, expected[i]) << "transfer " << i;
    }
    EXPECT_EQ(device.Register(0x5A5), 0x3C);
    EXPECT_EQ(device.Register(0x234), 0x00);
    EXPECT_EQ(device.too_fast_changes(), 0u);
  }
}

TEST(EmulatedSwitch, CountsLineChangesSoonerThanTheSettleTime) {
  struct Case {
    std::chrono::nanoseconds step;
    bool too_fast;
  };
  // A write of a line's level again takes a step but is no change, so real
  // changes come one or two steps apart; exactly the minimum is not too fast.
  const Case cases[] = {{1us, true}, {4999ns, true}, {10us, false}, {15us, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step.count());
    EmulatedSwitch device(10us);
    LineDriver lines(device, c.step);
    lines.Write(0x321, 0x5A);
    EXPECT_EQ(lines.Read(0x321), 0x5A) << "too fast or not, the model still decodes";
    EXPECT_EQ(device.too_fast_changes(), c.too_fast ? lines.changes() - 1 : 0u);
    EXPECT_EQ(device.protocol_errors(), 0u);
  }
}

// A switch slower than the link, on request: the bits it drives at a clock
// fall that came too soon are inverted; writes are not affected.
TEST(EmulatedSwitch, MisreadsTooFastChangesOnlyWhenAsked) {
  struct Case {
    std::chrono::nanoseconds step;
    bool misread;
    std::uint8_t reads;
  };
  const Case cases[] = {
      {10us, true, 0x5A},    // exactly the minimum is not too fast
      {9999ns, true, 0xA5},  // every fall too soon: every bit inverted
      {1us, false, 0x5A},    // off: too fast is only counted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step.count());
    EmulatedSwitch device(10us);
    device.SetMisreadWhenTooFast(c.misread);
    LineDriver lines(device, c.step);
    lines.Write(0x321, 0x5A);
    EXPECT_EQ(device.Register(0x321), 0x5A);
    EXPECT_EQ(lines.Read(0x321), c.reads);
    ASSERT_EQ(device.transfers().size(), 2u);
    EXPECT_EQ(device.transfers()[1].value, c.reads) << "the transfer records what was driven";
    EXPECT_EQ(device.protocol_errors(), 0u);
  }
}

TEST(EmulatedSwitch, IdentityRegisterKeepsItsValue) {
  EmulatedSwitch device;
  device.SetRegister(0xFFF, 0x00);
  LineDriver lines(device, 10us);
  lines.Write(0xFFF, 0x11);
  EXPECT_EQ(device.Register(0xFFF), 0xDA);
  EXPECT_EQ(lines.Read(0xFFF), 0xDA);
  ASSERT_EQ(device.transfers().size(), 2u);
  EXPECT_EQ(device.transfers()[0].value, 0x11) << "the write itself is still seen on the cable";
}

// A long session keeps the latest transfers and the count of all: the log
// never holds more than its limit, at least half of it once full, in order.
TEST(EmulatedSwitch, TransferLogKeepsTheLatestAndCountsEveryTransfer) {
  constexpr std::size_t kLimit = EmulatedSwitch::kTransferLogLimit;
  constexpr std::size_t kWrites = kLimit + 100;
  // Write number i goes to 0x100 + i / 256 with the value i % 256, so a
  // logged transfer tells which write it was.
  const auto number_of = [](const Transfer& t) { return std::size_t{t.address - 0x100u} * 256 + t.value; };
  EmulatedSwitch device(0ns);
  LineDriver lines(device, 1us);
  std::size_t largest = 0;
  for (std::size_t i = 0; i < kWrites; ++i) {
    lines.Write(static_cast<std::uint16_t>(0x100 + i / 256), static_cast<std::uint8_t>(i % 256));
    largest = std::max(largest, device.transfers().size());
  }
  EXPECT_EQ(largest, kLimit);
  EXPECT_EQ(device.transfer_count(), kWrites);
  const std::vector<Transfer>& log = device.transfers();
  ASSERT_GE(log.size(), kLimit / 2);
  ASSERT_LE(log.size(), kLimit);
  EXPECT_EQ(number_of(log.front()), kWrites - log.size()) << "the oldest dropped first";
  for (std::size_t i = 1; i < log.size(); ++i) {
    if (number_of(log[i]) != number_of(log[i - 1]) + 1) {
      ADD_FAILURE() << "transfer " << i << " of the log is write " << number_of(log[i]);
      break;
    }
  }
  EXPECT_EQ(number_of(log.back()), kWrites - 1);

  device.ClearTransfers();
  lines.Read(0xFFF);
  EXPECT_EQ(device.transfers().size(), 1u);
  EXPECT_EQ(device.transfer_count(), kWrites + 1) << "clearing the log does not reset the count";
}

}  // namespace
}  // namespace emu
