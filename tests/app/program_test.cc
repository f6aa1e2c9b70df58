// The utility as a process: its command line answers without a display.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Outcome {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

// Runs the utility with `args` and an environment without DISPLAY,
// WAYLAND_DISPLAY or QT_QPA_PLATFORM, as on a console with no X.
Outcome RunUtility(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);

  std::string program = TREBO_UTILITY_PATH;
  std::vector<char*> argv{program.data()};
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin";
  std::string home = "HOME=/tmp";
  char* envp[] = {path.data(), home.data(), nullptr};

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  Outcome outcome;
  if (spawned != 0) {
    close(out[0]);
    return outcome;
  }
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) outcome.output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

TEST(ProgramTest, CommandLineAnswersWithoutADisplay) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* says;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage:"},
      {{"--version"}, 0, "trebo-utility 1.1"},
      {{"--bogus"}, 2, "unknown argument '--bogus'"},
      {{"-platform", "offscreen"}, 2, "unknown argument '-platform'"},
      {{"--emulate", "--direct-io"}, 2, "exclude each other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome o = RunUtility(c.args);
    EXPECT_EQ(o.exit_code, c.exit_code) << o.output;
    EXPECT_NE(o.output.find(c.says), std::string::npos) << o.output;
  }
}

}  // namespace
