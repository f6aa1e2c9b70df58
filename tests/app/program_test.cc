// The utility as a process: its command line answers without a display.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/config_file.h"
#include "core/port_settings.h"
#include "core/register_image.h"
#include "tests/app/temp_dir.h"
#include "tests/support/run_utility.h"

namespace {

using Outcome = test_support::UtilityOutcome;
using test_support::Invocation;
using test_support::RunUtility;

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

// A usage error is two lines a script can show as they are; the whole usage
// only on --help.
TEST(ProgramTest, UsageErrorIsOneReasonAndAPointerToHelp) {
  app_test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown argument '--bogus'"},
      {{"restore"}, "restore needs a file (- for standard input)"},
      {{"--lpt=9", "show"}, "--lpt takes a port number from 1 to 4"},
      {{"--trace", dir.path(), "--emulate", "show"}, "--trace: " + dir.path() + " is a directory; name a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome o = RunUtility(c.args);
    EXPECT_EQ(o.exit_code, 2) << o.output;
    EXPECT_EQ(o.output,
              "trebo-utility: " + c.reason + "\nTry 'trebo-utility --help' for more information.\n");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no trace file was made";
  const Outcome help = RunUtility({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.output.rfind("Usage: trebo-utility [OPTIONS] [COMMAND]\n", 0), 0u) << help.output;
  EXPECT_NE(help.output.find("  plan FILE "), std::string::npos) << help.output;
}

// The window waits at its start-up note; a signal there ends the program
// at once, saying on stderr that the switch got nothing, and never kills it
// between two line changes.
TEST(ProgramTest, StopSignalAtTheStartEndsCleanlyAndSaysSo) {
  // A state of the test's own: another copy on the same emulated switch
  // would be refused, and never reach the note this test waits for.
  app_test::TempDir dir;
  const std::string state_home = "XDG_STATE_HOME=" + std::string(dir / "state");
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const Outcome o = RunUtility(Invocation{
        {"--emulate"},
        {"QT_QPA_PLATFORM=offscreen", state_home, "XDG_RUNTIME_DIR=/tmp"},
        std::make_pair(std::chrono::milliseconds(500), sig),
        "emulated switch, no hardware"});
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_code, 6) << o.output;
    const std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
    EXPECT_NE(o.output.find("trebo-utility: " + name + ": nothing was being written to the switch."), std::string::npos)
        << o.output;
  }
}

using app_test::TempDir;

// The commands run as a script would run them: no display, the emulated
// switch's state in a file of the test's own, one process per step.
TEST(ProgramTest, CommandsRestoreVerifyAndTheEmulatedSwitchRemembers) {
  TempDir dir;
  core::RegisterImage wanted = core::FactoryDefaultImage();
  core::SetPortLinkMode(wanted, core::PortSlot(13), core::LinkMode::Mode100Half);
  ASSERT_FALSE(core::WriteConfigurationFile(dir / "wanted.conf", wanted).has_value());
  const std::string state = dir / "state/emulated-switch.conf";
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--emulate-state", state});
    return RunUtility(args);
  };

  const Outcome restore = run({"restore", dir / "wanted.conf"});
  ASSERT_EQ(restore.exit_code, 0) << restore.output;
  // Its stderr is a pipe, not a terminal: the commit's progress is one line, with no dots.
  EXPECT_NE(restore.output.find("Committing the settings (3 s) done\n"), std::string::npos) << restore.output;
  EXPECT_NE(restore.output.find("every register written, read back and committed"), std::string::npos);

  // A new process: the switch kept what it was given.
  const Outcome verify = run({"verify", dir / "wanted.conf"});
  EXPECT_EQ(verify.exit_code, 0) << verify.output;
  EXPECT_NE(verify.output.find("holds exactly"), std::string::npos) << verify.output;

  const Outcome factory = run({"--emulate-factory", "verify", dir / "wanted.conf"});
  EXPECT_EQ(factory.exit_code, 1) << factory.output;
  EXPECT_NE(factory.output.find("Port 13: Link Speed 100M/Half to 100M/Full"), std::string::npos) << factory.output;

  const Outcome show = run({"show"});
  EXPECT_EQ(show.exit_code, 0) << show.output;
  EXPECT_NE(show.output.find("Port 13   Link Speed 100M/Half"), std::string::npos) << show.output;

  const Outcome broken = run({"restore", dir / "missing.conf"});
  EXPECT_EQ(broken.exit_code, 3) << broken.output;
  EXPECT_EQ(broken.output.find("Restored"), std::string::npos);
}

TEST(ProgramTest, StopSignalDuringARestoreCommitEndsItAndSaysWhatTheSwitchGot) {
  TempDir dir;
  ASSERT_FALSE(core::WriteConfigurationFile(dir / "wanted.conf", core::FactoryDefaultImage()).has_value());
  const Outcome o = RunUtility(Invocation{{"--force", "--emulate-state", dir / "state.conf", "restore", dir / "wanted.conf"},
                                          {},
                                          std::make_pair(std::chrono::milliseconds(500), SIGTERM),
                                          "Committing the settings"});
  EXPECT_EQ(o.exit_code, 6) << o.output;
  EXPECT_NE(o.output.find("interrupted during the commit: all registers were written, and the commit was ended "
                          "after "),
            std::string::npos)
      << o.output;
  EXPECT_NE(o.output.find("the switch may not keep the new settings"), std::string::npos);
  EXPECT_EQ(o.output.find("Restored"), std::string::npos);
  // The emulated switch did not keep a commit cut short.
  EXPECT_FALSE(std::filesystem::exists(dir / "state.conf"));
}

// --trace on a command: the wire as a VCD file and the transfers decoded
// from it beside it, under the names given.
TEST(ProgramTest, TraceOfACommandIsWrittenWithItsLog) {
  TempDir dir;
  const Outcome o = RunUtility({"--emulate-state", dir / "state.conf", "--trace", dir / "show.vcd", "show"});
  ASSERT_EQ(o.exit_code, 0) << o.output;
  std::ifstream vcd(dir / "show.vcd");
  const std::string wire((std::istreambuf_iterator<char>(vcd)), std::istreambuf_iterator<char>());
  EXPECT_NE(wire.find("$timescale 1 us $end"), std::string::npos);
  for (const char* line : {"clock", "data_out", "data_in"}) EXPECT_NE(wire.find(line), std::string::npos) << line;
  std::ifstream log(dir / "show.log");
  std::vector<std::string> reads;
  for (std::string text; std::getline(log, text);) {
    if (text.empty() || text[0] == '#') continue;
    std::istringstream fields(text);
    std::string time, direction, address, value;
    fields >> time >> direction >> address >> value;
    EXPECT_EQ(direction, "read") << text;  // show only reads
    reads.push_back(address + " " + value);
  }
  // The identity check, every register twice, the identity check again.
  ASSERT_EQ(reads.size(), 1u + 2 * 254 + 1);
  EXPECT_EQ(reads.front(), "0xFFF 0xDA");
  EXPECT_EQ(reads[1].substr(0, 5), "0x000");
  EXPECT_EQ(reads.back(), "0xFFF 0xDA");
}

}  // namespace

namespace {

// Runs the utility through the shell with `input` piped into it: standard
// input a pipe, as in a script, never a regular file. Stdout alone.
Outcome RunWithPipedInput(const std::string& input_file, const std::string& args) {
  const std::string command = "cat '" + input_file + "' | '" + TREBO_UTILITY_PATH + "' " + args + " 2>/dev/null";
  Outcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) outcome.output.append(buffer, n);
  const int status = pclose(pipe);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(ProgramTest, APipeOnStandardInputIsTheFile) {
  TempDir dir;
  core::RegisterImage wanted = core::FactoryDefaultImage();
  core::SetPortLinkMode(wanted, core::PortSlot(13), core::LinkMode::Mode100Half);
  ASSERT_FALSE(core::WriteConfigurationFile(dir / "wanted.conf", wanted).has_value());
  const std::string state = "--emulate-state='" + (dir / "state.conf") + "' ";

  const Outcome plan = RunWithPipedInput(dir / "wanted.conf", state + "plan /dev/stdin");
  EXPECT_EQ(plan.exit_code, 1) << plan.output;
  EXPECT_NE(plan.output.find("Port 13: Link Speed 100M/Full to 100M/Half"), std::string::npos) << plan.output;
  const Outcome restore = RunWithPipedInput(dir / "wanted.conf", state + "restore -");
  EXPECT_EQ(restore.exit_code, 0) << restore.output;
  EXPECT_NE(restore.output.find("Restored standard input"), std::string::npos) << restore.output;
  const Outcome again = RunWithPipedInput(dir / "wanted.conf", state + "restore -");
  EXPECT_EQ(again.exit_code, 0) << again.output;
  EXPECT_NE(again.output.find("already holds standard input; nothing was written"), std::string::npos)
      << again.output;
  const Outcome backup = RunWithPipedInput("/dev/null", state + "backup -");
  EXPECT_EQ(backup.exit_code, 0);
  std::ifstream file(dir / "wanted.conf", std::ios::binary);
  EXPECT_EQ(backup.output, std::string(std::istreambuf_iterator<char>(file), {}));
}

}  // namespace
