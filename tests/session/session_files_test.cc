// The session's files on the emulated switch: either format taken by its
// content, a words file merged onto what the switch holds or replacing onto
// the factory defaults, what the plan says and what the switch holds after
// the save, and the configuration file taken exactly as before.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config_file.h"
#include "core/register_image.h"
#include "core/words_file.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"
#include "session/session.h"

namespace session {
namespace {

namespace fs = std::filesystem;

constexpr auto kWait = std::chrono::milliseconds(50);
constexpr const char* kHead = "format = \"trebo-utility-settings 1\"\n";

// A door that goes on at every question.
class YesDoor final : public Questions {
 public:
  bool ReadSwitchInstead() override { return true; }
  bool ReadAgain(const std::string&) override { return true; }
  bool RereadRows(const std::vector<int>&) override { return true; }
  bool ConfirmPlan(const Plan&) override { return true; }
  bool CommitAnyway(const std::vector<core::RowMismatch>&) override { return false; }
};

class SessionFilesTest : public ::testing::Test {
 protected:
  SessionFilesTest() : port_(device_), link_(port_, std::chrono::microseconds(10)), session_(link_, {kWait}) {
    link_.SelectPort(0);
    // A folder of this run's own: the same test may run at once in another
    // build tree.
    std::string pattern = (fs::path(::testing::TempDir()) / "session_files_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~SessionFilesTest() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  void Read() { ASSERT_TRUE(session_.ReadSwitch().outcome.ok()); }
  // Port 5 at 10M/Half and trunk group 1 on ports 3 and 15, as another
  // program left the switch.
  void SetUpTheSwitch() {
    device_.SetRegister(0x010, 0xC6);
    device_.SetRegister(0x20B, 0x01);
    device_.StoreChecksum();
  }
  int Writes() const {
    int n = 0;
    for (const emu::Transfer& t : device_.transfers()) n += t.direction == emu::Direction::kWrite;
    return n;
  }
  SaveResult SaveToTheEnd() {
    YesDoor door;
    SaveResult result = session_.Save(door);
    if (result.armed) {
      std::this_thread::sleep_until(result.deadline);
      result = session_.EndCommit();
    }
    return result;
  }

  emu::EmulatedSwitch device_;
  emu::EmulatedPort port_;
  core::SerialLink link_;
  Session session_;
  fs::path dir_;
};

TEST_F(SessionFilesTest, AConfigurationFileIsTakenAsBeforeWithOrWithoutARead) {
  core::RegisterImage file = core::FactoryDefaultImage();
  file[core::RowOfRegister(0x008)].value = 0xC2;
  const std::string path = Write("switch.conf", core::FormatConfiguration(file));
  core::RegisterImage expected;
  ASSERT_FALSE(core::ReadConfigurationFile(path, expected));
  ASSERT_TRUE(session_.LoadFile(path).ok()) << "a configuration file needs no read of the switch";
  EXPECT_EQ(session_.image(), expected);
  EXPECT_EQ(session_.origin(), Origin::kFile);
  EXPECT_EQ(session_.loaded_file(), path);
  // A refused one says what the configuration file's own parser says, and
  // leaves the image as it was.
  const std::string bad = Write("bad.conf", "trebo-utility-configuration 1\n0x000 0xZZ\n");
  core::RegisterImage ignored;
  const std::optional<core::FileError> error = core::ReadConfigurationFile(bad, ignored);
  ASSERT_TRUE(error);
  const Outcome refused = session_.LoadFile(bad, Fill::kReplace);
  EXPECT_EQ(refused.kind, Kind::kFileRefused);
  EXPECT_EQ(refused.cause, Cause::kFile);
  EXPECT_EQ(refused.message, error->Text());
  EXPECT_EQ(session_.image(), expected);
  // A first line of neither format names both.
  const std::string neither = Write("neither.txt", "[port 3]\n");
  EXPECT_EQ(session_.LoadFile(neither).message,
            neither + ":1: bad header '[port'; a configuration file begins with the line 'trebo-utility-configuration "
                      "1'; a settings file in words begins with format = \"trebo-utility-settings 1\"");
}

TEST_F(SessionFilesTest, AWordsFileToMergeNeedsTheSwitchReadFirst) {
  const core::RegisterImage before = session_.image();
  const std::string path = Write("north.toml", std::string(kHead) + "[port.3]\nlink = \"100M/Half\"\n");
  const Outcome refused = session_.LoadFile(path);
  EXPECT_EQ(refused.kind, Kind::kFileRefused);
  EXPECT_EQ(refused.cause, Cause::kSwitchNotRead);
  EXPECT_EQ(refused.message, path +
                                 ": read the switch first: a settings file in words names only some settings, and "
                                 "the others keep what the switch holds, which has not been read");
  EXPECT_EQ(session_.image(), before);
  EXPECT_EQ(session_.origin(), Origin::kNoSwitch);
  // The free function has no switch to merge onto unless it is given one.
  core::RegisterImage image;
  EXPECT_EQ(ReadFile(path, image).cause, Cause::kSwitchNotRead);
  // A file with a fault is told its fault, whatever the switch.
  const std::string bad = Write("bad.toml", std::string(kHead) + "[port.3]\nlink = \"100M/Ful\"\n");
  const Outcome fault = session_.LoadFile(bad);
  EXPECT_EQ(fault.cause, Cause::kFile);
  EXPECT_EQ(fault.message, bad + ":3:8: link = \"100M/Ful\": use one of 10M/Half, 100M/Half, 100M/Full");
  // To replace, the factory defaults are the base and no read is needed.
  ASSERT_TRUE(session_.LoadFile(path, Fill::kReplace).ok());
  core::RegisterImage expected = core::FactoryDefaultImage();
  expected[core::RowOfRegister(0x008)].value = 0xC2;
  EXPECT_EQ(session_.image(), core::ApplyWords({}, expected));
  EXPECT_EQ(Writes(), 0);
}

struct PlanCase {
  const char* name;
  std::string body;
  Fill fill;
  std::vector<std::string> plan;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> after;  // registers of the switch after the save
};

class SessionWordsPlanTest : public SessionFilesTest, public ::testing::WithParamInterface<PlanCase> {};

// What the plan says of a hand-written file and what the switch holds after
// the save: a merge keeps what the switch held, a replace gives every
// unnamed setting its factory value.
TEST_P(SessionWordsPlanTest, PlanAndSwitchAfterTheSave) {
  const PlanCase& c = GetParam();
  SetUpTheSwitch();
  Read();
  const std::string path = Write("f.toml", kHead + c.body);
  ASSERT_TRUE(session_.LoadFile(path, c.fill).ok());
  const Plan plan = session_.PlanFor(session_.image());
  EXPECT_TRUE(plan.switch_known);
  EXPECT_EQ(plan.changes, c.plan);
  const SaveResult saved = SaveToTheEnd();
  ASSERT_TRUE(saved.outcome.ok()) << saved.outcome.message;
  for (const auto& [address, value] : c.after) {
    EXPECT_EQ(device_.Register(address), value) << "register " << address;
  }
  EXPECT_EQ(device_.Register(0x60B), session_.image()[core::ChecksumRow].value);
  EXPECT_EQ(session_.image()[core::ChecksumRow].value, session_.image().ComputeChecksum());
}

INSTANTIATE_TEST_SUITE_P(
    HandWritten, SessionWordsPlanTest,
    ::testing::Values(
        PlanCase{"MergeKeepsWhatTheSwitchHolds",
                 "# north rack\r\n[port.3]\r\nlink = \"100M/Half\"\r\nflow-control = false\r\n", Fill::kMerge,
                 {"Port 3: Link Speed 100M/Full to 100M/Half", "Port 3: Flow Control on to off"},
                 {{0x008, 0xC3}, {0x010, 0xC6}, {0x20B, 0x01}}},
        PlanCase{"ReplaceGivesTheRestTheFactoryValues", "[port.3]\nlink = \"100M/Half\"\n", Fill::kReplace,
                 {"Port 3: Link Speed 100M/Full to 100M/Half", "Port 5: Link Speed 10M/Half to 100M/Full",
                  "Trunk group 1: Port 3 and 15 to None"},
                 {{0x008, 0xC2}, {0x010, 0xC0}, {0x20B, 0x00}}},
        PlanCase{"AGroupAndATrunk", "[vlan]\nport.7.members = [7, 8]\n[trunk.1]\nports = \"None\"\n", Fill::kMerge,
                 {"Port 7 no longer sends to Port 1", "Port 7 no longer sends to Port 2",
                  "Port 7 no longer sends to Port 3", "Port 7 no longer sends to Port 4",
                  "Port 7 no longer sends to Port 5", "Port 7 no longer sends to Port 6",
                  "Port 7 no longer sends to Port 9", "Port 7 no longer sends to Port 10",
                  "Port 7 no longer sends to Port 11", "Port 7 no longer sends to Port 12",
                  "Port 7 no longer sends to Port 13", "Port 7 no longer sends to Port 14",
                  "Port 7 no longer sends to Port 15", "Port 7 no longer sends to Port 16",
                  "Port 7 no longer sends to Port 17", "Port 7 no longer sends to Port 18",
                  "Port 7 no longer sends to Port 19", "Port 7 no longer sends to Port 20",
                  "Port 7 no longer sends to Port 21", "Port 7 no longer sends to Port 22",
                  "Port 7 no longer sends to Port 23", "Port 7 no longer sends to Port 24",
                  "Port 7 no longer sends to Port 25", "Port 7 no longer sends to Port 26",
                  "Trunk group 1: Port 3 and 15 to None"},
                 {{0x132, 0x00}, {0x133, 0x50}, {0x134, 0x00}, {0x135, 0xA9}, {0x20B, 0x00}}},
        PlanCase{"GigabitAndARegister", "[port.26]\nduplex = \"Half\"\nqos-enable = true\n[registers]\n0x325 = 0x77\n",
                 Fill::kMerge,
                 {"Port 26: Duplex Mode Full to Half", "Port 26: QoS off to on", "Register 0x325: 0x08 to 0x77"},
                 {{0x034, 0xC2}, {0x035, 0x00}, {0x16D, 0xBF}, {0x325, 0x77}}}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

TEST_F(SessionFilesTest, TheSwitchsOwnWordsFileChangesNothingAndWritesNothing) {
  SetUpTheSwitch();
  Read();
  const std::string path = (dir_ / "switch.toml").string();
  ASSERT_TRUE(session_.SaveFile(path, core::FileFormat::kWords).ok());
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(core::FileFormatOf(text), core::FileFormat::kWords);
  EXPECT_EQ(text, core::FormatWords(session_.image()));
  const core::RegisterImage read = session_.image();
  for (const Fill fill : {Fill::kMerge, Fill::kReplace}) {
    ASSERT_TRUE(session_.LoadFile(path, fill).ok());
    EXPECT_EQ(session_.image(), read);
    EXPECT_TRUE(session_.PlanFor(session_.image()).changes.empty());
    EXPECT_FALSE(session_.HasUnsavedChanges());
  }
  EXPECT_EQ(Writes(), 0);
}

// The words file and the configuration file that the session saves of one
// read give the same image byte for byte, however they are read back.
TEST_F(SessionFilesTest, WordsAndConfigurationFileOfOneReadGiveOneImage) {
  SetUpTheSwitch();
  device_.SetRegister(0x000, 0xC4);  // 10M/Full, which no word says
  device_.SetRegister(0x109, 0x9F);  // a QoS field no option writes
  device_.SetRegister(0x400, 0x3C);  // a register no screen shows
  device_.StoreChecksum();
  Read();
  const std::string words = (dir_ / "switch.toml").string();
  const std::string conf = (dir_ / "switch.conf").string();
  ASSERT_TRUE(session_.SaveFile(words, core::FileFormat::kWords).ok());
  ASSERT_TRUE(session_.SaveFile(conf).ok());
  core::RegisterImage from_conf;
  ASSERT_TRUE(ReadFile(conf, from_conf).ok());
  EXPECT_EQ(from_conf, session_.image());
  core::FileFormat format = core::FileFormat::kWords;
  ASSERT_TRUE(ReadFile(conf, from_conf, session_.BaseFor(Fill::kMerge), &format).ok());
  EXPECT_EQ(format, core::FileFormat::kRegisters);
  for (const Fill fill : {Fill::kMerge, Fill::kReplace}) {
    core::RegisterImage from_words;
    format = core::FileFormat::kRegisters;
    ASSERT_TRUE(ReadFile(words, from_words, session_.BaseFor(fill), &format).ok());
    EXPECT_EQ(format, core::FileFormat::kWords);
    EXPECT_EQ(from_words, from_conf);
  }
  // Standard input, as a door reads it itself.
  core::RegisterImage from_text;
  ASSERT_TRUE(ParseFile(core::FormatWords(from_conf), "standard input", from_text, {Fill::kReplace}).ok());
  EXPECT_EQ(from_text, from_conf);
}

// A merge keeps the rows the file does not change as the read gave them,
// so a read in doubt stays in doubt: its values are not written back until
// the switch is read again. A configuration file replaces every value.
TEST_F(SessionFilesTest, AMergeOntoAReadInDoubtKeepsTheDoubt) {
  device_.SetRegister(0x325, 0x55);  // the checksum no longer adds up
  const ReadResult read = session_.ReadSwitch();
  ASSERT_TRUE(read.taken);
  ASSERT_EQ(read.outcome.cause, Cause::kDoubt);
  const std::string doubt = session_.doubt();
  const std::string words = Write("f.toml", std::string(kHead) + "[port.3]\nlink = \"100M/Half\"\n");
  ASSERT_TRUE(session_.LoadFile(words).ok());
  EXPECT_EQ(session_.doubt(), doubt);
  EXPECT_EQ(session_.origin(), Origin::kFile);
  ASSERT_TRUE(session_.LoadFile(words, Fill::kReplace).ok());
  EXPECT_EQ(session_.doubt(), "") << "replaced: no value comes from the read";
  ASSERT_TRUE(session_.ReadSwitch().taken);
  ASSERT_EQ(session_.doubt(), doubt);
  ASSERT_TRUE(session_.LoadFile(Write("c.conf", core::FormatConfiguration(core::FactoryDefaultImage()))).ok());
  EXPECT_EQ(session_.doubt(), "") << "a configuration file gives every value, also when loaded to merge";
}

}  // namespace
}  // namespace session
