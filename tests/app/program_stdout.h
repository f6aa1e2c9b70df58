// The utility's standard output alone, for a test that reads its --json
// document: stderr is dropped. Needs TREBO_UTILITY_PATH.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace app_test {

struct StdoutRun {
  int exit_code = -1;
  std::string out;
};

// `text` quoted for the shell: in single quotes, a single quote within it
// written as '\''.
inline std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs the utility with `args` in an environment of PATH and `home` as
// HOME, with no display; killed after 15 s.
inline StdoutRun RunForStdout(const std::vector<std::string>& args, const std::string& home) {
  std::string command =
      "env -i PATH=/usr/bin:/bin HOME=" + ShellQuoted(home) + " timeout 15 " + ShellQuoted(TREBO_UTILITY_PATH);
  for (const std::string& arg : args) command += " " + ShellQuoted(arg);
  command += " 2>/dev/null";
  StdoutRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace app_test
