// The wire trace: a save over the real link traced and read back by an
// independent VCD reader (sigrok-cli), the decoder on made-up line
// sequences, and the files' lifecycle.
#include "core/wire_trace.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/config_transfer.h"
#include "core/register_image.h"
#include "core/serial_link.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"

namespace core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder of its own for each test, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::path(::testing::TempDir()) / "wire_trace_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path path_;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct CommandResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string output;
};

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

struct LoggedTransfer {
  long long time;
  bool write;
  unsigned address;
  unsigned value;
};

struct Log {
  std::vector<LoggedTransfer> transfers;
  std::vector<std::string> notes;  // "#" lines, without the "# "
};

Log ParseLog(const std::string& text) {
  Log log;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# ", 0) == 0) {
      log.notes.push_back(line.substr(2));
      continue;
    }
    LoggedTransfer t{};
    char direction[8] = {};
    if (std::sscanf(line.c_str(), "%lld %7s 0x%x 0x%x", &t.time, direction, &t.address, &t.value) != 4) {
      ADD_FAILURE() << "not a transfer line: " << line;
      continue;
    }
    t.write = std::string(direction) == "write";
    EXPECT_TRUE(t.write || std::string(direction) == "read") << line;
    char again[64];
    std::snprintf(again, sizeof again, "%lld %s 0x%03X 0x%02X", t.time, direction, t.address, t.value);
    EXPECT_EQ(line, again) << "register as 0x%03X, value as 0x%02X";
    log.transfers.push_back(t);
  }
  return log;
}

// Level changes per VCD name in what sigrok-cli writes back out ("-O vcd":
// "#t 0! 1\"" lines after the definitions), the first dump not counted.
std::map<std::string, int> ChangesInSigrokVcd(const std::string& text) {
  std::map<char, std::string> names;
  std::map<std::string, int> changes;
  std::istringstream in(text);
  std::string token;
  bool dumped_initial = false;
  bool in_body = false;
  while (in >> token) {
    if (!in_body) {
      if (token == "$var") {
        std::string type, width, id, name;
        in >> type >> width >> id >> name;
        names[id[0]] = name;
        changes[name] = 0;
      }
      if (token == "$enddefinitions") in_body = true;
      continue;
    }
    if (token[0] == '#') {
      if (token != "#0") dumped_initial = true;
      continue;
    }
    if ((token[0] == '0' || token[0] == '1') && token.size() == 2 && dumped_initial) ++changes[names[token[1]]];
  }
  return changes;
}

// Level changes of each line as the emulated port saw its registers
// accessed, counted from low as sigrok reads the unknown start.
std::map<std::string, int> ChangesOnThePort(const std::vector<emu::EmulatedPort::Access>& trace) {
  std::map<std::string, int> changes = {{"clock", 0}, {"data_out", 0}, {"data_in", 0}};
  int clock = 0, data_out = 0, data_in = 0;
  for (const emu::EmulatedPort::Access& a : trace) {
    int* level = nullptr;
    int now = 0;
    const char* name = nullptr;
    if (a.write && a.offset == 2) {
      level = &clock, now = (a.value & 0x01) != 0 ? 0 : 1, name = "clock";
    } else if (a.write && a.offset == 0) {
      level = &data_out, now = a.value & 0x01, name = "data_out";
    } else if (!a.write && a.offset == 1) {
      level = &data_in, now = (a.value & 0x40) != 0 ? 1 : 0, name = "data_in";
    } else {
      continue;
    }
    if (*level != now) ++changes[name];
    *level = now;
  }
  return changes;
}

// A save traced end to end: the real link on the emulated switch, at a
// settle time the VCD's microseconds can resolve.
TEST(WireTraceSave, LogDecodesTheSaveAndSigrokReadsTheVcd) {
  TempFolder folder;
  const std::string vcd = folder / "save.vcd";
  const std::string log = folder / "save.log";

  emu::EmulatedSwitch device(2us);
  emu::EmulatedPort port(device);
  SerialLink link(port, 2us);
  link.SetLptBaseAddress(0x378);
  RegisterImage image = FactoryDefaultImage();
  for (int row = 0; row <= kLastRegisterRow; ++row) image[row].value = static_cast<std::uint8_t>(row * 37 + 11);

  WireTrace trace;
  ASSERT_EQ(trace.Open(vcd, log), "");
  link.SetTrace(&trace);
  port.StartTrace(40000);
  const WriteOutcome outcome = WriteAllRegisters(link, image);
  ArmCommit(link);
  ApplyCommit(link);
  port.StopTrace();
  link.SetTrace(nullptr);
  EXPECT_FALSE(fs::exists(vcd)) << "the name holds a trace only once it is whole";
  EXPECT_FALSE(fs::exists(log)) << "the name holds a log only once it is whole";
  ASSERT_EQ(trace.Close(), "");
  ASSERT_TRUE(outcome.confirmed());
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"save.log", "save.vcd"}));

  // The log: 254 writes in row order, two sweeps of read-backs, the commit
  // pulse with two reads of the commit register after each of its writes.
  const Log parsed = ParseLog(ReadText(log));
  ASSERT_EQ(parsed.transfers.size(), 3 * 254u + 6u);
  std::vector<int> rows;
  for (int row = 0; row < kRegisterRows; ++row) {
    if (IsTransferredRow(row)) rows.push_back(row);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    const LoggedTransfer& w = parsed.transfers[i];
    EXPECT_TRUE(w.write);
    EXPECT_EQ(w.address, image[rows[i]].address & 0xFFFu);
    EXPECT_EQ(w.value, image[rows[i]].value);
    for (std::size_t sweep = 1; sweep <= 2; ++sweep) {
      const LoggedTransfer& r = parsed.transfers[sweep * rows.size() + i];
      EXPECT_FALSE(r.write);
      EXPECT_EQ(r.address, w.address);
      EXPECT_EQ(r.value, w.value);
    }
  }
  EXPECT_EQ(parsed.transfers[253].address, 0x60Bu);
  EXPECT_EQ(parsed.transfers[253].value, image.ComputeChecksum());
  const LoggedTransfer& arm = parsed.transfers[762];
  const LoggedTransfer& apply = parsed.transfers[765];
  EXPECT_TRUE(arm.write && apply.write);
  EXPECT_EQ(arm.address, 0xF00u);
  EXPECT_EQ(arm.value, 0x01u);
  EXPECT_EQ(apply.address, 0xF00u);
  EXPECT_EQ(apply.value, 0x00u);
  // The clock alone moves 48 times a transfer, each move followed by the
  // settle time of 2 us; the times say so.
  for (std::size_t i = 1; i < parsed.transfers.size(); ++i) {
    ASSERT_GE(parsed.transfers[i].time - parsed.transfers[i - 1].time, 48 * 2) << "transfer " << i;
  }
  // The switch decoded the same transfers from the same wire.
  ASSERT_EQ(device.transfers().size(), parsed.transfers.size());
  for (std::size_t i = 0; i < parsed.transfers.size(); ++i) {
    EXPECT_EQ(device.transfers()[i].address, parsed.transfers[i].address) << i;
    EXPECT_EQ(device.transfers()[i].value, parsed.transfers[i].value) << i;
    EXPECT_EQ(device.transfers()[i].direction == emu::Direction::kWrite, parsed.transfers[i].write) << i;
  }
  // The trace counts the levels that moved, each line's first known level
  // as a change from unknown.
  const std::map<std::string, int> on_port = ChangesOnThePort(port.trace());
  EXPECT_EQ(trace.line_changes(), static_cast<unsigned long>(on_port.at("clock") + on_port.at("data_out")));
  // On the port the clock was high since power-on, so the link's first clock
  // write (it knew no level yet) moved nothing there. Every step is one
  // write, moving a line or not.
  EXPECT_EQ(port.level_changes(), trace.line_changes() - 1);
  EXPECT_EQ(port.line_writes(), 256ul * kWriteLineChanges + 512ul * kReadLineChanges);
  EXPECT_EQ(trace.samples(), 512ul * 8);
  EXPECT_EQ(trace.notes(), 0ul);
  EXPECT_EQ(trace.shifted_changes(), 0ul);
  ASSERT_FALSE(parsed.notes.empty());
  long long end_us = 0;
  ASSERT_EQ(std::sscanf(parsed.notes.back().c_str(), "end at %lld us", &end_us), 1) << parsed.notes.back();

  // An independent reader: sigrok-cli (scripts/install-deps brings it).
  const CommandResult show = RunCommand("sigrok-cli -I vcd -i '" + vcd + "' --show");
  ASSERT_EQ(show.status, 0) << "sigrok-cli is needed (scripts/install-deps installs it):\n" << show.output;
  EXPECT_NE(show.output.find("Samplerate: 1000000"), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("Channels: 3"), std::string::npos) << show.output;
  for (const char* name : {"- clock: logic", "- data_out: logic", "- data_in: logic"}) {
    EXPECT_NE(show.output.find(name), std::string::npos) << name << "\n" << show.output;
  }
  EXPECT_NE(show.output.find("Logic sample count: " + std::to_string(end_us) + "\n"), std::string::npos)
      << show.output;

  // Every level change made it through sigrok's reading of the file.
  const CommandResult again = RunCommand("sigrok-cli -I vcd -i '" + vcd + "' -O vcd");
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(ChangesInSigrokVcd(again.output), on_port);
}

// A trace set on a link that has driven the lines before knows neither
// level: the link drives both again, so the first transfer after it is
// decoded, and the levels in the VCD are those on the port.
TEST(WireTraceSave, ATraceSetBetweenTransfersDecodesTheNextOne) {
  TempFolder folder;
  emu::EmulatedSwitch device(1us);
  emu::EmulatedPort port(device);
  SerialLink link(port, 1us);
  link.SetLptBaseAddress(0x378);
  link.WriteSwitchRegister(0x0F0, 0x11);

  WireTrace trace;
  ASSERT_EQ(trace.Open(folder / "t.vcd", folder / "t.log"), "");
  link.SetTrace(&trace);
  port.StartTrace();
  link.WriteSwitchRegister(0x060, 0x5A);
  EXPECT_EQ(link.ReadSwitchRegister(kIdentityRegister), kIdentityValue);
  port.StopTrace();
  link.SetTrace(nullptr);
  ASSERT_EQ(trace.Close(), "");

  const Log parsed = ParseLog(ReadText(folder / "t.log"));
  ASSERT_EQ(parsed.transfers.size(), 2u);
  EXPECT_TRUE(parsed.transfers[0].write);
  EXPECT_EQ(parsed.transfers[0].address, 0x060u);
  EXPECT_EQ(parsed.transfers[0].value, 0x5Au);
  EXPECT_FALSE(parsed.transfers[1].write);
  EXPECT_EQ(parsed.transfers[1].value, kIdentityValue);
  EXPECT_EQ(trace.notes(), 0ul);
  // At rest the data line was high already: its first write moved nothing
  // on the port, and the trace took it as the level it first knew.
  const std::map<std::string, int> on_port = ChangesOnThePort(port.trace());
  EXPECT_EQ(trace.line_changes(), static_cast<unsigned long>(on_port.at("clock") + on_port.at("data_out")));
  const std::string vcd = ReadText(folder / "t.vcd");
  const std::size_t body = vcd.find("$end\n", vcd.find("$dumpvars"));
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(vcd.find("1\"", body), vcd.find("\"", body) - 1) << "data out first shows high";
}

// Reads whose bits the cable flips: the log holds what the wire carried,
// which is what the link returned, not what the register holds.
TEST(WireTraceSave, ReadsAreLoggedAsTheyArrived) {
  TempFolder folder;
  emu::EmulatedSwitch device(0ns);
  emu::EmulatedPort port(device);
  SerialLink link(port, 1us);
  link.SetLptBaseAddress(0x378);
  device.SetBitFlips(0.2, 7, emu::FlipTarget::kReadBits);
  WireTrace trace;
  ASSERT_EQ(trace.Open(folder / "r.vcd", folder / "r.log"), "");
  link.SetTrace(&trace);
  std::vector<std::uint8_t> returned;
  for (int i = 0; i < 40; ++i) returned.push_back(link.ReadSwitchRegister(kIdentityRegister));
  ASSERT_EQ(trace.Close(), "");
  ASSERT_GT(device.flipped_bits(), 0ul);

  const Log parsed = ParseLog(ReadText(folder / "r.log"));
  ASSERT_EQ(parsed.transfers.size(), returned.size());
  int wrong = 0;
  for (std::size_t i = 0; i < returned.size(); ++i) {
    EXPECT_EQ(parsed.transfers[i].address, 0xFFFu);
    EXPECT_EQ(parsed.transfers[i].value, returned[i]) << i;
    EXPECT_EQ(parsed.transfers[i].value, device.transfers()[i].value) << i;
    if (returned[i] != kIdentityValue) ++wrong;
  }
  EXPECT_GT(wrong, 0);
}

// Drives the trace directly with made-up times, one microsecond apart
// unless told otherwise.
class LineFeeder {
 public:
  explicit LineFeeder(WireTrace& trace) : trace_(trace), time_(trace.start()) {}
  LineFeeder& Clock(bool high, std::chrono::nanoseconds after = 1us) {
    time_ += after;
    trace_.ControlWritten(high ? kClockHighValue : kClockLowValue, time_);
    return *this;
  }
  LineFeeder& Data(bool high, std::chrono::nanoseconds after = 1us) {
    time_ += after;
    trace_.DataWritten(high ? kDataHighValue : kDataLowValue, time_);
    return *this;
  }
  LineFeeder& DataByte(std::uint8_t value) {
    time_ += 1us;
    trace_.DataWritten(value, time_);
    return *this;
  }
  LineFeeder& Sample(bool high, std::chrono::nanoseconds after = 0ns) {
    time_ += after;
    trace_.StatusRead(high ? 0x7F : 0x3F, time_);
    return *this;
  }
  LineFeeder& Start() { return Data(true).Clock(true).Data(false).Clock(false); }
  LineFeeder& Bit(bool one) { return Data(one).Clock(true).Clock(false); }
  LineFeeder& Address(std::uint16_t address, int bits = 12) {
    for (int bit = 0; bit < bits; ++bit) Bit(((address >> bit) & 1) != 0);
    return *this;
  }
  LineFeeder& Trailer() { return Data(true).Clock(true).Clock(false).Clock(true).Clock(false); }
  LineFeeder& Write(std::uint16_t address, std::uint8_t value) {
    Start().Address(address).Bit(true);
    for (int bit = 0; bit < 8; ++bit) Bit(((value >> bit) & 1) != 0);
    return Trailer();
  }
  // `sampled`: how many of the eight data pulses get a sample.
  LineFeeder& Read(std::uint16_t address, std::uint8_t value, int sampled = 8) {
    Start().Address(address).Bit(false);
    for (int bit = 0; bit < 8; ++bit) {
      Clock(true);
      if (bit < sampled) Sample(((value >> bit) & 1) != 0);
      Clock(false);
    }
    return Trailer();
  }

 private:
  WireTrace& trace_;
  WireTrace::Clock::time_point time_;
};

TEST(WireTraceDecoder, MalformedSequencesAreNotedAndTheNextTransferStillDecodes) {
  struct Case {
    const char* name;
    std::function<void(LineFeeder&)> feed;
    std::vector<std::string> transfers;  // "read 0xFFF 0xDA"
    std::vector<std::string> notes;      // note texts without their time
  };
  const Case cases[] = {
      {"clean write and read",
       [](LineFeeder& f) { f.Write(0x60B, 0xA5).Read(0xFFF, 0xDA); },
       {"write 0x60B 0xA5", "read 0xFFF 0xDA"},
       {}},
      {"a start in the middle of the address",
       // Five address bits of 0x123, a sixth (high) while data rises, then the start.
       [](LineFeeder& f) {
         f.Start().Address(0x123, 5).Data(true).Clock(true).Data(false).Clock(false);
         f.Address(0x2).Bit(true).Address(0x77, 8).Trailer();
       },
       {"write 0x002 0x77"},
       {"start condition inside a transfer to 0x023: that transfer was cut short"}},
      {"trailer with data low",
       [](LineFeeder& f) {
         f.Start().Address(0x010).Bit(true).Address(0x01, 8).Data(false).Clock(true).Clock(false);
       },
       {"write 0x010 0x01"},
       {"trailer of the transfer to 0x010 with data out low"}},
      {"data rises while the clock is high",
       [](LineFeeder& f) { f.Start().Address(0x0F0, 4).Clock(true).Data(true).Clock(false); },
       {},
       {"data out rose while the clock was high: transfer to 0x000 abandoned"}},
      {"a data pulse of a read without a sample",
       [](LineFeeder& f) { f.Read(0x100, 0xFF, 7); },
       // The unsampled eighth bit takes the level last seen: high.
       {"read 0x100 0xFF"},
       {"bit 7 of a read from 0x100 was not sampled"}},
      {"data out moved during a read's data phase",
       [](LineFeeder& f) {
         f.Start().Address(0x200).Bit(false).Clock(true).Sample(true).Clock(false).Data(true).Data(false);
         for (int bit = 1; bit < 8; ++bit) f.Clock(true).Sample(false).Clock(false);
         f.Trailer();
       },
       {"read 0x200 0x01"},
       {"data out moved in the data phase of a read from 0x200",
        "data out moved in the data phase of a read from 0x200"}},
      {"data pins disagree",
       [](LineFeeder& f) {
         f.Start().Address(0x001, 11).DataByte(0x03).Clock(true).Clock(false).Bit(true).Address(0x00, 8).Trailer();
       },
       // Bit 0 is what the switch takes: the twelfth address bit is 1.
       {"write 0x801 0x00"},
       {"data register 0x03: pins 2 to 5 disagree, the switch sees bit 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    WireTrace trace;
    ASSERT_EQ(trace.Open(folder / "t.vcd", folder / "t.log"), "");
    LineFeeder feed(trace);
    c.feed(feed);
    feed.Write(0x5A5, 0x3C);  // always decodes afterwards
    ASSERT_EQ(trace.Close(), "");
    const Log parsed = ParseLog(ReadText(folder / "t.log"));
    std::vector<std::string> transfers;
    for (const LoggedTransfer& t : parsed.transfers) {
      char text[32];
      std::snprintf(text, sizeof text, "%s 0x%03X 0x%02X", t.write ? "write" : "read", t.address, t.value);
      transfers.push_back(text);
    }
    std::vector<std::string> expected = c.transfers;
    expected.push_back("write 0x5A5 0x3C");
    EXPECT_EQ(transfers, expected);
    std::vector<std::string> notes;
    for (const std::string& note : parsed.notes) {
      const std::size_t space = note.find(' ');
      if (note.rfind("end at", 0) == 0 || note.rfind("Wire trace", 0) == 0 || note.rfind("microseconds", 0) == 0) {
        continue;
      }
      notes.push_back(note.substr(space + 1));
    }
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(trace.notes(), c.notes.size());
  }
}

// The VCD body for made-up times: a value only when a level changes, times
// cut to whole microseconds, a line never twice in one microsecond.
TEST(WireTraceVcd, ValueChangesOnlyInWholeMicroseconds) {
  TempFolder folder;
  WireTrace trace;
  ASSERT_EQ(trace.Open(folder / "v.vcd", folder / "v.log"), "");
  const WireTrace::Clock::time_point t0 = trace.start();
  trace.ControlWritten(0x04, t0 + 500ns);   // clock known: high, at 0
  trace.DataWritten(0x0F, t0 + 3700ns);     // data out high at 3
  trace.DataWritten(0x0F, t0 + 3900ns);     // the same level again: nothing
  trace.StatusRead(0x7F, t0 + 4200ns);      // data in high at 4
  trace.StatusRead(0x40, t0 + 4300ns);      // still high: nothing
  trace.ControlWritten(0x05, t0 + 4600ns);  // clock low, also at 4
  trace.ControlWritten(0x04, t0 + 4800ns);  // clock again within 4: shown at 5
  trace.DataWritten(0x00, t0 + 4900ns);     // data out at 5, not back at 4
  trace.StatusRead(0x3F, t0 + 9s);          // data in low much later
  EXPECT_EQ(trace.line_changes(), 5ul);
  EXPECT_EQ(trace.samples(), 3ul);
  EXPECT_EQ(trace.shifted_changes(), 1ul);
  ASSERT_EQ(trace.Close(), "");

  const std::string text = ReadText(folder / "v.vcd");
  for (const char* definition : {"$timescale 1 us $end", "$var wire 1 ! clock $end", "$var wire 1 \" data_out $end",
                                 "$var wire 1 # data_in $end", "$enddefinitions $end"}) {
    EXPECT_NE(text.find(definition), std::string::npos) << definition;
  }
  const std::string dump = "#0\n$dumpvars\nx!\nx\"\nx#\n$end\n";
  const std::size_t body = text.find(dump);
  ASSERT_NE(body, std::string::npos) << text;
  EXPECT_EQ(text.substr(body + dump.size()),
            "1!\n#3\n1\"\n#4\n1#\n0!\n#5\n1!\n0\"\n#9000000\n0#\n#9000001\n")
      << "the end time is one past the last change when Close comes before it";
  const Log parsed = ParseLog(ReadText(folder / "v.log"));
  ASSERT_GE(parsed.notes.size(), 2u);
  EXPECT_EQ(parsed.notes.back(), "1 changes are shown 1 us late: the line had changed within the same microsecond");
}

TEST(WireTraceFiles, LogNameBesideTheVcd) {
  struct Case {
    const char* vcd;
    const char* log;
  };
  const Case cases[] = {
      {"save.vcd", "save.log"},   {"/tmp/x/save.vcd", "/tmp/x/save.log"}, {"trace", "trace.log"},
      {"dir.vcd/trace", "dir.vcd/trace.log"}, {".vcd", ".vcd.log"},        {"a.VCD", "a.VCD.log"},
      {"a.vcd.gz", "a.vcd.gz.log"},
  };
  for (const Case& c : cases) EXPECT_EQ(WireTraceLogPath(c.vcd), c.log) << c.vcd;
}

TEST(WireTraceFiles, OpenRefusesWhatCannotWork) {
  TempFolder folder;
  struct Case {
    const char* name;
    std::string vcd;
    std::string log;
    const char* says;
  };
  const Case cases[] = {
      {"folder missing", folder / "no/such/t.vcd", folder / "t.log", "Choose a folder that exists"},
      {"log folder missing", folder / "t.vcd", folder / "no/such/t.log", "Choose a folder that exists"},
      {"same file twice", folder / "t.vcd", folder / "t.vcd", "two different files"},
      {"no name", "", folder / "t.log", "needs a file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireTrace trace;
    const std::string error = trace.Open(c.vcd, c.log);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_FALSE(trace.is_open());
    EXPECT_TRUE(folder.Names().empty()) << "nothing left behind";
  }
  WireTrace trace;
  ASSERT_EQ(trace.Open(folder / "a.vcd", folder / "a.log"), "");
  EXPECT_NE(trace.Open(folder / "b.vcd", folder / "b.log").find("already"), std::string::npos);
  EXPECT_EQ(trace.Close(), "");
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"a.log", "a.vcd"}));
}

// An earlier trace under the same names stays whole until the new one is.
TEST(WireTraceFiles, AnEarlierTraceIsReplacedOnlyAtClose) {
  TempFolder folder;
  const std::string vcd = folder / "t.vcd";
  const std::string log = folder / "t.log";
  std::ofstream(vcd) << "earlier vcd";
  std::ofstream(log) << "earlier log";
  {
    WireTrace trace;
    ASSERT_EQ(trace.Open(vcd, log), "");
    LineFeeder(trace).Write(0x123, 0x45);
    EXPECT_EQ(ReadText(vcd), "earlier vcd");
    EXPECT_EQ(ReadText(log), "earlier log");
    // Destroyed open: closed and named, as Close would.
  }
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"t.log", "t.vcd"}));
  EXPECT_EQ(ParseLog(ReadText(log)).transfers.size(), 1u);
  const std::string text = ReadText(vcd);
  EXPECT_EQ(text.rfind("$comment", 0), 0u) << "a new file, not the old one extended";
  EXPECT_EQ(text.find("earlier"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text[text.rfind('\n', text.size() - 2) + 1], '#') << "ends with the end time";
}

// Open tells which names already hold a file, so that a caller can refuse
// them; Abandon then leaves those files as they were and nothing new.
TEST(WireTraceFiles, OpenNamesTheFilesItWouldReplaceAndAbandonKeepsThem) {
  TempFolder folder;
  const std::string vcd = folder / "t.vcd";
  const std::string log = folder / "t.log";
  {
    WireTrace trace;
    ASSERT_EQ(trace.Open(vcd, log), "");
    EXPECT_TRUE(trace.replaced_files().empty());
  }
  std::ofstream(vcd, std::ios::trunc) << "earlier vcd";
  std::ofstream(log, std::ios::trunc) << "earlier log";
  WireTrace trace;
  ASSERT_EQ(trace.Open(vcd, log), "");
  EXPECT_EQ(trace.replaced_files(), (std::vector<std::string>{vcd, log}));
  LineFeeder(trace).Write(0x123, 0x45);
  trace.Abandon();
  EXPECT_FALSE(trace.is_open());
  EXPECT_EQ(trace.Close(), "") << "nothing left to close";
  EXPECT_EQ(ReadText(vcd), "earlier vcd");
  EXPECT_EQ(ReadText(log), "earlier log");
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"t.log", "t.vcd"})) << "no new file left behind";
}

// A name that was free at Open and taken during the run (a second trace to
// the same names, a file the user made) is not replaced at Close.
TEST(WireTraceFiles, ANameTakenDuringTheRunIsNotReplaced) {
  TempFolder folder;
  struct Case {
    const char* name;
    const char* taken;
  };
  const Case cases[] = {{"the VCD file", "t.vcd"}, {"the log", "t.log"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : folder.Names()) fs::remove(folder / name);
    WireTrace trace;
    ASSERT_EQ(trace.Open(folder / "t.vcd", folder / "t.log"), "");
    LineFeeder(trace).Write(0x123, 0x45);
    std::ofstream(folder / c.taken) << "made meanwhile";
    const std::string error = trace.Close();
    EXPECT_NE(error.find("The trace file " + (folder / c.taken) + " was made by something else while the trace ran"),
              std::string::npos)
        << error;
    EXPECT_EQ(ReadText(folder / c.taken), "made meanwhile");
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{c.taken})) << "the other file of the trace was left";
  }
}

// The user's own link to a file still to be made is no file taken: the
// trace goes to the link's target, and the link stays.
TEST(WireTraceFiles, ALinkToAFileStillToBeMadeIsWrittenThrough) {
  TempFolder folder;
  fs::create_directory(folder / "captures");
  fs::create_symlink("captures/t.vcd", folder / "t.vcd");
  WireTrace trace;
  ASSERT_EQ(trace.Open(folder / "t.vcd", folder / "t.log"), "");
  EXPECT_TRUE(trace.replaced_files().empty());
  LineFeeder(trace).Write(0x123, 0x45);
  EXPECT_EQ(trace.Close(), "");
  EXPECT_TRUE(fs::is_symlink(folder / "t.vcd"));
  EXPECT_EQ(ReadText(folder / "captures/t.vcd").rfind("$comment", 0), 0u);
}

// A disk that fills up: Close says so and leaves neither file.
TEST(WireTraceFiles, AWriteFailureIsReportedAndLeavesNothing) {
  TempFolder folder;
  WireTrace trace;
  ASSERT_EQ(trace.Open(folder / "t.vcd", folder / "t.log"), "");
  LineFeeder feed(trace);
  for (int i = 0; i < 200; ++i) feed.Write(static_cast<std::uint16_t>(i), static_cast<std::uint8_t>(i));

  // Files of this process may grow to 1000 bytes: writes beyond fail (EFBIG).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string error = trace.Close();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_NE(error.find("Could not write the trace file " + (folder / "t.vcd") + ": cannot write the new file: File too large"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("Free some space"), std::string::npos) << error;
  EXPECT_FALSE(trace.is_open());
  EXPECT_TRUE(folder.Names().empty());
}

}  // namespace
}  // namespace core
