// The utility as a process on an emulated switch whose state file cannot be
// written: a command that would commit (restore, the window's save) is
// refused before anything is done, where it used to report a commit that
// the next run had forgotten; the commands that only read go on.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
      app_test::RunForStdout({"--emulate-state", dir_ / "file/state.conf", "--json", "restore", config_}, dir_.path());
  EXPECT_EQ(run.exit_code, app::kExitFile) << run.out;
  EXPECT_EQ(app_test::SchemaFaults(dir_ / "document.json", run.out), "") << run.out;
  EXPECT_NE(run.out.find("\"result\": \"file-refused\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("could not keep what restore commits"), std::string::npos) << run.out;
}

struct SplitOutcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the utility with `args` and `home` as HOME, stdout and stderr apart,
// and calls `meanwhile` once when stderr first shows `cue`. Killed (failing the run) after 15 s.
SplitOutcome RunWithCue(const std::vector<std::string>& args, const std::string& home, const std::string& cue,
                        const std::function<void()>& meanwhile) {
  int out[2];
  int err[2];
  SplitOutcome outcome;
  if (pipe(out) != 0 || pipe(err) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::string program = TREBO_UTILITY_PATH;
  std::vector<std::string> copies = args;
  std::vector<char*> argv{program.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin";
  std::string home_entry = "HOME=" + home;
  char* envp[] = {path.data(), home_entry.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) return outcome;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool cued = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_pipes = 2;
  char buffer[4096];
  while (open_pipes > 0 && std::chrono::steady_clock::now() < limit) {
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
        continue;
      }
      (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(n));
    }
    if (!cued && outcome.err.find(cue) != std::string::npos) {
      cued = true;
      meanwhile();
    }
  }
  if (open_pipes > 0) {
    kill(pid, SIGKILL);
    ADD_FAILURE() << "the program still ran after 15 s: " << outcome.err;
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  EXPECT_TRUE(cued) << "stderr never showed '" << cue << "': " << outcome.err;
  return outcome;
}

// The state file's name taken by a folder while the restore commits (the
// name was free at the start): the switch takes the commit and cannot keep
// it, and the run says so and fails, under --json in its document too.
TEST_F(ForgetfulEmulatedSwitch, ACommitLostAfterTheStartFailsTheRun) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "words");
    const std::string state = dir_ / (json ? "json-state.conf" : "state.conf");
    std::vector<std::string> args{"--emulate-state", state, "--force", "restore", config_};
    if (json) args.insert(args.begin(), "--json");
    const SplitOutcome o = RunWithCue(args, dir_.path(), "Committing", [&] { fs::create_directories(state); });
    EXPECT_EQ(o.exit_code, app::kExitFile) << o.out << o.err;
    EXPECT_NE(o.err.find("the emulated switch took the commit but could not keep it: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("is a directory"), std::string::npos) << o.err;
    if (!json) continue;
    EXPECT_EQ(app_test::SchemaFaults(dir_ / "document.json", o.out), "") << o.out;
    EXPECT_NE(o.out.find("\"result\": \"file-refused\""), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\"exit_code\": 3"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("But the emulated switch took the commit"), std::string::npos) << o.out;
  }
}

}  // namespace
