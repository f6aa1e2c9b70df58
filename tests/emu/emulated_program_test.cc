// The program on its emulated switch, as a process: a second copy on a
// switch that this test holds is refused, and the port test measures the
// emulated switch's own settle time.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "emu/emulated_switch.h"
#include "emu/switch_state.h"
#include "tests/support/run_utility.h"

namespace emu {
namespace {

namespace fs = std::filesystem;

using Outcome = test_support::UtilityOutcome;

// The utility with `args`, HOME in the test's own folder, killed (and the
// test failed) when it has not ended within a minute.
Outcome RunUtility(std::vector<std::string> args, const std::string& home) {
  test_support::Invocation run{std::move(args), {}, std::nullopt, {}};
  run.home = home;
  run.limit = std::chrono::seconds(60);
  return test_support::RunUtility(run);
}

class EmulatedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "emulated-program-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    state_ = dir_ + "/emulated-switch.conf";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  std::string state_;
};

TEST_F(EmulatedProgramTest, ASecondCopyIsRefusedNamingTheSwitchAndItsHolder) {
  EmulatedSwitch device;
  const SwitchState held(device, state_, false);
  ASSERT_EQ(held.refusal(), "");
  const Outcome o = RunUtility({"--emulate-state", state_, "show"}, dir_);
  EXPECT_EQ(o.exit_code, 4) << o.output;
  EXPECT_NE(o.output.find("Nothing was done: The parallel port could not be used (emulated switch): The emulated "
                          "switch " +
                          state_ + " is in use by another copy of this program (pid " + std::to_string(getpid()) +
                          ")"),
            std::string::npos)
      << o.output;
  EXPECT_FALSE(fs::exists(state_)) << "the refused copy wrote the state file";
}

// The emulated switch misreads below its settle time, so the measurement
// finds that limit: every candidate down to it passes, the next one fails.
TEST_F(EmulatedProgramTest, ThePortTestMeasuresTheEmulatedSwitchsSettleTime) {
  const Outcome o = RunUtility({"--emulate-state", state_, "test"}, dir_);
  EXPECT_EQ(o.exit_code, 0) << o.output;
  const auto shortest = std::chrono::duration_cast<std::chrono::microseconds>(kEmulatedSwitchSettle).count();
  EXPECT_NE(o.output.find("Read test:  Pass"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("down to a settle time of " + std::to_string(shortest) + " us (50 reads each); at "),
            std::string::npos)
      << o.output;
  EXPECT_NE(o.output.find("Recommended settle time: " + std::to_string(2 * shortest) + " us"), std::string::npos)
      << o.output;
}

}  // namespace
}  // namespace emu
