// The utility as a process at the two edges of a run: a stop signal that
// comes before the program could have installed anything, and one that
// comes after the work is done and reported, on the way out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config_file.h"
#include "core/register_image.h"
#include "tests/app/json_schema_check.h"
#include "tests/app/temp_dir.h"

namespace {

using app_test::TempDir;
using Clock = std::chrono::steady_clock;

struct Outcome {
  int exit_code = -1;  // 128 + N when signal N ended the process
  std::string out;
  std::string err;
};

// argv and envp for execve, built before the fork: after it the child may
// only make async-signal-safe calls.
class ExecArguments {
 public:
  ExecArguments(const std::vector<std::string>& args, const std::vector<std::string>& env)
      : program_(TREBO_UTILITY_PATH), args_(args), env_{"PATH=/usr/bin:/bin", "HOME=" + TempHome()} {
    env_.insert(env_.end(), env.begin(), env.end());
    argv_.push_back(program_.data());
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  const char* program() const { return program_.c_str(); }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  static std::string TempHome() { return std::filesystem::temp_directory_path().string(); }

  std::string program_;
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Appends what `fd` gives until its end (or, non-blocking, until it has
// nothing more for now).
void ReadInto(int fd, std::string& text) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// Runs the utility with `signal_number` already raised and blocked when its
// image starts: the program's own code sees it exactly as one sent while
// the dynamic loader still maps the libraries, before main() could install
// anything. stdout and stderr come back together in `out`.
Outcome RunWithSignalPending(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             int signal_number) {
  const ExecArguments exec(args, env);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, signal_number);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    kill(getpid(), signal_number);
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execve(exec.program(), exec.argv(), exec.envp());
    _exit(127);
  }
  close(pipe_fds[1]);
  Outcome outcome;
  if (pid < 0) {
    close(pipe_fds[0]);
    return outcome;
  }
  ReadInto(pipe_fds[0], outcome.out);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exit_code = ExitCode(status);
  return outcome;
}

// Whether `pid` is blocked in a write to its stdout, as /proc shows it.
bool BlockedWritingStdout(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string call, fd;
  in >> call >> fd;
  return call == std::to_string(SYS_write) && fd == "0x1";
}

// Runs the utility with its stdout a pipe that is already full, as behind a
// reader that has stopped reading: the report a command prints on success
// is held in its stdout buffer until the process ends, and its final write
// then blocks. Once /proc shows that write blocked, `signal_number` is sent;
// then the pipe is read again. The filler is not in `out`.
Outcome RunAndSignalOnTheWayOut(const std::vector<std::string>& args, int signal_number) {
  const ExecArguments exec(args, {});
  int out_fds[2], err_fds[2];
  if (pipe(out_fds) != 0) return {};
  if (pipe(err_fds) != 0) return {};
  std::size_t filler = 0;
  fcntl(out_fds[1], F_SETFL, O_NONBLOCK);
  const std::string block(4096, '#');
  for (std::size_t chunk = block.size(); chunk > 0;) {
    const ssize_t n = write(out_fds[1], block.data(), chunk);
    if (n > 0) {
      filler += static_cast<std::size_t>(n);
    } else {
      chunk /= 2;
    }
  }
  fcntl(out_fds[1], F_SETFL, 0);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fds[1], 1);
    dup2(err_fds[1], 2);
    for (int fd : {out_fds[0], out_fds[1], err_fds[0], err_fds[1]}) close(fd);
    execve(exec.program(), exec.argv(), exec.envp());
    _exit(127);
  }
  close(out_fds[1]);
  close(err_fds[1]);
  Outcome outcome;
  fcntl(err_fds[0], F_SETFL, O_NONBLOCK);
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(30);
  bool signalled = false;
  int status = 0;
  while (!signalled && Clock::now() < give_up) {
    pollfd p{err_fds[0], POLLIN, 0};
    poll(&p, 1, 5);
    ReadInto(err_fds[0], outcome.err);
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ADD_FAILURE() << "the program ended before it wrote to its stdout";
      outcome.exit_code = ExitCode(status);
      return outcome;
    }
    if (BlockedWritingStdout(pid)) {
      kill(pid, signal_number);
      signalled = true;
    }
  }
  if (!signalled) {
    ADD_FAILURE() << "the program never wrote to its stdout";
    kill(pid, SIGKILL);
  }
  fcntl(err_fds[0], F_SETFL, 0);
  std::string out;
  ReadInto(out_fds[0], out);
  ReadInto(err_fds[0], outcome.err);
  close(out_fds[0]);
  close(err_fds[0]);
  waitpid(pid, &status, 0);
  outcome.exit_code = ExitCode(status);
  outcome.out = out.substr(std::min(filler, out.size()));
  return outcome;
}

// Where SIGINT, SIGTERM and SIGHUP stand in a running process, as
// /proc/PID/status shows them.
struct StopSignalState {
  bool blocked = false;  // all three in SigBlk
  bool caught = false;   // all three in SigCgt: handlers installed
};

// Nothing once the process is gone or a zombie.
std::optional<StopSignalState> ReadStopSignalState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::optional<unsigned long long> blocked, caught;
  bool zombie = false;
  constexpr unsigned long long kStop = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, value;
    fields >> key >> value;
    if (key == "State:") zombie = value == "Z";
    if (key == "SigBlk:") blocked = std::stoull(value, nullptr, 16);
    if (key == "SigCgt:") caught = std::stoull(value, nullptr, 16);
  }
  if (zombie || !blocked || !caught) return std::nullopt;
  return StopSignalState{(*blocked & kStop) == kStop, (*caught & kStop) == kStop};
}

// Whether the dynamic loader has mapped the C library into `pid`: then the
// process runs code of its own, past the kernel's loading of its image.
bool CLibraryMapped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("/libc.so") != std::string::npos) return true;
  }
  return false;
}

// Starts the utility as a shell would, the three stop signals unblocked and
// at their default action whatever this test process inherited, its stdout
// and stderr into `output_fd`. -1 when it could not be started.
pid_t SpawnAsFromAShell(const ExecArguments& exec, int output_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
  posix_spawnattr_init(&attributes);
  sigset_t mask, defaults;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  sigemptyset(&defaults);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    sigdelset(&mask, number);
    sigaddset(&defaults, number);
  }
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (posix_spawn(&pid, exec.program(), &actions, &attributes, exec.argv(), exec.envp()) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits up to `limit` for `pid` to end; kills it and gives -1 after that.
int WaitForExit(pid_t pid, std::chrono::seconds limit) {
  const Clock::time_point give_up = Clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ExitCode(status);
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A signal that came before main() is a stop request, taken before
// anything else happens: the window does not even look for a display, no
// command reads or writes the switch, no file is made.
TEST(ProgramEdgesTest, SignalFromBeforeTheStartEndsTheRunBeforeAnything) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after --emulate-state; "@" stands for the test's directory
    int signal_number;
    const char* signal_name;
  };
  const Case cases[] = {
      {"window, no display", {}, SIGHUP, "SIGHUP"},
      {"backup", {"backup", "@/backup.conf"}, SIGTERM, "SIGTERM"},
      {"restore", {"restore", "@/wanted.conf"}, SIGINT, "SIGINT"},
      {"verify", {"verify", "@/wanted.conf"}, SIGTERM, "SIGTERM"},
      {"show", {"show"}, SIGHUP, "SIGHUP"},
      {"port test", {"test"}, SIGINT, "SIGINT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_FALSE(core::WriteConfigurationFile(dir / "wanted.conf", core::FactoryDefaultImage()).has_value());
    std::vector<std::string> args = {"--emulate-state", dir / "state.conf"};
    for (std::string a : c.args) args.push_back(a[0] == '@' ? dir.path() + a.substr(1) : a);
    if (c.args.empty()) args.insert(args.begin(), "--emulate");
    const Outcome o = RunWithSignalPending(args, {"XDG_RUNTIME_DIR=" + dir.path()}, c.signal_number);
    EXPECT_EQ(o.exit_code, 6) << o.out;
    EXPECT_NE(o.out.find(std::string("trebo-utility: ended by ") + c.signal_name +
                         " before anything was done: the switch was neither read nor written, and no file was "
                         "written."),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find("display"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("interrupted"), std::string::npos) << o.out;
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"wanted.conf"});
  }
}

// With --json the run ended before its first transfer is a document too:
// interrupted, exit 6, after the line on stderr.
TEST(ProgramEdgesTest, SignalFromBeforeTheStartIsAJsonDocumentUnderJson) {
  TempDir dir;
  const Outcome o = RunWithSignalPending({"--json", "--emulate-state", dir / "state.conf", "show"},
                                         {"XDG_RUNTIME_DIR=" + dir.path()}, SIGTERM);
  EXPECT_EQ(o.exit_code, 6) << o.out;
  const std::size_t start = o.out.find('{');
  ASSERT_NE(start, std::string::npos) << o.out;
  EXPECT_EQ(o.out.rfind("trebo-utility: ended by SIGTERM before anything was done", 0), 0u) << o.out;
  const std::string document = o.out.substr(start);
  EXPECT_EQ(app_test::SchemaFaults(dir / "document.json", document), "") << document;
  const nlohmann::json parsed = nlohmann::json::parse(document);
  EXPECT_EQ(parsed["command"], "show");
  EXPECT_EQ(parsed["result"], "interrupted");
  EXPECT_EQ(parsed["cause"], "stop-request");
  EXPECT_EQ(parsed["exit_code"], 6);
  EXPECT_EQ(parsed["port"], nullptr);
}

// A stop signal in the program's first milliseconds, while the dynamic
// loader still maps and relocates the Qt libraries, long before main(), is
// a stop request like any other: the run ends with 6 and nothing done, the
// process is not killed. The delays count from just before the spawn.
//
// posix_spawn returns while the kernel is still loading the new image, and
// a signal then ends any program before its first instruction runs (on a
// busy machine the spawn itself can take several milliseconds). So a
// signal that is due goes out once the process is past that: when it holds
// the three signals blocked or caught, as it must from its first
// instructions on, or when it is seen running with them at their default
// action (the dynamic loader has mapped the C library), where the signal
// ends it and the case fails.
TEST(ProgramEdgesTest, StopSignalInTheFirstMillisecondsIsAStopRequest) {
  const int delays_ms[] = {0, 1, 3, 5};
  const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const int delay_ms : delays_ms) {
    for (const auto& [signal_number, signal_name] : signals) {
      SCOPED_TRACE(std::string(signal_name) + " " + std::to_string(delay_ms) + " ms after the spawn");
      TempDir dir;
      const ExecArguments exec({"--emulate", "--emulate-state", dir / "s.conf", "backup", dir / "backup.conf"},
                               {"XDG_RUNTIME_DIR=" + dir.path()});
      int out_fds[2];
      ASSERT_EQ(pipe2(out_fds, O_CLOEXEC), 0);
      const Clock::time_point start = Clock::now();
      const pid_t pid = SpawnAsFromAShell(exec, out_fds[1]);
      close(out_fds[1]);
      ASSERT_GT(pid, 0);
      const Clock::time_point due = start + std::chrono::milliseconds(delay_ms);
      const Clock::time_point give_up = start + std::chrono::seconds(10);
      // A short pause between two looks leaves the processor to the
      // program, which may share it with this test.
      for (;;) {
        const std::optional<StopSignalState> state = ReadStopSignalState(pid);
        if (!state) break;
        const Clock::time_point now = Clock::now();
        if (now >= due && (state->blocked || state->caught || CLibraryMapped(pid))) break;
        if (now > give_up) break;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      kill(pid, signal_number);
      const int exit_code = WaitForExit(pid, std::chrono::seconds(30));
      std::string output;
      ReadInto(out_fds[0], output);
      close(out_fds[0]);
      EXPECT_EQ(exit_code, 6) << "(128 + N is an end by signal N) " << output;
      EXPECT_NE(output.find("trebo-utility: ended by " + std::string(signal_name)), std::string::npos) << output;
      EXPECT_FALSE(std::filesystem::exists(dir / "backup.conf"));
    }
  }
}

// Once a command has done its work and its report is on the way out, a
// stop signal changes nothing: the process ends as it reported, with 0.
TEST(ProgramEdgesTest, SignalOnTheWayOutLeavesTheReportedSuccess) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int signal_number;
    const char* report;
  };
  TempDir dir;
  ASSERT_FALSE(core::WriteConfigurationFile(dir / "wanted.conf", core::FactoryDefaultImage()).has_value());
  const Case cases[] = {
      {"backup", {"--emulate-state", dir / "state.conf", "backup", dir / "backup.conf"}, SIGTERM,
       "Backed up the switch on "},
      {"restore", {"--force", "--emulate-state", dir / "state.conf", "restore", dir / "wanted.conf"}, SIGHUP,
       "Restored "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunAndSignalOnTheWayOut(c.args, c.signal_number);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_NE(o.out.find(c.report), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("interrupted"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("ended by"), std::string::npos) << o.err;
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "backup.conf"));
  EXPECT_TRUE(std::filesystem::exists(dir / "state.conf"));
}

}  // namespace
