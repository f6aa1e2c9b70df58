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

namespace emu {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

// Runs the utility with `args` in an environment of PATH and HOME only, and
// kills it when it has not ended within `bound`.
Outcome RunUtility(std::vector<std::string> args, const std::string& home,
                   std::chrono::seconds bound = std::chrono::seconds(60)) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = TREBO_UTILITY_PATH;
  std::vector<char*> argv{program.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  Outcome outcome;
  if (spawned != 0) {
    close(out[0]);
    return outcome;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  char buffer[4096];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      kill(pid, SIGKILL);
      outcome.output += "\n[killed after " + std::to_string(bound.count()) + " s]";
      break;
    }
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    outcome.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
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
