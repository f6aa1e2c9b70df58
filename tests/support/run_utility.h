// The utility as a process, for the process tests: spawned with a small
// environment of its own, its output collected, a signal sent on cue, and
// killed (failing the test) when it outlives its limit. Needs
// TREBO_UTILITY_PATH.
#pragma once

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

namespace test_support {

struct UtilityOutcome {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
  bool timed_out = false;
};

struct Invocation {
  std::vector<std::string> args;
  std::vector<std::string> env;  // beyond PATH and HOME
  // Sent this long after `signal_after` first shows in the output (at once
  // when it is empty), if the program still runs.
  std::optional<std::pair<std::chrono::milliseconds, int>> signal;
  std::string signal_after;
  std::string home = "/tmp";
  // Longer than a run takes (a restore with its commit, about 4 s).
  std::chrono::seconds limit{10};
};

// Runs the utility in an environment of PATH, HOME and `run.env` only (no
// DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM: a console with no X unless
// the run says otherwise), collecting stdout and stderr together.
inline UtilityOutcome RunUtility(const Invocation& run) {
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
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + run.home};
  env.insert(env.end(), run.env.begin(), run.env.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  UtilityOutcome outcome;
  if (spawned != 0) {
    close(out[0]);
    return outcome;
  }
  // The signal's clock starts when the output first shows `signal_after`.
  // A program that never ends (or never says what the run waits for) is
  // killed after run.limit and the run fails in seconds, not at the test
  // runner's timeout.
  const auto limit = std::chrono::steady_clock::now() + run.limit;
  std::optional<std::chrono::steady_clock::time_point> start;
  if (run.signal_after.empty()) start = std::chrono::steady_clock::now();
  bool signalled = !run.signal.has_value();
  char buffer[4096];
  const auto ms_until = [](std::chrono::steady_clock::time_point t) {
    return static_cast<int>(std::max<long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count()));
  };
  while (true) {
    int wait_ms = ms_until(limit);
    if (!signalled && start) wait_ms = std::min(wait_ms, ms_until(*start + run.signal->first));
    pollfd p{out[0], POLLIN, 0};
    const int ready = poll(&p, 1, wait_ms);
    if (ready == 0 && std::chrono::steady_clock::now() >= limit) {
      kill(pid, SIGKILL);
      outcome.timed_out = true;
      break;
    }
    if (ready == 0 && !signalled) {
      kill(pid, run.signal->second);
      signalled = true;
      continue;
    }
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    outcome.output.append(buffer, static_cast<size_t>(n));
    if (!start && outcome.output.find(run.signal_after) != std::string::npos) start = std::chrono::steady_clock::now();
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  EXPECT_FALSE(outcome.timed_out) << "the program still ran after " << run.limit.count() << " s: " << outcome.output;
  return outcome;
}

inline UtilityOutcome RunUtility(const std::vector<std::string>& args) {
  return RunUtility(Invocation{args, {}, std::nullopt, {}});
}

}  // namespace test_support
