// Serial link: the exact register accesses of each transfer, with a
// recording port backend in place of hardware, held against the protocol's
// steps written out on their own.
#include "core/serial_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <vector>

#include "core/port_io.h"
#include "emu/emulated_switch.h"
#include "tests/emu/link_fixture.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using emu::Direction;

struct Access {
  bool write;
  std::uint16_t address;
  std::uint8_t value;
  Clock::time_point at;    // when the access began
  Clock::time_point done;  // when it returned
};

// Records every access; the status register answers from a bit queue.
class RecordingPort final : public PortIo {
 public:
  void Write(std::uint16_t address, std::uint8_t value) override {
    const Clock::time_point at = Clock::now();
    while (Clock::now() - at < write_time) {
    }
    if (static_cast<long>(writes_++) == failing_write) RecordFault("PPWDATA failed: Input/output error");
    log.push_back({true, address, value, at, Clock::now()});
  }
  std::uint8_t Read(std::uint16_t address) override {
    std::uint8_t status = 0x80;
    if (next_bit < data_in.size() && data_in[next_bit++]) status |= kDataInMask;
    const Clock::time_point at = Clock::now();
    log.push_back({false, address, status, at, at});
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
  // How long each write takes, as on a slow port.
  std::chrono::nanoseconds write_time{0};
  // The index of the write (from 0) that records a fault; -1 none.
  long failing_write = -1;

 private:
  unsigned long writes_ = 0;
};

// An access as the protocol requires it, without its time.
struct Expected {
  bool write;
  std::uint16_t address;
  std::uint8_t value;
  bool operator==(const Expected&) const = default;
};

void PrintTo(const Expected& e, std::ostream* out) {
  *out << (e.write ? "write 0x" : "read 0x") << std::hex << e.address << " 0x" << int(e.value);
}

std::vector<Expected> WithoutTimes(const std::vector<Access>& log) {
  std::vector<Expected> accesses;
  for (const Access& a : log) accesses.push_back({a.write, a.address, a.write ? a.value : std::uint8_t{0}});
  return accesses;
}

// The accesses a link on the port at 0x378 must make: each step's register
// write, and a status read for each sample.
class LinkModel {
 public:
  void Add(const std::vector<emu::Step>& steps) {
    for (const emu::Step& step : steps) {
      if (step.kind == emu::Step::kSample) {
        accesses.push_back({false, 0x379, 0});
        continue;
      }
      const bool clock = step.kind == emu::Step::kClock;
      const int value = clock ? (step.level != 0 ? kClockHighValue : kClockLowValue)
                              : (step.level != 0 ? kDataHighValue : kDataLowValue);
      accesses.push_back({true, static_cast<std::uint16_t>(clock ? 0x37A : 0x378), static_cast<std::uint8_t>(value)});
    }
  }

  std::vector<Expected> accesses;
};

class SerialLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { link_.SetLptBaseAddress(0x378); }

  // Level of the data line (data register writes) at each rising clock edge
  // made by the accesses from `from` on.
  std::vector<int> DataAtClockRises(std::size_t from = 0) const {
    std::vector<int> bits;
    int data = -1;
    for (std::size_t i = 0; i < port_.log.size(); ++i) {
      const Access& a = port_.log[i];
      if (!a.write) continue;
      if (a.address == 0x378) data = a.value == kDataHighValue ? 1 : 0;
      if (a.address == 0x37A && a.value == kClockHighValue && i >= from) bits.push_back(data);
    }
    return bits;
  }

  RecordingPort port_;
  SerialLink link_{port_};
};

TEST_F(SerialLinkTest, WriteDrivesStartAddressDirectionDataAndTrailer) {
  link_.WriteSwitchRegister(0x60B, 0xA5);
  ASSERT_GE(port_.log.size(), 4u);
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
  EXPECT_EQ(port_.log.back().address, 0x37A);
  EXPECT_EQ(port_.log.back().value, 0x05);
  EXPECT_EQ(port_.log[port_.log.size() - 2].value, 0x04);
}

TEST_F(SerialLinkTest, ReadSamplesEightTimesWhileTheClockIsHigh) {
  port_.data_in = {1, 1, 1, 1, 0, 0, 0, 0};
  EXPECT_EQ(link_.ReadSwitchRegister(0xFFF), 0x0F);
  int samples = 0;
  bool clock_high = false;
  for (const Access& a : port_.log) {
    if (a.write) {
      if (a.address == 0x37A) clock_high = a.value == kClockHighValue;
    } else {
      ++samples;
      EXPECT_EQ(a.address, 0x379);
      EXPECT_TRUE(clock_high) << "sample " << samples << " with the clock low";
    }
  }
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
  const std::size_t second = port_.log.size();
  link_.WriteSwitchRegister(0xAF00, 0x00);
  EXPECT_EQ(DataAtClockRises(second), commit);
}

// A link writes every step, whatever it knows of the lines: a new settle
// time, a port chosen again and a failed write change which writes wait,
// never which writes are made. Three transfers, with something happening
// after the first.
TEST(SerialLinkLevels, WritesEveryStepWhateverItKnowsOfTheLevels) {
  struct Case {
    const char* name;
    std::function<void(SerialLink&)> after_first;
    long failing_write;  // -1 none
  };
  const Case cases[] = {
      {"transfers one after another", [](SerialLink&) {}, -1},
      {"a new settle time", [](SerialLink& link) { link.SetLineSettleTime(3us); }, -1},
      {"the same base set again", [](SerialLink& link) { link.SetLptBaseAddress(0x378); }, -1},
      {"LPT1 selected again", [](SerialLink& link) { link.SelectPort(0); }, -1},
      {"a data write fails", [](SerialLink&) {}, 4},
      {"a clock write fails", [](SerialLink&) {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPort port;
    port.failing_write = c.failing_write;
    port.data_in = {0, 1, 1, 0, 1, 0, 0, 1};
    SerialLink link(port, 1us);
    link.SetLptBaseAddress(0x378);
    LinkModel model;

    link.WriteSwitchRegister(0x60B, 0xA5);
    model.Add(emu::TransferSteps(Direction::kWrite, 0x60B, 0xA5));
    c.after_first(link);
    EXPECT_EQ(link.ReadSwitchRegister(0x7FE), 0x96);
    model.Add(emu::TransferSteps(Direction::kRead, 0x7FE));
    link.WriteSwitchRegister(0x001, 0xFF);
    model.Add(emu::TransferSteps(Direction::kWrite, 0x001, 0xFF));

    EXPECT_EQ(WithoutTimes(port.log), model.accesses);
    EXPECT_EQ(port.FaultCount(), c.failing_write < 0 ? 0u : 1u);
  }
}

// The timing of every access: each change of a line, and each sample, the
// settle time after the last change, taken from when the port's write
// returned, also across two links in turn on the same port. A write that
// moves nothing waits for nothing: it is made inside the wait.
TEST(SerialLinkTiming, EveryChangeAndSampleComesTheSettleTimeAfterTheLastChange) {
  constexpr auto kSettle = 10us;
  for (const std::chrono::nanoseconds write_time : {0us, 25us}) {
    SCOPED_TRACE(write_time.count());
    RecordingPort port;
    port.write_time = write_time;
    port.data_in.assign(16, 1);
    std::size_t second_link = 0;
    {
      SerialLink link(port, kSettle);
      link.SetLptBaseAddress(0x378);
      link.WriteSwitchRegister(0x123, 0x5A);
      link.ReadSwitchRegister(0x123);
      second_link = port.log.size();
    }
    SerialLink next(port, kSettle);
    next.SetLptBaseAddress(0x378);
    next.ReadSwitchRegister(0x321);
    // A write changes its line when the link cannot know the level (its
    // first write of that register) or the value differs from the last.
    std::map<std::uint16_t, int> level;
    const Access* change = nullptr;
    int moving_nothing = 0;
    int made_in_the_wait = 0;
    for (std::size_t i = 0; i < port.log.size(); ++i) {
      if (i == second_link) level.clear();
      const Access& a = port.log[i];
      const bool changes = !a.write || !level.contains(a.address) || level[a.address] != a.value;
      if (change != nullptr && changes) {
        EXPECT_GE(a.at - change->done, kSettle) << "access " << i;
      }
      if (!a.write) continue;
      if (!changes) {
        ++moving_nothing;
        if (change != nullptr && a.at - change->done < kSettle) ++made_in_the_wait;
        continue;
      }
      level[a.address] = a.value;
      change = &a;
    }
    EXPECT_GT(moving_nothing, 0);
    if (write_time == 0us) {
      EXPECT_GT(made_in_the_wait, 0) << "writes that move nothing wait for nothing";
    }
  }
}

// A port that takes the link's clock readings: each access with the time
// the port itself saw at its start and end, and for a WriteAt the reading
// the link handed over.
class ReadingPort final : public PortIo {
 public:
  struct Entry {
    bool write;
    bool handed;  // a WriteAt
    std::uint16_t address;
    std::uint8_t value;
    Clock::time_point reading;  // the link's, for a WriteAt
    Clock::time_point at;
    Clock::time_point done;
  };

  // `timed`: the port takes a handed reading as the moment of its change,
  // as the emulated one does.
  explicit ReadingPort(bool timed = false) : timed_(timed) {}

  void Write(std::uint16_t address, std::uint8_t value) override { Log(true, false, address, value, {}); }
  bool WriteAt(std::uint16_t address, std::uint8_t value, Clock::time_point now) override {
    Log(true, true, address, value, now);
    return timed_;
  }
  std::uint8_t Read(std::uint16_t address) override {
    Log(false, false, address, 0x80, {});
    return 0x80;
  }
  std::uint16_t LptBase(unsigned index) override { return index == 0 ? 0x378 : 0; }
  std::string Name() const override { return "reading"; }

  std::vector<Entry> log;

 private:
  const bool timed_;
  void Log(bool write, bool handed, std::uint16_t address, std::uint8_t value, Clock::time_point reading) {
    const Clock::time_point at = Clock::now();
    log.push_back({write, handed, address, value, reading, at, Clock::now()});
  }
};

// The reading a link hands over with a change is one that saw the deadline
// of the change before pass, taken after everything the link did on the
// port before it: never an earlier reading (as the sample's, before a
// status read) nor one from before the wait ended.
// A change that waited for nothing (the link's first, the fall after a
// sample) and a write that moves nothing have no reading to hand over.
// The settle time counts from the end of the change's write, or, for a port
// that times its changes, from the reading it took for the change.
TEST(SerialLinkTiming, AChangeCarriesTheReadingThatSawItsDeadlinePass) {
  for (const bool timed : {false, true}) {
  SCOPED_TRACE(timed ? "a port that times its changes" : "a port that does not");
  constexpr auto kSettle = 5us;
  ReadingPort port(timed);
  SerialLink link(port, kSettle);
  link.SetLptBaseAddress(0x378);
  link.WriteSwitchRegister(0x123, 0x5A);
  link.ReadSwitchRegister(0x321);

  std::map<std::uint16_t, int> level;
  const ReadingPort::Entry* change = nullptr;
  bool sampled_since_change = false;
  int handed = 0;
  for (std::size_t i = 0; i < port.log.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "access " << i);
    const ReadingPort::Entry& a = port.log[i];
    const bool changes = a.write && (!level.contains(a.address) || level[a.address] != a.value);
    if (!changes) {
      EXPECT_FALSE(a.handed) << "a write that moves nothing or a sample";
      if (!a.write) sampled_since_change = true;
      continue;
    }
    const bool waited = change != nullptr && !sampled_since_change;
    EXPECT_EQ(a.handed, waited);
    if (a.handed) {
      ++handed;
      const Clock::time_point made = timed && change->handed ? change->reading : change->done;
      EXPECT_GE(a.reading - made, kSettle);
      EXPECT_LE(a.reading, a.at);
      EXPECT_GE(a.reading, port.log[i - 1].done) << "taken before the access before it ended";
    }
    level[a.address] = a.value;
    change = &a;
    sampled_since_change = false;
  }
  EXPECT_GT(handed, 100);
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
