// The utility as a process on an emulated switch whose state file cannot be
// written: a command that would commit (restore, the window's save) is
// refused before anything is done, where it used to report a commit that
// the next run had forgotten; the commands that only read go on.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/exit_codes.h"
#include "tests/app/json_schema_check.h"
#include "tests/app/program_stdout.h"
#include "tests/app/temp_dir.h"
#include "tests/support/other_user.h"
#include "tests/support/run_utility.h"

namespace {

namespace fs = std::filesystem;
using test_support::Invocation;
using test_support::RunUtility;
using test_support::UtilityOutcome;

class ForgetfulEmulatedSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    // A configuration to restore, read from a switch of its own.
    const UtilityOutcome backup = RunUtility({"--emulate-state", dir_ / "source.conf", "backup", config_});
    ASSERT_EQ(backup.exit_code, 0) << backup.output;
    std::ofstream(dir_ / "file") << "a file, not a folder\n";
    fs::create_directories(dir_ / "folder.conf");
  }

  app_test::TempDir dir_;
  const std::string config_ = dir_ / "backup.conf";
};

TEST_F(ForgetfulEmulatedSwitch, RestoreAndTheWindowAreRefusedBeforeAnythingIsDone) {
  struct Case {
    const char* name;
    std::string state;
    std::vector<std::string> command;
    std::vector<std::string> env;
    std::string says;
  };
  const Case cases[] = {
      {"restore, a path through a file", dir_ / "file/state.conf", {"--force", "restore", config_}, {},
       "could not keep what restore commits: cannot open the lock file"},
      {"restore, a directory at the name", dir_ / "folder.conf", {"--force", "restore", config_}, {},
       "could not keep what restore commits: " + (dir_ / "folder.conf") + ": is a directory"},
      {"the window", dir_ / "file/state.conf", {}, {"QT_QPA_PLATFORM=offscreen"},
       "could not keep what a save commits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Invocation run;
    run.args = {"--emulate-state", c.state};
    run.args.insert(run.args.end(), c.command.begin(), c.command.end());
    run.env = c.env;
    // A window that opened would wait for a user: the run fails in seconds.
    run.limit = std::chrono::seconds(5);
    const UtilityOutcome o = RunUtility(run);
    EXPECT_EQ(o.exit_code, app::kExitFile) << o.output;
    EXPECT_NE(o.output.find("trebo-utility: nothing was done: the emulated switch " + c.says),
              std::string::npos)
        << o.output;
    EXPECT_NE(o.output.find("Name a file in a folder you may write with --emulate-state FILE."), std::string::npos)
        << o.output;
    EXPECT_EQ(o.output.find("committed"), std::string::npos) << o.output;
  }
}

// Reading needs no memory: show and backup go on, and the note says why
// nothing is kept.
TEST_F(ForgetfulEmulatedSwitch, CommandsThatOnlyReadGoOnAndSaySo) {
  for (const char* command : {"show", "backup"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args{"--emulate-state", dir_ / "file/state.conf", command};
    if (std::string(command) == "backup") args.push_back("-");
    const UtilityOutcome o = RunUtility(args);
    EXPECT_EQ(o.exit_code, app::kExitOk) << o.output;
    EXPECT_NE(o.output.find("keeps nothing of its run"), std::string::npos) << o.output;
  }
}

// A folder the user may not write (run as nobody, beside root's files): the
// restore is refused before the switch is touched, and the file stays as
// it was.
TEST_F(ForgetfulEmulatedSwitch, AFolderTheUserMayNotWriteRefusesTheRestore) {
  std::string why_not;
  const std::optional<test_support::OtherUser> other = test_support::FindOtherUser(why_not);
  if (!other) GTEST_SKIP() << why_not;
  // Nobody may read the configuration and look into the folder, not write it.
  const std::string shared = dir_ / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  fs::copy_file(config_, shared + "/backup.conf");
  ASSERT_EQ(chmod((shared + "/backup.conf").c_str(), 0644), 0);
  const std::string state = shared + "/state.conf";
  fs::copy_file(config_, state);
  ASSERT_EQ(chown(state.c_str(), other->uid, other->gid), 0);
  // Its own lock, left from an earlier run when the folder was still its.
  std::ofstream(state + ".lock") << "";
  ASSERT_EQ(chown((state + ".lock").c_str(), other->uid, other->gid), 0);
  const std::string before = [&] {
    std::ifstream in(state);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();

  const bool refused = test_support::AsUser(*other, [&] {
    const UtilityOutcome o =
        RunUtility({"--emulate-state", state, "--force", "restore", shared + "/backup.conf"});
    return o.exit_code == app::kExitFile &&
           o.output.find("could not keep what restore commits: cannot write " + state) != std::string::npos &&
           o.output.find("Permission denied") != std::string::npos;
  });
  EXPECT_TRUE(refused) << "nobody's restore was not refused with the folder's reason (exit 3)";
  std::ifstream in(state);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), before);
}

// Under --json the refusal is the run's one document on standard output: a
// file refused, exit 3, as the schema has it.
TEST_F(ForgetfulEmulatedSwitch, TheRefusalIsADocumentUnderJson) {
  const app_test::StdoutRun run =
      app_test::RunForStdout({"--emulate-state", dir_ / "file/state.conf", "--json", "restore", config_});
  EXPECT_EQ(run.exit_code, app::kExitFile) << run.out;
  EXPECT_EQ(app_test::SchemaFaults(dir_ / "document.json", run.out), "") << run.out;
  EXPECT_NE(run.out.find("\"result\": \"file-refused\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("could not keep what restore commits"), std::string::npos) << run.out;
}

}  // namespace
