// Serial link: the exact register accesses of each transfer, with a
// recording port backend in place of hardware.
#include "core/serial_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/port_io.h"

namespace core {
namespace {

using Clock = std::chrono::steady_clock;

struct Access {
  bool write;
  std::uint16_t address;
  std::uint8_t value;
  Clock::time_point at;
};

// Records every access; the status register answers from a bit queue.
class RecordingPort final : public PortIo {
 public:
  void Write(std::uint16_t address, std::uint8_t value) override {
    log.push_back({true, address, value, Clock::now()});
  }
  std::uint8_t Read(std::uint16_t address) override {
    std::uint8_t status = 0x80;
    if (next_bit < data_in.size() && data_in[next_bit++]) status |= kDataInMask;
    log.push_back({false, address, status, Clock::now()});
    return status;
  }
  std::uint16_t LptBase(unsigned index) override {
    ++base_lookups;
    return index == 0 ? 0x378 : 0;
  }
  std::string Name() const override { return "recording"; }

  std::vector<Access> log;
  std::vector<int> data_in;
  std::size_t next_bit = 0;
  int base_lookups = 0;
};

class SerialLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { link_.SetLptBaseAddress(0x378); }

  // Level of the data line (data register writes) at each rising clock edge.
  std::vector<int> DataAtClockRises() const {
    std::vector<int> bits;
    int data = -1;
    for (const Access& a : port_.log) {
      if (!a.write) continue;
      if (a.address == 0x378) data = a.value == kDataHighValue ? 1 : 0;
      if (a.address == 0x37A && a.value == kClockHighValue) bits.push_back(data);
    }
    return bits;
  }

  RecordingPort port_;
  SerialLink link_{port_};
};

TEST_F(SerialLinkTest, WriteDrivesStartAddressDirectionDataAndTrailer) {
  link_.WriteSwitchRegister(0x60B, 0xA5);
  ASSERT_EQ(port_.log.size(), static_cast<std::size_t>(kWriteLineChanges));
  for (const Access& a : port_.log) {
    ASSERT_TRUE(a.write);
    if (a.address == 0x378) {
      EXPECT_TRUE(a.value == 0x0F || a.value == 0x00) << int(a.value);
    } else {
      ASSERT_EQ(a.address, 0x37A);
      EXPECT_TRUE(a.value == 0x04 || a.value == 0x05) << int(a.value);
    }
  }
  // Start: data high, clock high, data falls while the clock is high, clock low.
  EXPECT_EQ(port_.log[0].address, 0x378);
  EXPECT_EQ(port_.log[0].value, 0x0F);
  EXPECT_EQ(port_.log[1].value, 0x04);
  EXPECT_EQ(port_.log[2].value, 0x00);
  EXPECT_EQ(port_.log[3].value, 0x05);
  const std::vector<int> expected = {1, /* start */ 1, 1, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, /* direction */ 1,
                                     /* value */ 1, 0, 1, 0, 0, 1, 0, 1, /* trailer */ 1, 1};
  EXPECT_EQ(DataAtClockRises(), expected);
  // Lines rest with data high and the clock low.
  EXPECT_EQ(port_.log[70].value, 0x04);
  EXPECT_EQ(port_.log[71].value, 0x05);
}

TEST_F(SerialLinkTest, ReadSamplesEightTimesWhileTheClockIsHigh) {
  port_.data_in = {1, 1, 1, 1, 0, 0, 0, 0};
  EXPECT_EQ(link_.ReadSwitchRegister(0xFFF), 0x0F);
  int writes = 0;
  int samples = 0;
  bool clock_high = false;
  for (const Access& a : port_.log) {
    if (a.write) {
      ++writes;
      if (a.address == 0x37A) clock_high = a.value == kClockHighValue;
    } else {
      ++samples;
      EXPECT_EQ(a.address, 0x379);
      EXPECT_TRUE(clock_high) << "sample " << samples << " with the clock low";
    }
  }
  EXPECT_EQ(writes, kReadLineChanges);
  EXPECT_EQ(samples, 8);
  const std::vector<int> bits = DataAtClockRises();
  ASSERT_EQ(bits.size(), 1u + 12 + 1 + 8 + 2);
  EXPECT_EQ(bits[13], 0) << "direction bit of a read";
  for (int i = 14; i < 22; ++i) EXPECT_EQ(bits[i], 0) << "data out stays low in the data phase";
}

TEST_F(SerialLinkTest, AddressBitsAboveElevenAreNeverSent) {
  link_.WriteSwitchRegister(0xF00, 0x00);
  const std::vector<int> commit = DataAtClockRises();
  const std::vector<int> address(commit.begin() + 1, commit.begin() + 13);
  EXPECT_EQ(address, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}));
  port_.log.clear();
  link_.WriteSwitchRegister(0xAF00, 0x00);
  EXPECT_EQ(DataAtClockRises(), commit);
}

TEST_F(SerialLinkTest, EveryLineChangeIsFollowedByTheSettleTime) {
  link_.WriteSwitchRegister(0x123, 0x5A);
  port_.data_in.assign(8, 1);
  link_.ReadSwitchRegister(0x123);
  for (std::size_t i = 1; i < port_.log.size(); ++i) {
    if (!port_.log[i - 1].write) continue;  // a sample is no line change
    EXPECT_GE(port_.log[i].at - port_.log[i - 1].at, kLineSettleTime) << "after access " << i - 1;
  }
}

TEST_F(SerialLinkTest, NoPortMeansNoAccessAtAll) {
  link_.SetLptBaseAddress(0);
  link_.WriteSwitchRegister(0x60B, 0xA5);
  EXPECT_EQ(link_.ReadSwitchRegister(0xFFF), 0x00);
  EXPECT_FALSE(link_.SwitchAnswers());
  EXPECT_TRUE(port_.log.empty());
}

TEST_F(SerialLinkTest, PortListBeyondLpt4IsNotConsulted) {
  EXPECT_EQ(link_.LptBaseFromBios(4), 0);
  EXPECT_EQ(link_.LptBaseFromBios(0xFFFF), 0);
  EXPECT_EQ(port_.base_lookups, 0);
  EXPECT_EQ(link_.LptBaseFromBios(0), 0x378);
  EXPECT_EQ(link_.LptBaseFromBios(3), 0);
  EXPECT_EQ(port_.base_lookups, 2);
}

}  // namespace
}  // namespace core
