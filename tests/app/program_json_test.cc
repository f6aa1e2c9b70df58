// The utility as a process with --json, on the emulated switch: every
// command's document, its success and its main failures, checked against
// the schema by an independent validator, and the values a script relies
// on; then what -q and -v leave on stderr, and the commit's dots only on a
// terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/config_file.h"
#include "core/port_settings.h"
#include "core/register_image.h"
#include "tests/app/json_schema_check.h"
#include "tests/app/temp_dir.h"

namespace {

using app_test::TempDir;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Ran {
  int exit_code = -1;  // 128 + N when signal N ended it
  std::string out;
  std::string err;
};

struct Spawn {
  std::vector<std::string> args;
  // stderr on a terminal of the test's own (a pseudo-terminal) instead of a pipe.
  bool err_on_terminal = false;
  // `signal` is sent once stderr shows `signal_after`.
  std::string signal_after;
  int signal = 0;
};

// Runs the program with stdout and stderr apart; one that outlives 15 s is
// killed and fails the test, in seconds rather than at the runner's limit.
Ran RunProgram(const Spawn& spawn) {
  Ran run;
  int out[2];
  if (pipe(out) != 0) return run;
  int err_read = -1;
  int err_write = -1;
  if (spawn.err_on_terminal) {
    if (openpty(&err_read, &err_write, nullptr, nullptr, nullptr) != 0) return run;
  } else {
    int err[2];
    if (pipe(err) != 0) return run;
    err_read = err[0];
    err_write = err[1];
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_write, 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err_read);
  std::string program = TREBO_UTILITY_PATH;
  std::vector<std::string> copies = spawn.args;
  std::vector<char*> argv{program.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin";
  std::string home = "HOME=" + std::filesystem::temp_directory_path().string();
  std::vector<char*> envp{path.data(), home.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err_write);
  if (spawned != 0) {
    close(out[0]);
    close(err_read);
    return run;
  }
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(15);
  bool signalled = spawn.signal == 0;
  bool out_open = true;
  bool err_open = true;
  bool timed_out = false;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err_read : -1, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    if (left <= 0 || poll(fds, 2, static_cast<int>(left)) == 0) {
      kill(pid, SIGKILL);
      timed_out = true;
      break;
    }
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // A terminal whose last writer is gone reads EIO: its end.
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
    }
    if (!signalled && run.err.find(spawn.signal_after) != std::string::npos) {
      kill(pid, spawn.signal);
      signalled = true;
    }
  }
  close(out[0]);
  close(err_read);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  EXPECT_FALSE(timed_out) << "the program still ran after 15 s; stderr: " << run.err;
  return run;
}

Ran RunArgs(std::vector<std::string> args) {
  Spawn spawn;
  spawn.args = std::move(args);
  return RunProgram(spawn);
}

std::string SchemaFaults(const TempDir& dir, const std::string& document) {
  return app_test::SchemaFaults(dir / "document.json", document);
}

std::vector<std::string> Registers(const json& change) {
  return change.at("registers").get<std::vector<std::string>>();
}

class ProgramJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wanted_ = core::FactoryDefaultImage();
    core::SetPortLinkMode(wanted_, core::PortSlot(13), core::LinkMode::Mode100Half);
    core::SetPortCtrlBQos(wanted_, core::PortSlot(13), core::QosOption::Qos1);
    core::SetPortMap3Qos(wanted_, core::PortSlot(13), core::QosOption::Qos1);
    ASSERT_FALSE(core::WriteConfigurationFile(dir_ / "wanted.conf", wanted_).has_value());
  }

  // The program on the test's own emulated switch with `args`; its stdout
  // must be one document that follows the schema, and its exit code the
  // document's.
  json RunJson(std::vector<std::string> args, Ran* seen = nullptr, Spawn spawn = {}) {
    args.insert(args.begin(), {"--emulate-state", dir_ / "state.conf"});
    spawn.args = args;
    const Ran run = RunProgram(spawn);
    if (seen != nullptr) *seen = run;
    json document;
    try {
      document = json::parse(run.out);
    } catch (const json::exception& e) {
      ADD_FAILURE() << "stdout is not one JSON document (" << e.what() << "): " << run.out << "\nstderr: " << run.err;
      return json::object();
    }
    EXPECT_EQ(SchemaFaults(dir_, run.out), "") << run.out;
    EXPECT_EQ(document.value("exit_code", -1), run.exit_code) << run.out;
    return document;
  }

  TempDir dir_;
  core::RegisterImage wanted_;
};

TEST_F(ProgramJsonTest, PlanRestoreAndRestoreAgainTellTheirChangesWithTheirRegisters) {
  const json plan = RunJson({"plan", dir_ / "wanted.conf", "--json"});
  EXPECT_EQ(plan["command"], "plan");
  EXPECT_EQ(plan["result"], "differences");
  EXPECT_EQ(plan["exit_code"], 1);
  EXPECT_EQ(plan["cause"], nullptr);
  EXPECT_EQ(plan["file"], dir_ / "wanted.conf");
  EXPECT_EQ(plan["port"]["name"], "LPT1 (0x378)");
  EXPECT_EQ(plan["port"]["emulated"], true);
  ASSERT_EQ(plan["changes"].size(), 2u) << plan.dump(2);
  EXPECT_EQ(plan["changes"][0]["text"], "Port 13: Link Speed 100M/Full to 100M/Half");
  EXPECT_EQ(Registers(plan["changes"][0]), std::vector<std::string>{"0x002"});
  EXPECT_EQ(plan["changes"][1]["text"], "Port 13: QoS 0 to 1");
  EXPECT_EQ(Registers(plan["changes"][1]), (std::vector<std::string>{"0x003", "0x109"}));
  EXPECT_EQ(plan["message"], "Restoring " + (dir_ / "wanted.conf") +
                                 ": 2 settings will change on the switch on LPT1 (0x378), against what it holds now");

  Ran run;
  const json restore = RunJson({"--json", "restore", dir_ / "wanted.conf"}, &run);
  EXPECT_EQ(restore["result"], "done") << restore.dump(2);
  EXPECT_EQ(restore["changes"], plan["changes"]);
  EXPECT_EQ(restore["save"]["written"], true);
  EXPECT_EQ(restore["save"]["rows_written"], 254);
  EXPECT_EQ(restore["save"]["unconfirmed"], json::array());
  EXPECT_EQ(restore["save"]["commit"]["sent"], true);
  EXPECT_EQ(restore["save"]["commit"]["whole"], true);
  EXPECT_GE(restore["save"]["commit"]["lasted_ms"].get<int>(), 3000);
  EXPECT_NE(run.err.find("Committing the settings (3 s) done"), std::string::npos) << "progress stays on stderr";

  const json again = RunJson({"--json", "restore", dir_ / "wanted.conf"});
  EXPECT_EQ(again["result"], "done");
  EXPECT_EQ(again["changes"], json::array());
  EXPECT_EQ(again["save"]["written"], false);
  EXPECT_EQ(again["save"]["commit"]["sent"], false);
  EXPECT_NE(again["message"].get<std::string>().find("already holds"), std::string::npos);

  const json holds = RunJson({"--json", "verify", dir_ / "wanted.conf"});
  EXPECT_EQ(holds["result"], "done");
  EXPECT_EQ(holds["changes"], json::array());
  EXPECT_EQ(holds["read"]["trusted"], true);
}

TEST_F(ProgramJsonTest, VerifyShowBackupAndTestOnTheEmulatedSwitch) {
  const json verify = RunJson({"--json", "verify", dir_ / "wanted.conf"});
  EXPECT_EQ(verify["result"], "differences");
  ASSERT_EQ(verify["changes"].size(), 2u) << verify.dump(2);
  EXPECT_EQ(verify["changes"][0]["text"], "Port 13: Link Speed 100M/Half to 100M/Full")
      << "the file's, then the switch's";
  EXPECT_EQ(Registers(verify["changes"][0]), std::vector<std::string>{"0x002"});

  const json show = RunJson({"show", "--json"});
  EXPECT_EQ(show["result"], "done");
  EXPECT_EQ(show["message"], "The switch on LPT1 (0x378)");
  const json& ports = show["settings"]["ports"];
  ASSERT_EQ(ports.size(), 26u);
  EXPECT_EQ(ports[12]["port"], 13);
  EXPECT_EQ(ports[12]["link_speed"], "100M/Full");
  EXPECT_EQ(ports[25]["duplex_mode"], "Full");
  EXPECT_EQ(ports[25]["qos"], "off");
  EXPECT_EQ(show["settings"]["vlan"]["enabled"], true);
  EXPECT_EQ(show["settings"]["vlan"]["groups"][6]["port"], 7);
  EXPECT_EQ(show["settings"]["vlan"]["groups"][6]["sends_to"].size(), 26u) << "the factory's groups hold every port";
  EXPECT_EQ(show["settings"]["trunk_groups"][1]["ports"], "None");

  const json backup = RunJson({"--json", "backup", dir_ / "b.conf"});
  EXPECT_EQ(backup["result"], "done");
  EXPECT_EQ(backup["message"], "Backed up the switch on LPT1 (0x378) to " + (dir_ / "b.conf") + ".");
  core::RegisterImage backed_up;
  EXPECT_FALSE(core::ReadConfigurationFile(dir_ / "b.conf", backed_up).has_value()) << "the file is written as well";

  const json test = RunJson({"--json", "test"});
  EXPECT_EQ(test["result"], "done") << test.dump(2);
  EXPECT_EQ(test["port_test"]["read_pass"], true);
  EXPECT_EQ(test["port_test"]["read_passes"], 100);
  EXPECT_EQ(test["port_test"]["write_passes"], 36);
  EXPECT_EQ(test["port_test"]["register_problems"], json::array());
  // The emulated switch misreads below 4 us.
  EXPECT_EQ(test["port_test"]["settle"]["shortest_us"], 4);
  EXPECT_EQ(test["port_test"]["settle"]["recommended_us"], 8);
}

// The failures a script must tell apart, each with its result, cause and
// exit code, and nothing but the document on stdout.
TEST_F(ProgramJsonTest, FailuresAreDocumentsToo) {
  std::ofstream(dir_ / "broken.conf") << "trebo-utility-configuration 1\n0x000 0xC0\n";
  struct Case {
    std::vector<std::string> args;
    const char* result;
    const char* cause;  // nullptr: null
    int exit_code;
  };
  const Case cases[] = {
      {{"--json", "restore", dir_ / "broken.conf"}, "file-refused", "file", 3},
      {{"--json", "verify", dir_ / "missing.conf"}, "file-refused", "file", 3},
      {{"--json", "--bogus", "show"}, "usage", nullptr, 2},
      {{"--json", "backup", "-"}, "usage", nullptr, 2},
      // Below the emulated switch's 4 us it reads wrong: its identity check fails.
      {{"--json", "--settle-us", "2", "show"}, "no-switch", "no-answer", 4},
      {{"--json", "--settle-us", "2", "backup", dir_ / "fast.conf"}, "no-switch", "no-answer", 4},
      {{"--json", "--settle-us", "2", "plan", dir_ / "wanted.conf"}, "no-switch", "no-answer", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran run;
    const json document = RunJson(c.args, &run);
    EXPECT_EQ(document["result"], c.result) << document.dump(2);
    EXPECT_EQ(document["cause"], c.cause == nullptr ? json(nullptr) : json(c.cause)) << document.dump(2);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_FALSE(document["message"].get<std::string>().empty());
    EXPECT_NE(run.err.find("trebo-utility: "), std::string::npos) << "the error stays on stderr as well";
  }
  EXPECT_FALSE(std::ifstream(dir_ / "fast.conf").good()) << "a switch that does not answer is not backed up";
}

TEST_F(ProgramJsonTest, NoPortAndAnInterruptedCommit) {
  // No emulated switch: a port this machine does not have (or has without a
  // switch on it).
  const Ran no_port = RunArgs({"--json", "--lpt", "4", "show"});
  const json document = json::parse(no_port.out);
  EXPECT_EQ(SchemaFaults(dir_, no_port.out), "");
  EXPECT_EQ(document["result"], "no-switch") << no_port.out;
  EXPECT_EQ(document["exit_code"], 4);
  EXPECT_EQ(no_port.exit_code, 4);
  EXPECT_EQ(document["port"]["lpt"], 4);

  Spawn spawn;
  spawn.signal_after = "Committing the settings";
  spawn.signal = SIGTERM;
  const json stopped = RunJson({"--json", "--force", "restore", dir_ / "wanted.conf"}, nullptr, spawn);
  EXPECT_EQ(stopped["result"], "interrupted") << stopped.dump(2);
  EXPECT_EQ(stopped["cause"], "stop-request");
  EXPECT_EQ(stopped["exit_code"], 6);
  EXPECT_EQ(stopped["save"]["commit"]["sent"], true);
  EXPECT_EQ(stopped["save"]["commit"]["whole"], false);
  EXPECT_NE(stopped["message"].get<std::string>().find("interrupted during the commit"), std::string::npos);
}

// The validator is a real check: a document whose exit code does not match
// its result, or that carries a field no schema names, is refused.
TEST_F(ProgramJsonTest, TheSchemaRefusesWhatItDoesNotDescribe) {
  const json show = RunJson({"--json", "show"});
  json wrong_code = show;
  wrong_code["exit_code"] = 1;
  EXPECT_NE(SchemaFaults(dir_, wrong_code.dump()), "");
  json unknown = show;
  unknown["extra"] = true;
  EXPECT_NE(SchemaFaults(dir_, unknown.dump()), "");
  json no_settings = show;
  no_settings.erase("settings");
  EXPECT_NE(SchemaFaults(dir_, no_settings.dump()), "");
  EXPECT_NE(SchemaFaults(dir_, show.dump() + "\n{}"), "") << "one document, not two";
}

// -q leaves only errors on stderr; -v adds what was done; the commit's dots
// only when stderr is a terminal.
TEST_F(ProgramJsonTest, QuietVerboseAndTheDotsOnlyOnATerminal) {
  const std::string state = dir_ / "state.conf";
  const Ran quiet = RunArgs({"-q", "--emulate-state", state, "restore", dir_ / "wanted.conf"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "") << "no note, no progress";
  EXPECT_NE(quiet.out.find("every register written, read back and committed"), std::string::npos);
  const Ran quiet_error = RunArgs({"-q", "--emulate-state", state, "verify", dir_ / "missing.conf"});
  EXPECT_EQ(quiet_error.exit_code, 3);
  EXPECT_NE(quiet_error.err.find("trebo-utility: "), std::string::npos) << "errors still show";

  const Ran verbose = RunArgs({"-v", "--emulate-state", state, "--force", "restore", dir_ / "wanted.conf"});
  EXPECT_EQ(verbose.exit_code, 0) << verbose.err;
  for (const char* said : {"Link check on LPT1 (0x378): the switch answers", "Read ", "Write pass: 254 of 254",
                           "Commit: 0x01 to register 0xF00, 0x00 after 3"}) {
    EXPECT_NE(verbose.err.find(said), std::string::npos) << said << "\n" << verbose.err;
  }
  const Ran verbose_plan = RunArgs({"-v", "--emulate-state", state, "plan", dir_ / "wanted.conf"});
  EXPECT_NE(verbose_plan.err.find("Read pass on LPT1 (0x378): every register read twice"), std::string::npos)
      << verbose_plan.err;
  const Ran normal = RunArgs({"--emulate-state", state, "plan", dir_ / "wanted.conf"});
  EXPECT_EQ(normal.err.find("Read pass"), std::string::npos) << "what was done only under -v";
  EXPECT_EQ(normal.out, verbose_plan.out) << "-v changes stderr only";

  Spawn piped;
  piped.args = {"--emulate-state", state, "--force", "restore", dir_ / "wanted.conf"};
  const Ran pipe_run = RunProgram(piped);
  EXPECT_NE(pipe_run.err.find("Committing the settings (3 s) done\n"), std::string::npos) << pipe_run.err;
  Spawn terminal = piped;
  terminal.err_on_terminal = true;
  const Ran terminal_run = RunProgram(terminal);
  EXPECT_EQ(terminal_run.exit_code, 0) << terminal_run.err;
  EXPECT_NE(terminal_run.err.find("Committing the settings (3 s) ...... done"), std::string::npos) << terminal_run.err;
}

}  // namespace
