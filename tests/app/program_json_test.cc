// The utility as a process with --json, on the emulated switch: every
// command's document, its success and its main failures, checked against
// the schema by an independent validator, and the values a script relies
// on; then what -q and -v leave on stderr, and the commit's dots only on a
// terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/confirmed_change.h"
#include "core/config_file.h"
#include "core/port_settings.h"
#include "core/register_image.h"
#include "emu/switch_state.h"
#include "tests/app/json_schema_check.h"
#include "tests/app/temp_dir.h"

namespace {

using app_test::TempDir;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The -1 stays in place when a pipe, the terminal or the process could not be made, so a failed
// start cannot pass for an exit code of 0. A killed program shows up as 128 plus the signal, for
// example 137 after SIGKILL.
struct Ran {
  int exit_code = -1;  // 128 + N when signal N ended it
  std::string out;
  std::string err;
};

// What RunProgram needs for one run. The defaults give a plain run: stderr on a pipe, no signal,
// and nothing in the environment beyond PATH and HOME.
struct Spawn {
  std::vector<std::string> args;
  // stderr on a terminal of the test's own (a pseudo-terminal) instead of a pipe.
  bool err_on_terminal = false;
  // `signal` is sent once stderr shows `signal_after`.
  std::string signal_after;
  // 0 sends nothing. With a signal set and signal_after left empty, the search for the empty text
  // succeeds at once, so the signal goes out after the first round of reading.
  int signal = 0;
  std::vector<std::string> env;  // beyond PATH and HOME
};

// Runs the program with stdout and stderr apart; one that outlives 15 s is
// killed and fails the test, in seconds rather than at the runner's limit.
Ran RunProgram(const Spawn& spawn) {
  // The early returns below hand back this untouched value; its exit code of -1 then fails the
  // caller's expectations.
  Ran run;
  int out[2];
  if (pipe(out) != 0) return run;
  int err_read = -1;
  int err_write = -1;
  // openpty gives the controlling side first and the terminal side second, so the test reads from
  // err_read while the program's stderr is a real terminal. The code after this branch treats both
  // kinds of stream alike, apart from how their end reads.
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
  // The actions run in the child in the order they are added. The read ends are closed there,
  // which leaves this process as their reader.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_write, 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err_read);
  std::string program = TREBO_UTILITY_PATH;
  // argv and envp want writable char pointers, so the strings are copied from the const Spawn. The
  // pointers refer into these copies: the strings must not be changed or moved between filling the
  // pointer vectors and the spawn.
  std::vector<std::string> copies = spawn.args;
  std::vector<char*> argv{program.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin";
  std::string home = "HOME=" + std::filesystem::temp_directory_path().string();
  std::vector<std::string> env = spawn.env;
  std::vector<char*> envp{path.data(), home.data()};
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its write ends. As long as it held one, the read below would never
  // report the end of that stream and the loop would run into its time limit.
  close(out[1]);
  close(err_write);
  // posix_spawn returns an error number rather than -1, and there is no child to wait for in that
  // case.
  if (spawned != 0) {
    close(out[0]);
    close(err_read);
    return run;
  }
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(15);
  // Starting as true when no signal was asked for keeps the search of stderr from sending
  // anything.
  bool signalled = spawn.signal == 0;
  bool out_open = true;
  bool err_open = true;
  bool timed_out = false;
  // The loop runs until both streams have ended, not until the process has: output still in a pipe
  // when the program exits is read in full.
  while (out_open || err_open) {
    // poll skips an entry whose descriptor is negative and leaves its revents at 0, so a stream
    // that has ended drops out without changing the indexes: 0 stays stdout and 1 stays stderr.
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err_read : -1, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    // The test for left <= 0 comes first because poll takes a negative timeout as waiting without
    // limit. The time left is worked out anew each round, so a program that keeps writing does not
    // extend its 15 s.
    if (left <= 0 || poll(fds, 2, static_cast<int>(left)) == 0) {
      kill(pid, SIGKILL);
      timed_out = true;
      break;
    }
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hangup without data is reported as POLLHUP
      // alone, and the read is what turns it into the end of the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // A terminal whose last writer is gone reads EIO: its end.
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
    }
    // The search covers all of stderr so far rather than the latest piece, since one read may end
    // in the middle of the awaited text. Setting signalled makes sure the signal is sent once.
    if (!signalled && run.err.find(spawn.signal_after) != std::string::npos) {
      kill(pid, spawn.signal);
      signalled = true;
    }
  }
  close(out[0]);
  close(err_read);
  int status = 0;
  // Collects the child after the loop, also when it was just killed, so that no zombie is left and
  // the status is there for the exit code.
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // A fatal ASSERT can be used only in functions that return void, so the time limit is reported
  // with EXPECT and the caller still gets what was read, with an exit code of 137 if the SIGKILL
  // ended the program.
  EXPECT_FALSE(timed_out) << "the program still ran after 15 s; stderr: " << run.err;
  return run;
}

// Unlike RunJson this adds no options and no environment of the fixture, and it checks nothing.
// Callers use it for plain text output, or to run without the emulated switch.
Ran RunArgs(std::vector<std::string> args) {
  Spawn spawn;
  spawn.args = std::move(args);
  return RunProgram(spawn);
}

// An empty result means that the document follows the schema; otherwise it holds the faults found.
std::string SchemaFaults(const TempDir& dir, const std::string& document) {
  return app_test::SchemaFaults(dir / "document.json", document);
}

// Throws when the change has no "registers" or when they are not strings, which the test framework
// reports as a failure of the test.
std::vector<std::string> Registers(const json& change) {
  return change.at("registers").get<std::vector<std::string>>();
}

// Each test gets a directory of its own, and with it an emulated switch of its own. Runs within
// one test share state.conf, so what one run saves is what the next one reads, and the order of
// the runs matters.
class ProgramJsonTest : public ::testing::Test {
 protected:
  // Makes wanted.conf differ from the factory settings in port 13 alone. The two QoS calls belong
  // together: the plan tells them as one change with two registers, 0x003 and 0x109, so the three
  // calls here give two changes.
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
    // The emulation options go in front of the caller's, before the command. The arguments replace
    // any in the given spawn, while the fixture's environment is added to the spawn's own.
    args.insert(args.begin(), {"--emulate-state", dir_ / "state.conf"});
    spawn.args = args;
    spawn.env.insert(spawn.env.end(), env_.begin(), env_.end());
    const Ran run = RunProgram(spawn);
    // Filled before the parse, so that the caller has stdout, stderr and the exit code even when
    // stdout is no document.
    if (seen != nullptr) *seen = run;
    json document;
    try {
      // The parse refuses anything after the first document, so a stray line on stdout fails here
      // as well. ADD_FAILURE does not end the test, hence the empty object that is returned.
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
  std::vector<std::string> env_;  // for every run of RunJson
};

// Follows one switch through four runs that build on each other: plan changes nothing, so restore
// must tell the same changes; after it the second restore has nothing to write and verify finds no
// difference.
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
  // The write pass covers all 254 rows although the two changes touch three registers.
  EXPECT_EQ(restore["save"]["rows_written"], 254);
  EXPECT_EQ(restore["save"]["unconfirmed"], json::array());
  EXPECT_EQ(restore["save"]["commit"]["sent"], true);
  EXPECT_EQ(restore["save"]["commit"]["whole"], true);
  EXPECT_GE(restore["save"]["commit"]["lasted_ms"].get<int>(), 3000);
  EXPECT_NE(run.err.find("Committing the settings (3 s) done"), std::string::npos) << "progress stays on stderr";

  const json again = RunJson({"--json", "restore", dir_ / "wanted.conf"});
  EXPECT_EQ(again["result"], "done");
  // The switch now holds the file's settings, so this run neither writes nor commits. This is also
  // why other tests add --force where they need a second commit.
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
  // Nothing has been restored in this test, so the switch still has its factory settings and
  // differs from the file in the same two places as in a plan, told in the opposite direction.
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
  // The list counts from 0 and the ports from 1: index 12 is port 13, and index 25 is port 26, the
  // last.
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
  // Reading the file back shows that the backup was written in full as a configuration, not merely
  // announced in the document.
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
  // The file has its heading but just one register row, and is refused for it. The temporary
  // stream closes at the end of the statement, so the text is on disk before the program starts.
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
    // RunJson compares the document's exit code with the process's, so checking the process's
    // below settles both.
    const json document = RunJson(c.args, &run);
    EXPECT_EQ(document["result"], c.result) << document.dump(2);
    // Compared as JSON values, so that a cause of null is told apart from an empty text.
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

  // The signal waits for the progress text because that appears as the commit begins. The commit
  // takes about 3 s, which leaves time for SIGTERM to arrive inside it: sent is then true and
  // whole is false.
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
  // RunJson has already found this document to follow the schema. Each copy below changes one
  // thing in it, so a refusal can come only from that change.
  const json show = RunJson({"--json", "show"});
  json wrong_code = show;
  // The run succeeded, so its document says "done", which goes with 0 and not with 1.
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
  // These runs go through RunArgs and RunProgram because their stdout is text, not a document.
  // They still share one state file, so the first restore decides what the later runs find.
  const std::string state = dir_ / "state.conf";
  const Ran quiet = RunArgs({"-q", "--emulate-state", state, "restore", dir_ / "wanted.conf"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "") << "no note, no progress";
  EXPECT_NE(quiet.out.find("every register written, read back and committed"), std::string::npos);
  const Ran quiet_error = RunArgs({"-q", "--emulate-state", state, "verify", dir_ / "missing.conf"});
  EXPECT_EQ(quiet_error.exit_code, 3);
  EXPECT_NE(quiet_error.err.find("trebo-utility: "), std::string::npos) << "errors still show";

  // The quiet run has already brought the switch to these settings. --force makes the program
  // write and commit all the same; without it there would be no write pass or commit to tell of.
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
  // Neither plan changes the switch, so both runs see the same settings and their stdout can be
  // compared as a whole.
  EXPECT_EQ(normal.out, verbose_plan.out) << "-v changes stderr only";

  Spawn piped;
  piped.args = {"--emulate-state", state, "--force", "restore", dir_ / "wanted.conf"};
  const Ran pipe_run = RunProgram(piped);
  EXPECT_NE(pipe_run.err.find("Committing the settings (3 s) done\n"), std::string::npos) << pipe_run.err;
  // Copied from the piped run, so that the kind of stderr is the one difference between the two
  // and the dots can have no other cause.
  Spawn terminal = piped;
  terminal.err_on_terminal = true;
  const Ran terminal_run = RunProgram(terminal);
  EXPECT_EQ(terminal_run.exit_code, 0) << terminal_run.err;
  // The line break is left out here on purpose: a terminal turns "\n" into "\r\n", so the text
  // with "\n" straight after "done", as checked for the pipe, would not be found.
  EXPECT_NE(terminal_run.err.find("Committing the settings (3 s) ...... done"), std::string::npos) << terminal_run.err;
}


// A change that undoes itself, told as documents: status, confirm and
// cancel on the test's own emulated switch and state directory, with a
// time zone far from UTC so that a local time passed off as UTC shows.
class PendingJsonTest : public ProgramJsonTest {
 protected:
  void SetUp() override {
    ProgramJsonTest::SetUp();
    ASSERT_FALSE(core::WriteConfigurationFile(dir_ / "old.conf", core::FactoryDefaultImage()).has_value());
    // The retry entry has to stay last, since a test replaces it through env_.back(). In TZ the
    // sign is reversed: IST-5:30 lies 5 h 30 min ahead of UTC. XDG_STATE_HOME is the parent of the
    // directory that Store() opens.
    env_ = {"XDG_STATE_HOME=" + (dir_ / "xdg"), "TZ=IST-5:30", std::string(app::kRevertRetryEnv) + "=" + retry_};
    app::CommandLine line;
    line.emulate = true;
    line.emulate_state = dir_ / "state.conf";
    // The key is worked out by the program's own function from the same state path that RunJson
    // passes; with another path the test would look for the record under a different name.
    key_ = app::PortKeyOf(line);
  }
  void TearDown() override {
    // No revert process outlives its test.
    if (Store().Read(key_)) RunJson({"confirm", "--json"});
    // A confirmed change lets its process end by itself, but not at once. Waiting for up to 5 s
    // keeps that process from outliving the directory it works in, which goes away with the
    // fixture.
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (Store().WatcherAlive(key_) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(Store().WatcherAlive(key_));
  }
  // Opens the very directory the spawned programs use, so a test can look at the record directly,
  // apart from what the documents say of it.
  app::PendingStore Store() const { return app::PendingStore(dir_ / "xdg/trebo-utility/pending"); }
  // The restore's document tells the change that now waits.
  void StartRestore(const std::string& within, json* seen = nullptr) {
    // Checks that the restore was done and left a record. An ASSERT here leaves this function but
    // not the calling test, and `seen` is then not filled.
    Ran run;
    const json restore = RunJson({"--json", "restore", dir_ / "wanted.conf", "--confirm-within", within}, &run);
    ASSERT_EQ(restore["result"], "done") << restore.dump(2) << run.err;
    ASSERT_TRUE(Store().Read(key_).has_value());
    EXPECT_EQ(restore["pending_change"]["stage"], "waiting") << restore.dump(2);
    EXPECT_EQ(restore["pending_change"]["kept_settings"], Store().SettingsPath(key_));
    if (seen != nullptr) *seen = restore;
  }
  // status until `done` holds for its document, for up to 20 s.
  json StatusUntil(const std::function<bool(const json&)>& done) {
    // The limit is looked at between runs, after at least one run. On a timeout the last document
    // is returned along with the failure, so the caller's own checks show what was there.
    const auto until = Clock::now() + std::chrono::seconds(20);
    json status;
    do {
      status = RunJson({"status", "--json"});
      if (done(status)) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (Clock::now() < until);
    ADD_FAILURE() << "status never showed what the test waits for: " << status.dump(2);
    return status;
  }

  // SetUp copies this into env_, so a later change takes effect only once env_ is updated too. The
  // second number is how long, in milliseconds, a failing revert is tried again.
  std::string retry_ = "200,1500";
  std::string key_;
};

// "2026-12-25T05:12:30Z" as seconds since 1970.
std::optional<std::int64_t> UtcSeconds(const std::string& text) {
  // The whole text must match, with the closing Z and nothing after it, or there is no value.
  // timegm reads the fields as UTC whatever the zone of this process, where mktime would shift
  // them: "1970-01-02T00:00:00Z" gives 86400.
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

// Uses the system clock because it is compared with calendar times from the documents; the steady
// clock used for the time limits has no fixed relation to them.
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(PendingJsonTest, StatusTellsWhatWaitsAndConfirmWhatWasKept) {
  const json none = RunJson({"status", "--json"});
  EXPECT_EQ(none["result"], "done");
  EXPECT_EQ(none["pending"], json::array());
  EXPECT_EQ(none["unreadable"], json::array());
  EXPECT_EQ(none["port"], nullptr) << "status reads no switch";
  EXPECT_EQ(none["message"], "Nothing is pending: no change waits to be confirmed.");

  json restore;
  // 30 s is long enough for status and confirm to run before the revert is due, and short enough
  // to check the seconds left closely.
  StartRestore("30s", &restore);
  Ran run;
  const json status = RunJson({"status", "--json"}, &run);
  EXPECT_EQ(status["result"], "done") << status.dump(2);
  EXPECT_EQ(status["exit_code"], 0);
  ASSERT_EQ(status["pending"].size(), 1u) << status.dump(2);
  const json& p = status["pending"][0];
  EXPECT_EQ(p["port_key"], key_);
  EXPECT_EQ(p["port_name"], "the emulated switch in " + (dir_ / "state.conf"));
  EXPECT_EQ(p["port_options"], "--emulate-state " + (dir_ / "state.conf"));
  EXPECT_EQ(p["change"], "restore of " + (dir_ / "wanted.conf"));
  EXPECT_NE(p["started_by"].get<std::string>().find(", pid "), std::string::npos) << p.dump(2);
  EXPECT_EQ(p["stage"], "waiting");
  EXPECT_EQ(p["reverter_alive"], true);
  EXPECT_EQ(p["overdue"], false);
  EXPECT_EQ(p["revert_failed"], false);
  EXPECT_EQ(p["gave_up"], false);
  // The deadline is 30 s after the save, in UTC whatever the time zone.
  const std::optional<std::int64_t> deadline = UtcSeconds(p["deadline"].get<std::string>());
  ASSERT_TRUE(deadline.has_value()) << p["deadline"];
  const std::int64_t left = p["seconds_left"].get<std::int64_t>();
  EXPECT_GE(left, 20);
  EXPECT_LE(left, 30);
  // The deadline must be now plus the seconds left; 2 s allow for whole seconds and for the time
  // since status ran. A local time marked as UTC would be off by 5 h 30 min, which is 19800 s.
  EXPECT_LE(std::abs(*deadline - (NowSeconds() + left)), 2) << p.dump(2);
  EXPECT_EQ(p["log"], Store().LogPath(key_));
  EXPECT_EQ(p["kept_settings"], Store().SettingsPath(key_));
  core::RegisterImage kept;
  ASSERT_FALSE(core::ReadConfigurationFile(p["kept_settings"].get<std::string>(), kept).has_value());
  // Both images are compared as configuration text, which shows that the kept settings are those
  // from before the restore and not the new ones.
  EXPECT_EQ(core::FormatConfiguration(kept), core::FormatConfiguration(core::FactoryDefaultImage()))
      << "what the switch held before the restore";
  EXPECT_EQ(p["deadline"], restore["pending_change"]["deadline"]) << "counted from the end of the save, once";
  EXPECT_EQ(status["message"], p["text"]);
  EXPECT_NE(run.err.find("trebo-utility: "), std::string::npos) << "the emulated switch's note stays on stderr";
  EXPECT_EQ(run.err.find(" reverts at "), std::string::npos) << "the words are in the document, not on stderr";

  const json confirm = RunJson({"confirm", "--json"});
  EXPECT_EQ(confirm["result"], "done") << confirm.dump(2);
  EXPECT_EQ(confirm["pending_change"]["change"], "restore of " + (dir_ / "wanted.conf"));
  EXPECT_EQ(confirm["pending_change"]["deadline"], p["deadline"]);
  EXPECT_EQ(confirm["message"], "Kept the restore of " + (dir_ / "wanted.conf") + " on the emulated switch in " +
                                    (dir_ / "state.conf") + "; nothing will be saved back.");
  EXPECT_FALSE(Store().Read(key_).has_value());
  // Confirming removes the record itself, so status goes back to an empty list rather than showing
  // a finished change.
  EXPECT_EQ(RunJson({"status", "--json"})["pending"], json::array());

  const json again = RunJson({"confirm", "--json"});
  EXPECT_EQ(again["result"], "not-confirmed");
  EXPECT_EQ(again["cause"], "nothing-pending");
  EXPECT_EQ(again["exit_code"], 1);
  EXPECT_EQ(again["pending_change"], nullptr);
  EXPECT_EQ(RunJson({"--json", "verify", dir_ / "wanted.conf"})["result"], "done") << "the change was kept";
}

TEST_F(PendingJsonTest, CancelTellsWhatWasSavedBack) {
  // An hour keeps the automatic revert out of the way, so what is saved back below can only be the
  // work of cancel.
  StartRestore("1h");
  const json refused = RunJson({"--json", "restore", dir_ / "old.conf"});
  EXPECT_EQ(refused["result"], "refused") << refused.dump(2);
  EXPECT_EQ(refused["cause"], "pending-change");
  EXPECT_EQ(refused["exit_code"], 4);
  EXPECT_NE(refused["message"].get<std::string>().find("waits to be confirmed"), std::string::npos);

  const json cancel = RunJson({"cancel", "--json"});
  EXPECT_EQ(cancel["result"], "done") << cancel.dump(2);
  EXPECT_EQ(cancel["port"]["emulated"], true) << "cancel reads and writes the switch";
  EXPECT_EQ(cancel["pending_change"]["change"], "restore of " + (dir_ / "wanted.conf"));
  EXPECT_EQ(cancel["pending_change"]["stage"], "waiting");
  EXPECT_EQ(cancel.count("file"), 0u) << "cancel takes no file";
  // The same two settings as in the restore, now from the new values to the old ones.
  ASSERT_EQ(cancel["changes"].size(), 2u) << cancel.dump(2);
  EXPECT_EQ(cancel["changes"][0]["text"], "Port 13: Link Speed 100M/Half to 100M/Full");
  EXPECT_EQ(Registers(cancel["changes"][0]), std::vector<std::string>{"0x002"});
  EXPECT_EQ(cancel["changes"][1]["text"], "Port 13: QoS 1 to 0");
  EXPECT_EQ(cancel["save"]["written"], true);
  EXPECT_EQ(cancel["save"]["rows_written"], 254);
  EXPECT_EQ(cancel["save"]["unconfirmed"], json::array());
  EXPECT_EQ(cancel["save"]["commit"]["sent"], true);
  EXPECT_EQ(cancel["save"]["commit"]["whole"], true);
  EXPECT_GE(cancel["save"]["commit"]["lasted_ms"].get<int>(), 3000);
  EXPECT_EQ(RunJson({"--json", "verify", dir_ / "old.conf"})["result"], "done") << "the old settings are back";

  // A second cancel counts as done, whereas a second confirm ends as not confirmed with 1. The
  // port is present as null here, but "save" is missing altogether.
  const json nothing = RunJson({"cancel", "--json"});
  EXPECT_EQ(nothing["result"], "done");
  EXPECT_EQ(nothing["pending_change"], nullptr);
  EXPECT_EQ(nothing["port"], nullptr) << "nothing to save back needs no switch";
  EXPECT_EQ(nothing.count("save"), 0u);
}

// Nothing left to revert at the deadline (the process was ended), then a
// revert that fails while another program holds the switch: both wait for
// the user, and status ends with 1.
TEST_F(PendingJsonTest, ChangesThatWaitForTheUserAreAttention) {
  StartRestore("2s");
  const std::string log = Store().LogPath(key_);
  std::string text;
  const auto until = Clock::now() + std::chrono::seconds(10);
  // The log is read afresh in each round, inside the condition, so that `text` holds the latest
  // content when the loop ends, whether the line was found or the time ran out.
  while ((text = [&] {
           std::ifstream in(log);
           return std::string(std::istreambuf_iterator<char>(in), {});
         }()).find(": waiting for the deadline") == std::string::npos &&
         Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::size_t waiting = text.find(": waiting for the deadline");
  ASSERT_NE(waiting, std::string::npos) << text;
  // Takes the process number from between "pid " and the colon. In "pid 4321: waiting for the
  // deadline" the colon is at 8 and "pid " at 0, so 8 - 0 - 4 = 4 characters from position 4 give
  // 4321.
  const std::size_t pid_at = text.rfind("pid ", waiting);
  ASSERT_EQ(kill(std::stoi(text.substr(pid_at + 4, waiting - pid_at - 4)), SIGKILL), 0);

  // Both conditions are needed: right after the kill the process is gone but the deadline is still
  // ahead, and the change counts as unattended only once it has passed.
  const json unattended = StatusUntil([](const json& s) {
    return s["pending"].size() == 1 && s["pending"][0]["overdue"] == true && s["pending"][0]["reverter_alive"] == false;
  });
  EXPECT_EQ(unattended["result"], "attention") << unattended.dump(2);
  EXPECT_EQ(unattended["cause"], "unattended");
  EXPECT_EQ(unattended["exit_code"], 1);
  EXPECT_EQ(unattended["pending"][0]["stage"], "unattended");
  EXPECT_EQ(unattended["pending"][0]["seconds_left"], 0);
  EXPECT_EQ(unattended["pending"][0]["revert_failed"], false);
  // Saves the old settings back and clears the record, without which the next restore would be
  // refused because a change is still pending.
  EXPECT_EQ(RunJson({"cancel", "--json"})["result"], "done");

  // The switch held by another program at the deadline.
  retry_ = "200,4000";
  // The later programs get their environment from env_, so setting retry_ alone would leave the
  // time given in SetUp in force.
  env_.back() = std::string(app::kRevertRetryEnv) + "=" + retry_;
  StartRestore("2s");
  // Taken after the restore, which needs the switch itself, and before its 2 s are over. O_CLOEXEC
  // matters: a flock belongs to the open file, so a program started later that inherited the
  // descriptor could keep the lock alive after the close below.
  const int held = open(emu::StateLockPath(dir_ / "state.conf").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const json retrying = StatusUntil([](const json& s) {
    return s["pending"].size() == 1 && s["pending"][0]["revert_failed"] == true;
  });
  const json& r = retrying["pending"][0];
  EXPECT_EQ(retrying["result"], "attention") << retrying.dump(2);
  // The tries last only 4 s, so status may first see the change while they go on or just after
  // they ended. Both are accepted, as long as cause and stage agree.
  EXPECT_EQ(retrying["cause"], r["stage"] == "gave-up" ? "revert-gave-up" : "revert-failing");
  EXPECT_EQ(r["overdue"], true);
  EXPECT_NE(r["trouble"].get<std::string>().find("in use by another copy of this program"), std::string::npos)
      << r.dump(2);
  const std::optional<std::int64_t> deadline = UtcSeconds(r["deadline"].get<std::string>());
  const std::optional<std::int64_t> tries_end = UtcSeconds(r["tries_end"].get<std::string>());
  ASSERT_TRUE(deadline && tries_end) << r.dump(2);
  // The 4 s count from the first failure, which comes a little after the deadline, and both times
  // are in whole seconds; hence 3 to 6 rather than exactly 4.
  EXPECT_GE(*tries_end - *deadline, 3) << "the tries go on for 4 s from the first failure";
  EXPECT_LE(*tries_end - *deadline, 6);

  const json gave_up = StatusUntil([](const json& s) {
    return s["pending"].size() == 1 && s["pending"][0]["gave_up"] == true;
  });
  EXPECT_EQ(gave_up["cause"], "revert-gave-up") << gave_up.dump(2);
  EXPECT_EQ(gave_up["pending"][0]["stage"], "gave-up");
  EXPECT_EQ(gave_up["exit_code"], 1);

  // The lock is still held at this point, so cancel cannot reach the switch. The record has to
  // survive this, or the later cancel would have nothing to save back.
  const json busy = RunJson({"cancel", "--json"});
  EXPECT_EQ(busy["result"], "no-switch") << busy.dump(2);
  EXPECT_EQ(busy["exit_code"], 4);
  EXPECT_TRUE(Store().Read(key_).has_value()) << "a cancel that could not save keeps the record";
  // Closing the descriptor gives up the lock, and the same command then succeeds.
  close(held);
  const json cancel = RunJson({"cancel", "--json"});
  EXPECT_EQ(cancel["result"], "done") << cancel.dump(2);
  EXPECT_EQ(cancel["pending_change"]["stage"], "gave-up");
  EXPECT_EQ(cancel["save"]["written"], true);
}

TEST_F(PendingJsonTest, ARecordThatCannotBeReadIsAttention) {
  // No change has been started in this test, so the directory is made here.
  std::filesystem::create_directories(Store().dir());
  // The record is for another port than the test's own, which shows that status goes through all
  // records. It also keeps TearDown, which looks under key_, from trying to confirm it.
  std::ofstream(Store().RecordPath("lpt3")) << "id=1\ndeadline_ms=soon\n";
  const json status = RunJson({"status", "--json"});
  EXPECT_EQ(status["result"], "attention") << status.dump(2);
  EXPECT_EQ(status["cause"], "record-unreadable");
  EXPECT_EQ(status["pending"], json::array());
  ASSERT_EQ(status["unreadable"].size(), 1u);
  EXPECT_EQ(status["unreadable"][0], Store().RecordPath("lpt3") + ": deadline_ms is not a number: soon");
}

}  // namespace
