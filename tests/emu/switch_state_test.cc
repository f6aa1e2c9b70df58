// The emulated switch's state file: what a commit pulse stores, and the
// lock that keeps a second copy of the program off the same switch (flock
// holds per open file, so two states in one process exclude each other as
// two programs do).
#include "emu/switch_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "core/config_transfer.h"
#include "core/register_image.h"
#include "emu/emulated_switch.h"
#include "tests/emu/line_driver.h"

namespace emu {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A register the state file carries: the address of image row 1.
const std::uint16_t kKeptRegister = core::RegisterAddressTable[1];

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 0x01, then `pulse` of made-up time, then 0x00 on the commit register.
void PulseCommit(EmulatedSwitch& device, std::chrono::milliseconds pulse) {
  LineDriver lines(device, 10us);
  lines.Write(core::CommitRegister, 0x01);
  lines.Wait(pulse);
  lines.Write(core::CommitRegister, 0x00);
}

class SwitchStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "switch-state-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // A directory that does not exist yet, as on a first run.
    path_ = dir_ + "/state/emulated-switch.conf";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

TEST_F(SwitchStateTest, StoresAWholePulseWithAGoodChecksumOnly) {
  struct Case {
    const char* name;
    std::chrono::milliseconds pulse;
    bool checksum_stored;
    CommitFault fault;
    bool stored;
  };
  const Case cases[] = {
      {"a whole pulse", 3000ms, true, CommitFault::kNone, true},
      {"a pulse cut short", 2900ms, true, CommitFault::kNone, false},
      {"a checksum that does not match", 3000ms, false, CommitFault::kNone, false},
      {"a register that ignores its writes", 3000ms, true, CommitFault::kIgnoresWrites, false},
      {"a register that loses the closing 0x00", 3000ms, true, CommitFault::kLosesClose, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/state");
    {
      EmulatedSwitch device;
      SwitchState state(device, path_, false);
      EXPECT_EQ(state.loaded_from(), "factory values (no " + path_ + " yet)");
      device.SetRegister(kKeptRegister, 0x77);
      if (c.checksum_stored) device.StoreChecksum();
      device.SetFaults({.commit = c.fault});
      PulseCommit(device, c.pulse);
      EXPECT_EQ(fs::exists(path_), c.stored);
      EXPECT_EQ(state.problem(), "");
    }
    if (!c.stored) continue;
    EmulatedSwitch next_run;
    SwitchState state(next_run, path_, false);
    EXPECT_EQ(state.loaded_from(), path_);
    EXPECT_EQ(next_run.Register(kKeptRegister), 0x77);
  }
}

TEST_F(SwitchStateTest, ASecondCopyIsRefusedAndWritesNothing) {
  const std::string pid = std::to_string(getpid());
  {
    EmulatedSwitch first_device;
    SwitchState first(first_device, path_, false);
    EXPECT_EQ(first.refusal(), "");
    EXPECT_EQ(Slurp(StateLockPath(path_)), pid + "\n") << "the holder names itself in the lock file";

    EmulatedSwitch second_device;
    second_device.SetRegister(kKeptRegister, 0x33);
    second_device.StoreChecksum();
    SwitchState second(second_device, path_, false);
    EXPECT_EQ(second.refusal(), "The emulated switch " + path_ + " is in use by another copy of this program (pid " +
                                    pid + "), which holds " + StateLockPath(path_) +
                                    ". Close that copy, or start this one with --emulate-state FILE for an emulated "
                                    "switch of its own.");
    EXPECT_NE(second.loaded_from().find("nothing"), std::string::npos) << second.loaded_from();
    EXPECT_FALSE(second.Store());
    PulseCommit(second_device, 3000ms);
    EXPECT_FALSE(fs::exists(path_)) << "the refused copy wrote the state file";

    first_device.SetRegister(kKeptRegister, 0x55);
    first_device.StoreChecksum();
    PulseCommit(first_device, 3000ms);
    EXPECT_TRUE(fs::exists(path_));
  }
  // Both gone: the lock is free again and the holder's settings are kept.
  EmulatedSwitch third_device;
  SwitchState third(third_device, path_, false);
  EXPECT_EQ(third.refusal(), "");
  EXPECT_EQ(third.loaded_from(), path_);
  EXPECT_EQ(third_device.Register(kKeptRegister), 0x55);
}

TEST_F(SwitchStateTest, WithoutALockThisCopyWritesNothing) {
  // A regular file where the state's directory should be.
  std::ofstream(dir_ + "/state") << "not a directory";
  EmulatedSwitch device;
  SwitchState state(device, path_, false);
  EXPECT_EQ(state.refusal(), "") << "nobody else holds it";
  EXPECT_NE(state.problem().find("cannot open the lock file " + StateLockPath(path_)), std::string::npos)
      << state.problem();
  EXPECT_NE(state.problem().find("keeps nothing of its run"), std::string::npos) << state.problem();
  EXPECT_FALSE(state.Store());
}

// A switch that could not keep a commit says so from the start, with what
// to do, and the commits it takes are marked lost; a writable file is not.
TEST_F(SwitchStateTest, AFileThatCannotBeWrittenIsKnownBeforeTheCommit) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& dir)> prepare;  // gives the state path
    bool factory;
    const char* says;      // empty: the switch remembers
    const char* what_to_do;
  };
  const Case cases[] = {
      {"a folder still to be made", [](const std::string& dir) { return dir + "/new/folder/state.conf"; }, false, "",
       ""},
      {"a path through a file",
       [](const std::string& dir) {
         std::ofstream(dir + "/file") << "x";
         return dir + "/file/state.conf";
       },
       false, "Not a directory", "Name a file in a folder you may write with --emulate-state FILE."},
      {"a directory at the state file's name",
       [](const std::string& dir) {
         fs::create_directories(dir + "/state.conf");
         return dir + "/state.conf";
       },
       false, "is a directory", "Name a file in a folder you may write with --emulate-state FILE."},
      {"a directory at the name, factory values asked for",
       [](const std::string& dir) {
         fs::create_directories(dir + "/state.conf");
         return dir + "/state.conf";
       },
       true, "cannot write", "Name a file in a folder you may write with --emulate-state FILE."},
      {"a file that cannot be read",
       [](const std::string& dir) {
         std::ofstream(dir + "/state.conf") << "not a configuration\n";
         return dir + "/state.conf";
       },
       false, "leaves the file alone", "Repair or remove that file, or start with --emulate-factory"},
      {"a file that cannot be read, factory values asked for",
       [](const std::string& dir) {
         std::ofstream(dir + "/state.conf") << "not a configuration\n";
         return dir + "/state.conf";
       },
       true, "", ""},
      {"no file at all", [](const std::string&) { return std::string(); }, false, "keeps nothing between runs",
       "Set HOME or XDG_STATE_HOME, or name a file with --emulate-state FILE."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string path = c.prepare(dir_);
    const std::string before = path.empty() || !fs::is_regular_file(path) ? "" : Slurp(path);
    {
      EmulatedSwitch device;
      SwitchState state(device, path, c.factory);
      EXPECT_EQ(state.refusal(), "");
      if (*c.says == '\0') {
        EXPECT_EQ(state.cannot_remember(), "");
      } else {
        EXPECT_NE(state.cannot_remember().find(c.says), std::string::npos) << state.cannot_remember();
        EXPECT_NE(state.cannot_remember().find(c.what_to_do), std::string::npos) << state.cannot_remember();
      }
      device.SetRegister(kKeptRegister, 0x66);
      device.StoreChecksum();
      PulseCommit(device, 3000ms);
      EXPECT_EQ(state.lost_commit(), *c.says != '\0');
    }
    if (*c.says == '\0') {
      EmulatedSwitch next_run;
      SwitchState kept(next_run, path, false);
      EXPECT_EQ(next_run.Register(kKeptRegister), 0x66);
    } else if (!before.empty()) {
      EXPECT_EQ(Slurp(path), before) << "the file left alone was written";
    }
    // Only the lock and the state file itself, never a new file left over.
    if (!path.empty() && fs::is_directory(fs::path(path).parent_path())) {
      for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
        EXPECT_EQ(entry.path().filename().string().rfind(".trebo-new-", 0), std::string::npos) << entry.path();
      }
    }
  }
}

// A file that became unwritable after the start: the commit the switch took
// is marked lost and problem() says why.
TEST_F(SwitchStateTest, ACommitThatCannotBeStoredIsMarkedLost) {
  EmulatedSwitch device;
  SwitchState state(device, path_, false);
  ASSERT_EQ(state.cannot_remember(), "");
  fs::create_directories(path_);  // a directory takes the file's name
  device.SetRegister(kKeptRegister, 0x66);
  device.StoreChecksum();
  PulseCommit(device, 2900ms);
  EXPECT_FALSE(state.lost_commit()) << "a pulse cut short commits nothing, so nothing is lost";
  PulseCommit(device, 3000ms);
  EXPECT_TRUE(state.lost_commit());
  EXPECT_NE(state.problem().find("is a directory"), std::string::npos) << state.problem();
}

}  // namespace
}  // namespace emu
