// The utility as a process: its command line answers without a display.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Outcome {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

struct Invocation {
  std::vector<std::string> args;
  std::vector<std::string> env;  // beyond PATH and HOME
  // Sent once this long after the start, if the program still runs.
  std::optional<std::pair<std::chrono::milliseconds, int>> signal;
};

// Runs the utility in an environment of PATH, HOME and `run.env` only (no
// DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM: a console with no X unless
// the run says otherwise), collecting stdout and stderr together.
Outcome RunUtility(const Invocation& run) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);

  std::string program = TREBO_UTILITY_PATH;
  std::vector<char*> argv{program.data()};
  std::vector<std::string> copies = run.args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/tmp"};
  env.insert(env.end(), run.env.begin(), run.env.end());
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
  const auto start = std::chrono::steady_clock::now();
  bool signalled = !run.signal.has_value();
  char buffer[4096];
  while (true) {
    int wait_ms = -1;
    if (!signalled) {
      const auto due = start + run.signal->first;
      wait_ms = static_cast<int>(std::max<long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count()));
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = poll(&p, 1, wait_ms);
    if (ready == 0 && !signalled) {
      kill(pid, run.signal->second);
      signalled = true;
      continue;
    }
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    outcome.output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

Outcome RunUtility(const std::vector<std::string>& args) { return RunUtility(Invocation{args, {}, std::nullopt}); }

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

// The window waits at its start-up note; a signal there ends the program
// at once, saying on stderr that the switch got nothing, and never kills it
// between two line changes.
TEST(ProgramTest, StopSignalAtTheStartEndsCleanlyAndSaysSo) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const Outcome o = RunUtility(Invocation{{"--emulate"},
                                     {"QT_QPA_PLATFORM=offscreen", "XDG_STATE_HOME=/tmp/trebo-program-test-state",
                                      "XDG_RUNTIME_DIR=/tmp"},
                                     std::make_pair(std::chrono::milliseconds(1500), sig)});
    EXPECT_EQ(o.exit_code, 6) << o.output;
    const std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
    EXPECT_NE(o.output.find("trebo-utility: " + name + ": nothing was being written to the switch."),
              std::string::npos)
        << o.output;
  }
}

}  // namespace
