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

}  // namespace
}  // namespace emu
