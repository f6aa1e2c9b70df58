// Settings files in words on the command line, in-process on emulated
// switches: a table of hand-written files through plan and apply (what plan
// says, what the switch holds after), the refusals that write nothing, the
// other commands that take a file, and show --words and backup --words,
// whose file apply takes back with no change.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/cli.h"
#include "app/exit_codes.h"
#include "core/config_file.h"
#include "core/register_image.h"
#include "core/words_file.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"
#include "tests/app/command_bench.h"
#include "tests/app/json_schema_check.h"

namespace app {
namespace {

using emu::Direction;

using app_test::Bench;
using app_test::Result;

// A switch whose settings differ from the factory's where the cases look:
// port 13 at 10M/Half with QoS 1, trunk group 0 at Port 1 and 13, port 2's
// VLAN group, and a register no screen shows.
void SetUpOwnSettings(emu::EmulatedSwitch& device) {
  // 0xC6 is 10M/Half with flow control on, where the factory has 0xC0 for 100M/Full. QoS 1 takes
  // two registers, 0x003 and 0x109 for port 13, just as it takes 0x009 and 0x115 for port 3 in the
  // first table case.
  device.SetRegister(0x002, 0xC6);
  device.SetRegister(0x003, 0x10);
  device.SetRegister(0x109, 0xBF);
  device.SetRegister(0x203, 0x01);
  // The factory value is 0xFF. The four low bits cleared here are ports 1, 13, 2 and 14, and they
  // come back as four lines in the plan of the replace case.
  device.SetRegister(0x10A, 0xF0);
  device.SetRegister(0x325, 0x77);
  // Has to come last, after all the values are in. With a checksum that does not match, the
  // commands refuse to merge a file onto the switch, as a test further down shows.
  device.StoreChecksum();
}

// The values of every transferred register but the checksum.
std::vector<std::pair<std::uint16_t, std::uint8_t>> Registers(const emu::EmulatedSwitch& device) {
  std::vector<std::pair<std::uint16_t, std::uint8_t>> values;
  for (int row = 0; row <= core::kLastRegisterRow; ++row) {
    // Rows that are not transferred have no place in the comparison, so they are skipped. The rest
    // keep the table's row order, and two results can therefore be compared as whole vectors.
    if (!core::IsTransferredRow(row)) continue;
    const std::uint16_t address = core::RegisterAddressTable[row];
    values.emplace_back(address, device.Register(address));
  }
  return values;
}

// Counts from the last ClearTransfers, so a test clears the log just before the command it wants
// to judge.
int Writes(const emu::EmulatedSwitch& device) {
  int n = 0;
  for (const emu::Transfer& t : device.transfers()) n += t.direction == Direction::kWrite;
  return n;
}

// getline drops the line ends and adds no empty last line: "a\nb\n" gives two entries, and an
// empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives each test a directory of its own for the settings files, so tests that run at the same
// time can all use the name f.toml.
class WordsCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "trebo-words-cli-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer it is given, so the path has to be a string that
    // can be changed, and the final name is read from it afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // gtest calls TearDown after a failed test body too, so the directory goes in either case.
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  // Binary mode keeps line ends as given, which the CR LF case depends on. The stream is a
  // temporary that closes at the end of its statement, so the file is complete when the path is
  // returned. An existing file of that name is overwritten.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // `input` is what the command finds on standard input. The bench keeps its switch between calls,
  // so a second command sees what the first one wrote, while each Result holds the output of its
  // own command.
  Result Run(Bench& bench, const std::vector<std::string>& args, const std::string& input = "") {
    return app_test::RunOnBench(bench, args, input, std::chrono::milliseconds(50));
  }

  std::string dir_;
};

constexpr const char* kFormat = "format = \"trebo-utility-settings 1\"\n";

// `head`, then `prefix` and each port, then `tail`: a group's lines as the
// plan lists them, port by port.
std::vector<std::string> WithGroupLines(std::vector<std::string> head, const std::string& prefix,
                                   const std::vector<int>& ports, const std::string& tail) {
  // The merged example has 3 lines in head, 22 ports and 1 tail, so its plan lists 26 changes.
  for (int port : ports) head.push_back(prefix + std::to_string(port));
  head.push_back(tail);
  return head;
}

// One hand-written file, through plan and then apply on a switch that holds
// SetUpOwnSettings.
struct WordsCase {
  // Becomes part of the gtest test name, so it has to be unique in its table and made of letters,
  // digits and underscores.
  const char* name;
  std::string text;
  // False lays the file over what the switch holds. True lays it over the factory defaults, so
  // settings the file does not name change as well.
  bool replace;
  // What plan lists, one line a change, after its heading; empty: nothing
  // changes.
  std::vector<std::string> plan;
  // What the switch holds after apply where it differs from what it held
  // (with --replace: from the factory defaults).
  std::vector<std::pair<std::uint16_t, std::uint8_t>> after;
};

// The values in `after` can be worked out from the bits. In register 0x102, port 1's group, the
// bits from the lowest up stand for ports 1, 13, 2, 14 and 3. Dropping 13 and 14 clears bits 1 and
// 3, so 0xFF becomes 0xF5. Keeping 1, 2 and 3 of the ports in this register leaves bits 0, 2 and
// 4, which is 0x15. In a port's link register, bit 0 set means flow control off: 100M/Half is
// 0xC2, and 0xC3 without flow control.
const WordsCase kWordsCases[] = {
    {"EveryPortSettingOfA10By100Port",
     std::string(kFormat) + "[port.3]\nlink = \"100M/Half\"\nflow-control = false\nqos = \"1\"\n",
     false,
     {"Port 3: Link Speed 100M/Full to 100M/Half", "Port 3: Flow Control on to off", "Port 3: QoS 0 to 1"},
     {{0x008, 0xC3}, {0x009, 0x10}, {0x115, 0xBF}}},
    {"EveryPortSettingOfTheGigabitPorts",
     std::string(kFormat) + "[port.25]\nduplex = \"Half\"\nflow-control = false\n[port.26]\nqos-enable = true\n",
     false,
     {"Port 25: Duplex Mode Full to Half", "Port 25: Flow Control on to off", "Port 26: QoS off to on"},
     {{0x032, 0xC3}, {0x16D, 0xBF}}},
    {"AVlanGroup",
     std::string(kFormat) + "[vlan]\nenabled = true\n"
                            "port.1.members = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 17, 18, 19, 20, 21, 22, "
                            "23, 24, 25, 26]\n",
     false,
     {"Port 1 no longer sends to Port 13", "Port 1 no longer sends to Port 14"},
     {{0x102, 0xF5}}},
    {"VlanOff", std::string(kFormat) + "[vlan]\nenabled = false\n", false, {"VLAN: on to off"},
     {{0x170, 0x01}, {0x10A, 0xFF}}},
    {"BothTrunkGroups",
     std::string(kFormat) + "[trunk.0]\nports = \"Port 1, 2, 13, and 14\"\n[trunk.1]\nports = \"Port 3 and 15\"\n",
     false,
     {"Trunk group 0: Port 1 and 13 to Port 1, 2, 13, and 14", "Trunk group 1: None to Port 3 and 15"},
     {{0x203, 0x03}, {0x20B, 0x01}}},
    {"ARegisterNoScreenShows", std::string(kFormat) + "[registers]\n0x325 = 0x08\n", false,
     {"Register 0x325: 0x77 to 0x08"}, {{0x325, 0x08}}},
    {"TheIssuesExampleMergedKeepsEverythingElse",
     std::string("# Switch at the north rack\n") + kFormat +
         "[port.3]\nlink = \"100M/Half\"\nflow-control = false\nqos = \"1\"\n\n[vlan]\nenabled = true\n"
         "port.1.members = [1, 2, 3, 25]\n\n[trunk.0]\nports = \"Port 1, 2, 13, and 14\"\n",
     false,
     WithGroupLines({"Port 3: Link Speed 100M/Full to 100M/Half", "Port 3: Flow Control on to off", "Port 3: QoS 0 to 1"},
               "Port 1 no longer sends to Port ", {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                                   22, 23, 24, 26},
               "Trunk group 0: Port 1 and 13 to Port 1, 2, 13, and 14"),
     {{0x008, 0xC3}, {0x009, 0x10}, {0x115, 0xBF}, {0x102, 0x15}, {0x103, 0x00}, {0x104, 0x00}, {0x105, 0xAB},
      {0x203, 0x03}}},
    {"ReplaceGivesEveryUnnamedSettingItsFactoryValue", std::string(kFormat) + "[port.3]\nlink = \"100M/Half\"\n",
     true,
     {"Port 3: Link Speed 100M/Full to 100M/Half", "Port 13: Link Speed 10M/Half to 100M/Full",
      "Port 13: QoS 1 to 0", "Port 2 now sends to Port 1", "Port 2 now sends to Port 2",
      "Port 2 now sends to Port 13", "Port 2 now sends to Port 14", "Trunk group 0: Port 1 and 13 to None",
      "Register 0x325: 0x77 to 0x08"},
     {{0x008, 0xC2}}},
    {"CommentsAndCrLfLineEnds",
     "# north rack\r\n" + std::string("format = \"trebo-utility-settings 1\"\r\n") +
         "[port.13] # the thirteenth\r\nlink = \"100M/Full\" # back to full\r\n# qos = \"0\"\r\n",
     false, {"Port 13: Link Speed 10M/Half to 100M/Full"}, {{0x002, 0xC0}}},
    {"WhatTheSwitchHoldsChangesNothing", std::string(kFormat) + "[port.13]\nlink = \"10M/Half\"\nqos = \"1\"\n",
     false, {}, {}},
    {"TheFormatLineAloneChangesNothing", kFormat, false, {}, {}},
};

// gtest finds this overload through the namespace of the type and prints the case's name in a
// failure, instead of the bytes of the struct.
void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

// Joins the fixture's directory and helpers with the table, so the test body runs once for each
// row.
class WordsTableTest : public WordsCliTest, public ::testing::WithParamInterface<WordsCase> {};

TEST_P(WordsTableTest, PlanSaysWhatApplyThenWrites) {
  const WordsCase& c = GetParam();
  const std::string file = Write("f.toml", c.text);
  std::vector<std::string> extra;
  if (c.replace) extra.push_back("--replace");

  Bench b;
  SetUpOwnSettings(b.device);
  // Taken before any command runs. It is the starting point for the expected values when the file
  // is merged.
  const auto before = Registers(b.device);
  std::vector<std::string> plan_args = {"plan", file};
  plan_args.insert(plan_args.end(), extra.begin(), extra.end());
  b.device.ClearTransfers();
  const Result plan = Run(b, plan_args);
  EXPECT_EQ(Writes(b.device), 0) << "plan writes nothing";
  std::vector<std::string> lines = Lines(plan.out);
  // lines.front() below needs at least one line, so a plan that printed nothing stops the test
  // here and shows the error text instead.
  ASSERT_FALSE(lines.empty()) << plan.err;
  // An empty plan in the table means the switch already holds the file. That has its own exit code
  // and its own sentence, so it is checked apart from a list of changes.
  if (c.plan.empty()) {
    EXPECT_EQ(plan.code, kExitOk) << plan.err;
    EXPECT_EQ(plan.out, "Nothing changes: the switch on LPT1 (0x378) already holds " + file +
                            ". apply would write nothing; apply --force writes and commits it again.\n");
  } else {
    EXPECT_EQ(plan.code, kExitDifferences) << plan.err;
    const std::size_t n = c.plan.size();
    EXPECT_EQ(lines.front(), "Applying " + file + ": " + std::to_string(n) +
                                 (n == 1 ? " setting will change" : " settings will change") +
                                 " on the switch on LPT1 (0x378), against what it holds now:");
    // The heading has been checked, so what is left must be the table's lines in the table's
    // order, each set in by two spaces.
    lines.erase(lines.begin());
    std::vector<std::string> want;
    for (const std::string& line : c.plan) want.push_back("  " + line);
    EXPECT_EQ(lines, want);
  }

  std::vector<std::string> apply_args = {"apply", file};
  apply_args.insert(apply_args.end(), extra.begin(), extra.end());
  b.device.ClearTransfers();
  const Result apply = Run(b, apply_args);
  EXPECT_EQ(apply.code, kExitOk) << apply.err;
  // A merge starts from what the switch held. With --replace the list starts empty and is filled
  // with factory values, going through `before` so that addresses and order match what Registers
  // gives.
  auto expected = c.replace ? std::vector<std::pair<std::uint16_t, std::uint8_t>>{} : before;
  if (c.replace) {
    const core::RegisterImage defaults = core::FactoryDefaultImage();
    for (const auto& [address, value] : before) {
      expected.emplace_back(address, defaults[core::RowOfRegister(address)].value);
    }
  }
  // Lays the table's values over that starting point. In the replace case, for instance,
  // everything is at its default and 0x008 alone is set to 0xC2. An address in `after` that is not
  // among the transferred registers matches nothing and has no effect.
  for (auto& [address, value] : expected) {
    for (const auto& [changed, to] : c.after) {
      if (changed == address) value = to;
    }
  }
  // Compares all the transferred registers, so a register changed without being listed in the
  // table fails the test as well.
  EXPECT_EQ(Registers(b.device), expected);
  if (c.plan.empty()) {
    EXPECT_EQ(apply.out, "The switch on LPT1 (0x378) already holds " + file +
                             "; nothing was written. --force writes and commits it anyway.\n");
    EXPECT_EQ(Writes(b.device), 0);
    EXPECT_TRUE(b.device.commits().empty());
  } else {
    // The output must begin with exactly what plan printed, heading included, followed by the
    // sentence for the finished write.
    EXPECT_EQ(apply.out, plan.out.substr(0, plan.out.size()) + "Applied " + file +
                             " to the switch on LPT1 (0x378): every register written, read back and committed.\n")
        << "apply lists what plan lists, then writes";
    ASSERT_EQ(b.device.commits().size(), 1u);
    EXPECT_TRUE(b.device.commits()[0].checksum_ok);
  }
  // Applied again, the file is what the switch holds.
  b.device.ClearTransfers();
  // The same arguments again, --replace among them where the case has it: a second apply must find
  // nothing left to write.
  const Result again = Run(b, apply_args);
  EXPECT_EQ(again.code, kExitOk) << again.err;
  EXPECT_EQ(Writes(b.device), 0) << again.out;
}

// The last argument names each test after its case rather than its position, so a failing case can
// be found and run by name.
INSTANTIATE_TEST_SUITE_P(HandWritten, WordsTableTest, ::testing::ValuesIn(kWordsCases),
                         [](const ::testing::TestParamInfo<WordsCase>& info) { return std::string(info.param.name); });

// Each refusal: plan and apply both exit 3 with the file's line and column
// and its reason, and nothing is written.
struct RefusedCase {
  const char* name;
  std::string text;
  std::string reason;  // after "FILE:"
};

// The column points at the part that is wrong. In `link = "100M/Ful"` the value is at fault and
// its opening quote is the 8th character, hence 3:8. An unknown key is reported at 3:1, where the
// key begins. In `[port.27]` the number starts at character 7, hence 2:7.
const RefusedCase kRefusedCases[] = {
    {"AMisspeltWord", std::string(kFormat) + "[port.3]\nlink = \"100M/Ful\"\n",
     "3:8: link = \"100M/Ful\": use one of 10M/Half, 100M/Half, 100M/Full"},
    {"APortThatDoesNotExist", std::string(kFormat) + "[port.27]\nlink = \"100M/Half\"\n",
     "2:7: there is no port 27; the ports are 1 to 26"},
    {"AGigabitSettingOnA10By100Port", std::string(kFormat) + "[port.3]\nduplex = \"Half\"\n",
     "3:1: Port 3 is a 10/100 port: duplex is for the gigabit ports 25 and 26; Port 3 has link (10M/Half, "
     "100M/Half, 100M/Full)"},
    {"A10By100SettingOnAGigabitPort", std::string(kFormat) + "[port.25]\nlink = \"100M/Full\"\n",
     "3:1: Port 25 is a gigabit port: it has duplex (Half, Full), not link"},
    {"AGroupThatLeavesOutItsOrigin", std::string(kFormat) + "[vlan]\nport.1.members = [2, 3]\n",
     "3:18: port.1.members = [2, 3]: leaves out Port 1 itself; a port always stays in its own group, so add 1"},
    {"AnUnknownKey", std::string(kFormat) + "[port.3]\nspeed = \"100M\"\n",
     "3:1: unknown setting speed: Port 3 has link, flow-control and qos"},
    {"TheChecksum", std::string(kFormat) + "[registers]\n0x60B = 0x90\n",
     "3:1: 0x60B is the checksum, which the program computes; leave it out"},
    {"ASettingGivenTwice", std::string(kFormat) + "[port.3]\nlink = \"100M/Half\"\nlink = \"10M/Half\"\n",
     "4:8: link is given twice; name each setting and each table once"},
    {"NotToml", std::string(kFormat) + "[port.3]\nlink = 100M/Half\n",
     "3:11: not readable as TOML: expected digit, saw 'M'"},
    {"AFaultAfterGoodLinesRefusesThemToo", std::string(kFormat) + "[port.3]\nlink = \"100M/Half\"\n[port.4]\nqos = 1\n",
     "5:7: qos = 1: give the word in quotes; use one of 0, 1"},
    {"NeitherFormat", "[port.3]\nlink = \"100M/Half\"\n",
     "1: bad header '[port.3]'"},
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class WordsRefusedTest : public WordsCliTest, public ::testing::WithParamInterface<RefusedCase> {};

// Runs each file through four commands, since each of them reads a settings file and has to refuse
// it in the same way.
TEST_P(WordsRefusedTest, NothingIsWrittenAndTheFaultIsNamed) {
  const RefusedCase& c = GetParam();
  const std::string file = Write("f.toml", c.text);
  for (const char* command : {"plan", "apply", "restore", "verify"}) {
    SCOPED_TRACE(command);
    // Each command gets a new switch, so one that wrote by mistake could not hide behind, or
    // cause, the result of the next.
    Bench b;
    SetUpOwnSettings(b.device);
    const auto before = Registers(b.device);
    b.device.ClearTransfers();
    const Result r = Run(b, {command, file});
    EXPECT_EQ(r.code, kExitFile) << r.out << r.err;
    // Nothing may go to standard output, so a script that reads it does not take a refusal for a
    // result.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(file + ":" + c.reason), std::string::npos) << r.err;
    EXPECT_EQ(Writes(b.device), 0);
    // Leaves room for two transfers, while reading the settings takes at least one for each
    // register. The file is therefore judged before that reading starts.
    EXPECT_TRUE(b.device.transfers().size() <= 2u) << "refused before the switch was read";
    EXPECT_EQ(Registers(b.device), before);
  }
}

INSTANTIATE_TEST_SUITE_P(EachFault, WordsRefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// show --words prints a complete file: apply takes it back with no write at
// all, on the switch it came from; on a factory switch it gives every
// register of the first byte for byte, as the configuration file does.
TEST_F(WordsCliTest, ShowWordsIsAFileThatApplyTakesBackWithNoChange) {
  Bench own;
  SetUpOwnSettings(own.device);
  own.device.SetRegister(0x401, 0x07);  // a register no screen edits, kept in [registers]
  // SetUpOwnSettings stored its checksum before 0x401 was changed, so it has to be stored again.
  own.device.StoreChecksum();
  const Result show = Run(own, {"show", "--words"});
  ASSERT_EQ(show.code, kExitOk) << show.err;
  // rfind with position 0 can match at the very start and nowhere else, so this asks whether the
  // output begins with the format line.
  EXPECT_EQ(show.out.rfind(kFormat, 0), 0u) << show.out;
  const std::string file = Write("own.toml", show.out);

  own.device.ClearTransfers();
  const Result apply = Run(own, {"apply", file});
  EXPECT_EQ(apply.code, kExitOk) << apply.err;
  EXPECT_EQ(apply.out,
            "The switch on LPT1 (0x378) already holds " + file + "; nothing was written. --force writes and commits "
            "it anyway.\n");
  EXPECT_EQ(Writes(own.device), 0);

  // The name "-" sends the backup to standard output, where it can be compared with what show
  // printed.
  const Result backup = Run(own, {"backup", "-", "--words"});
  ASSERT_EQ(backup.code, kExitOk) << backup.err;
  EXPECT_EQ(backup.out, show.out) << "backup --words writes the same file";
  // Write creates the target first, empty, so this also covers a backup to a file that already
  // exists.
  ASSERT_EQ(Run(own, {"backup", Write("own-words.toml", ""), "--words"}).code, kExitOk);

  // The file names each setting, so it must not matter whether the gaps would be filled from the
  // switch or from the factory defaults.
  for (const char* fill : {"merge", "replace"}) {
    SCOPED_TRACE(fill);
    Bench fresh;
    std::vector<std::string> args = {"apply", file};
    if (std::string(fill) == "replace") args.push_back("--replace");
    const Result onto = Run(fresh, args);
    EXPECT_EQ(onto.code, kExitOk) << onto.err;
    EXPECT_EQ(Registers(fresh.device), Registers(own.device));
    // Registers leaves the checksum out, so it is compared separately. Equal settings must lead to
    // an equal checksum.
    EXPECT_EQ(fresh.device.Register(0x60B), own.device.Register(0x60B));
    EXPECT_EQ(Run(fresh, {"verify", file}).code, kExitOk);
  }
}

// A file the switch holds writes nothing unless --force, which writes and
// commits it as restore --force does.
TEST_F(WordsCliTest, ForceWritesAFileTheSwitchAlreadyHolds) {
  const std::string file = Write("f.toml", std::string(kFormat) + "[port.13]\nlink = \"10M/Half\"\n");
  Bench b;
  SetUpOwnSettings(b.device);
  const auto before = Registers(b.device);
  // Clears the log so that the count below covers the forced apply alone.
  b.device.ClearTransfers();
  const Result r = Run(b, {"apply", file, "--force"});
  EXPECT_EQ(r.code, kExitOk) << r.err;
  // Both sentences are expected: the first says that no value differs, the second that the write
  // was made all the same.
  EXPECT_EQ(r.out, "Nothing changes: the switch on LPT1 (0x378) already holds " + file +
                       "; --force writes and commits it again.\nApplied " + file +
                       " to the switch on LPT1 (0x378): every register written, read back and committed.\n");
  EXPECT_GT(Writes(b.device), 0);
  EXPECT_EQ(b.device.commits().size(), 1u);
  EXPECT_EQ(Registers(b.device), before);
}

// apply needs what the switch holds: a switch that does not answer, or a
// read that cannot be trusted, leaves it untouched, also with --replace.
TEST_F(WordsCliTest, ApplyWithoutATrustedReadWritesNothing) {
  const std::string file = Write("f.toml", std::string(kFormat) + "[port.3]\nlink = \"100M/Half\"\n");
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "merge");
    std::vector<std::string> args = {"apply", file};
    if (replace) args.push_back("--replace");
    Bench absent;
    // Nothing answers at all, so there are no settings to merge the file onto.
    absent.device.SetAbsent(true);
    const Result silent = Run(absent, args);
    EXPECT_EQ(silent.code, kExitNoSwitch) << silent.err;
    EXPECT_EQ(Writes(absent.device), 0);

    Bench bad;
    // Sets the checksum register directly and does not call StoreChecksum, so the settings no
    // longer add up to it although each register reads without trouble.
    bad.device.SetRegister(0x60B, 0x33);  // settings that do not add up to the checksum
    bad.device.ClearTransfers();
    const Result doubt = Run(bad, args);
    // A doubtful read ends with the same exit code as a silent switch. The error text is what
    // tells the two apart.
    EXPECT_EQ(doubt.code, kExitNoSwitch) << doubt.err;
    EXPECT_NE(doubt.err.find("they do not add up to the checksum the switch keeps"), std::string::npos) << doubt.err;
    EXPECT_EQ(Writes(bad.device), 0);
  }
  // Taken as read on request, a read whose settings do not add up is still
  // nothing to merge a file onto and write back: the settings the file does
  // not name would go back as read.
  Bench bad;
  bad.device.SetRegister(0x60B, 0x33);
  bad.device.ClearTransfers();
  // The option lets a read with a bad checksum be taken as it is, but it does not extend to
  // writing: the exit code stays that of a switch that could not be read.
  const Result accepted = Run(bad, {"apply", file, "--accept-bad-checksum"});
  EXPECT_EQ(accepted.code, kExitNoSwitch) << accepted.out << accepted.err;
  EXPECT_EQ(Writes(bad.device), 0);
  EXPECT_EQ(accepted.out.find("Applied"), std::string::npos) << accepted.out;
}

// restore and verify take a settings file in words as well, merged onto
// what the switch holds; restore of one that merges reads the switch even
// with --force, and refuses when it cannot.
TEST_F(WordsCliTest, RestoreAndVerifyTakeWordsToo) {
  const std::string file = Write("f.toml", std::string(kFormat) + "[port.3]\nlink = \"100M/Half\"\n");
  Bench b;
  SetUpOwnSettings(b.device);
  const Result verify = Run(b, {"verify", file});
  EXPECT_EQ(verify.code, kExitDifferences);
  // verify names the file's value first and the switch's second, so the same difference reads the
  // other way round from plan, which says "100M/Full to 100M/Half".
  EXPECT_EQ(verify.out, "The switch on LPT1 (0x378) differs from " + file +
                            " in 1 setting (the file's, then the switch's):\n  Port 3: Link Speed 100M/Half to "
                            "100M/Full\n");
  const Result replace = Run(b, {"verify", file, "--replace"});
  EXPECT_EQ(replace.code, kExitDifferences);
  // With --replace, settings the file leaves out are compared as factory values, so 0x325 counts
  // as a difference although the file does not name it. Other differences are listed too, hence
  // the search for one line.
  EXPECT_NE(replace.out.find("  Register 0x325: 0x08 to 0x77\n"), std::string::npos) << replace.out;

  const Result restore = Run(b, {"restore", file, "--force"});
  EXPECT_EQ(restore.code, kExitOk) << restore.err;
  EXPECT_EQ(b.device.Register(0x008), 0xC2);
  // The file says nothing about 0x325. Its own value can still be there after --force only because
  // the switch was read first and the file laid over the result.
  EXPECT_EQ(b.device.Register(0x325), 0x77) << "merged onto what the switch held";
  EXPECT_EQ(Run(b, {"verify", file}).code, kExitOk);

  Bench bad;
  bad.device.SetRegister(0x60B, 0x33);
  bad.device.ClearTransfers();
  const Result refused = Run(bad, {"restore", file});
  EXPECT_EQ(refused.code, kExitNoSwitch) << refused.err;
  EXPECT_EQ(Writes(bad.device), 0);
}

// Standard input carries either format, told apart by its content.
TEST_F(WordsCliTest, StandardInputCarriesEitherFormat) {
  const std::string words = std::string(kFormat) + "[port.3]\nlink = \"100M/Half\"\n";
  Bench b;
  SetUpOwnSettings(b.device);
  // The file name "-" means standard input, and the messages then say "standard input" where they
  // would name the file.
  const Result plan = Run(b, {"plan", "-"}, words);
  EXPECT_EQ(plan.code, kExitDifferences) << plan.err;
  EXPECT_EQ(plan.out, "Applying standard input: 1 setting will change on the switch on LPT1 (0x378), against what it "
                      "holds now:\n  Port 3: Link Speed 100M/Full to 100M/Half\n");
  const Result apply = Run(b, {"apply", "-"}, words);
  EXPECT_EQ(apply.code, kExitOk) << apply.err;
  EXPECT_EQ(b.device.Register(0x008), 0xC2);

  Bench other;
  // Without --words the backup comes in the register format. It carries the change just applied to
  // port 3 as well as the settings made at the start.
  const Result registers = Run(b, {"backup", "-"});
  ASSERT_EQ(registers.code, kExitOk);
  // Here standard input is named by its path instead of "-", and the content is in the other
  // format. The second switch starts from factory values, so equal registers show that the whole
  // backup was applied.
  const Result from_registers = Run(other, {"apply", "/dev/stdin"}, registers.out);
  EXPECT_EQ(from_registers.code, kExitOk) << from_registers.err;
  EXPECT_EQ(Registers(other.device), Registers(b.device));

  const Result refused = Run(other, {"apply", "-"}, std::string(kFormat) + "[port.3]\nlink = \"fast\"\n");
  EXPECT_EQ(refused.code, kExitFile);
  // The place in the error has the same form as for a file, with "standard input" in front of the
  // line and column.
  EXPECT_NE(refused.err.find("trebo-utility: Nothing was written: standard input:3:8: link = \"fast\""),
            std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace app

namespace app {
namespace {

using Json = nlohmann::json;

// apply with --json: the document of every outcome a script meets, checked
// against the schema; plan and show --words tell the file's format and fill.
TEST_F(WordsCliTest, ApplyAndTheWordsCommandsAreJsonDocumentsToo) {
  // Names two settings. On a switch with SetUpOwnSettings both differ, so a merge makes 2 changes.
  // On a factory switch port 13 already has QoS 0, and port 3 is the one setting left to prepare.
  const std::string file = Write("f.toml", std::string(kFormat) + "[port.13]\nqos = \"0\"\n[port.3]\nlink = \"100M/Half\"\n");
  const std::string bad = Write("bad.toml", std::string(kFormat) + "[port.3]\nlink = \"fast\"\n");
  // A command line with the values its JSON document must hold. `own_settings` chooses between the
  // prepared switch and one that already matches the file.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool own_settings;
    int code;
    const char* result;
    const char* fill;
    bool written;      // "save" and whether it wrote
    std::size_t changes;
  };
  // The 9 changes with --replace are port 3's link, port 13's link and QoS, four members of port
  // 2's VLAN group, trunk group 0 and register 0x325: 1 + 2 + 4 + 1 + 1.
  const Case cases[] = {
      {"apply of changes", {"apply", file}, true, kExitOk, "done", "merge", true, 2},
      {"apply of what the switch holds", {"apply", file}, false, kExitOk, "done", "merge", false, 0},
      {"apply --replace", {"apply", file, "--replace"}, true, kExitOk, "done", "replace", true, 9},
      {"plan of words", {"plan", file}, true, kExitDifferences, "differences", "merge", false, 2},
      {"apply of a refused file", {"apply", bad}, true, kExitFile, "file-refused", "merge", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    if (c.own_settings) SetUpOwnSettings(b.device);
    if (!c.own_settings) {
      b.device.SetRegister(0x008, 0xC2);  // port 3 at 100M/Half, as the file has it
      b.device.StoreChecksum();
    }
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const Result r = Run(b, args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // SchemaFaults returns its findings as text, so an empty string means that the document fits
    // the schema. The path lies in the test's own directory and goes with it.
    EXPECT_EQ(app_test::SchemaFaults(dir_ + "/document.json", r.out), "") << r.out;
    const Json document = Json::parse(r.out);
    EXPECT_EQ(document["command"], args[0]);
    EXPECT_EQ(document["result"], c.result);
    EXPECT_EQ(document["exit_code"], c.code);
    EXPECT_EQ(document["file_format"], "words");
    EXPECT_EQ(document["fill"], c.fill);
    // A refused file ends before there is anything to compare or save. The document then holds the
    // cause and the message, and the checks of changes and save further down do not apply.
    if (c.code == kExitFile) {
      EXPECT_EQ(document["cause"], "file");
      EXPECT_NE(document["message"].get<std::string>().find("bad.toml:3:8: link = \"fast\""), std::string::npos);
      EXPECT_FALSE(document.contains("save"));
      EXPECT_EQ(Writes(b.device), 0);
      continue;
    }
    // `document` is const, and operator[] on a const object needs the key to be there, so its
    // presence is asserted before it is used.
    ASSERT_TRUE(document.contains("changes")) << r.out;
    EXPECT_EQ(document["changes"].size(), c.changes) << r.out;
    // plan has a list of changes but saves nothing, so the "save" part is expected of apply alone.
    if (args[0] == "apply") {
      ASSERT_TRUE(document.contains("save")) << r.out;
      EXPECT_EQ(document["save"]["written"], c.written);
      // Checks the document against the switch itself: a commit must have been recorded exactly
      // when "written" is true.
      EXPECT_EQ(b.device.commits().size(), c.written ? 1u : 0u);
    }
  }

  Bench own;
  SetUpOwnSettings(own.device);
  const Result words = Run(own, {"show", "--words"});
  const Result show = Run(own, {"show", "--words", "--json"});
  EXPECT_EQ(show.code, kExitOk);
  EXPECT_EQ(app_test::SchemaFaults(dir_ + "/document.json", show.out), "") << show.out;
  // The JSON form carries the whole file as one string. It must equal the plain output, line ends
  // included, so that a script can store it and apply it later.
  EXPECT_EQ(Json::parse(show.out)["words"], words.out);

  // The backup goes to a named file this time, which leaves standard output to the JSON document.
  const Result backup = Run(own, {"backup", Write("b.toml", ""), "--words", "--json"});
  EXPECT_EQ(backup.code, kExitOk);
  EXPECT_EQ(app_test::SchemaFaults(dir_ + "/document.json", backup.out), "") << backup.out;
  EXPECT_EQ(Json::parse(backup.out)["file_format"], "words");
}

}  // namespace
}  // namespace app
