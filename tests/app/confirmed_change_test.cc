// A restore that undoes itself unless it is kept, run as a technician runs
// it: one process per step on an emulated switch and a state directory of
// the test's own, the revert left to the detached process the restore
// starts. Deadlines are a few seconds; every wait has a bound and fails
// the test in seconds when what it waits for never comes.
#include "app/confirmed_change.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "core/config_file.h"
#include "core/port_settings.h"
#include "core/register_image.h"
#include "emu/switch_state.h"
#include "tests/app/temp_dir.h"
#include "tests/support/run_utility.h"

namespace {

using namespace std::chrono_literals;
using test_support::Invocation;
using test_support::RunUtility;
using test_support::UtilityOutcome;

// Checks the duration parser and the pending-record store in-process, then drives confirmed
// changes through separate utility processes. The fixture puts the switch state, old.conf and
// new.conf in a temporary directory, and StartRestore leaves a detached process that holds the
// watch lock until it reverts or has nothing more to do. The tests follow that process through
// files: its record, its log and its lock. It outlives the command that started it, so they poll
// with WaitUntil, and TearDown waits for the lock to be free before the directory goes.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A file that cannot be opened reads as empty text, so the log can be polled before anything has
// written it.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits up to `bound` for `done`; false when it never came.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds bound = 20s) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    // Looked at only after `done` said no, so `done` runs at least once and a success in the last
    // round still counts. `done` is called repeatedly and must bear that.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

TEST(ConfirmWithinTest, DurationsAsTechniciansWriteThem) {
  struct Case {
    const char* text;
    long seconds;  // 0: refused
  };
  // Parts add up: 1h1m1s is 3600 + 60 + 1 = 3661. The longest duration taken is 24h, so 24h1s and
  // 25h are refused. A number needs its unit, and units go from large to small, one of each at
  // most, which rules out 5m1h and 1m1m.
  const Case cases[] = {
      {"90s", 90},  {"5m", 300},   {"1h30m", 5400}, {"2h", 7200}, {"1h1m1s", 3661}, {"1s", 1},   {"24h", 86400},
      {"", 0},      {"90", 0},     {"0s", 0},       {"25h", 0},   {"5m1h", 0},      {"1m1m", 0}, {"s", 0},
      {"-5s", 0},   {"1.5m", 0},   {"90sx", 0},     {"5 m", 0},   {"1d", 0},        {"24h1s", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const app::DurationChoice choice = app::ParseConfirmWithin(c.text);
    // 0 can stand for a refusal because "0s" is itself refused; no accepted row needs it.
    if (c.seconds == 0) {
      EXPECT_FALSE(choice.duration.has_value());
      EXPECT_FALSE(choice.reason.empty());
    } else {
      // Stops here on a refusal, since the next line reads the value out of the optional.
      ASSERT_TRUE(choice.duration.has_value()) << choice.reason;
      EXPECT_EQ(choice.duration->count(), c.seconds);
    }
  }
  // Parts that are zero are left out: 90 s has no hours, and 3600 s shows neither minutes nor
  // seconds.
  EXPECT_EQ(app::DurationText(90s), "1 min 30 s");
  EXPECT_EQ(app::DurationText(3600s), "1 h");
}

TEST(ConfirmWithinTest, IsAnOptionOfTheSaveOnly) {
  const app::CommandLine ok = app::ParseCommandLine({"--confirm-within", "2s", "restore", "new.conf"});
  EXPECT_EQ(ok.error, "");
  ASSERT_TRUE(ok.confirm_within.has_value());
  EXPECT_EQ(ok.confirm_within->count(), 2);
  EXPECT_EQ(app::ParseCommandLine({"restore", "new.conf", "--confirm-within=1h30m"}).confirm_within->count(), 5400);
  EXPECT_EQ(app::ParseCommandLine({"apply", "new.toml", "--confirm-within", "90s"}).confirm_within->count(), 90);
  // The refusals are compared whole, and they differ: the wrong command, a value without a unit
  // (quoted back as '5'), and no value at all.
  EXPECT_EQ(app::ParseCommandLine({"show", "--confirm-within", "2s"}).error,
            "--confirm-within is for a command that saves to the switch (apply, restore)");
  EXPECT_EQ(app::ParseCommandLine({"--confirm-within", "5", "restore", "f"}).error,
            "--confirm-within takes a duration such as 90s, 5m or 1h30m, not '5'");
  EXPECT_EQ(app::ParseCommandLine({"restore", "f", "--confirm-within"}).error,
            "--confirm-within needs a duration such as 90s, 5m or 1h30m");
  // These take no file and need no duration: they act on a change that is already pending.
  for (const char* command : {"status", "confirm", "cancel"}) {
    EXPECT_EQ(app::ParseCommandLine({command}).error, "") << command;
  }
}

// The record of a change survives as written, and a port holds one at a
// time.
TEST(PendingStoreTest, KeepsOneRecordPerPortWhole) {
  app_test::TempDir dir;
  // Nothing here creates these nested directories, so Create has to make them.
  const app::PendingStore store(dir / "state/trebo-utility/pending");
  app::PendingRecord record;
  record.id = "17-42";
  record.port_key = "lpt2";
  record.port_name = "LPT2 (/dev/parport1)";
  record.port_index = 1;
  record.direct_io = true;
  record.settle_us = 25;
  // Needs more than 32 bits, so a store that narrowed the number on its way to disk would fail the
  // comparison below.
  record.deadline_ms = 1798173997073;
  // The record is lines of key=value, and a raw line break would start a new line in it. It is
  // expected back as a space.
  record.change = "restore of a\nfile";
  record.started_by = "tech on bench, pid 7";
  core::RegisterImage kept = core::FactoryDefaultImage();
  // One setting away from the factory defaults, so that getting defaults back would show when the
  // two images are compared.
  core::SetPortLinkMode(kept, core::PortSlot(7), core::LinkMode::Mode10Half);
  std::string problem;
  ASSERT_TRUE(store.Create(record, kept, problem)) << problem;
  // Create must refuse and not overwrite: a second change would otherwise replace the settings the
  // first one has to go back to.
  EXPECT_FALSE(store.Create(record, kept, problem)) << "a second record for the same port";
  EXPECT_TRUE(Has(problem, "exists already")) << problem;

  const std::optional<app::PendingRecord> read = store.Read("lpt2");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->id, "17-42");
  EXPECT_EQ(read->port_index, 1u);
  EXPECT_TRUE(read->direct_io);
  EXPECT_EQ(read->settle_us, std::optional<unsigned>(25));
  EXPECT_EQ(read->deadline_ms, 1798173997073);
  EXPECT_EQ(read->change, "restore of a file");
  // The words that select the same port again on a command line: index 1 becomes --lpt 2. The
  // settle time of 25 is not among them.
  EXPECT_EQ(app::PortOptions(*read), "--lpt 2 --direct-io");
  core::RegisterImage back;
  // The returned optional holds an error, so having no value means the file was read.
  ASSERT_FALSE(core::ReadConfigurationFile(store.SettingsPath("lpt2"), back).has_value());
  EXPECT_EQ(core::FormatConfiguration(back), core::FormatConfiguration(kept));
  EXPECT_FALSE(store.WatcherAlive("lpt2")) << "nothing holds the watch lock";
  // The kept settings and the log are the user's alone.
  store.Log("lpt2", "a line");
  struct stat st {};
  ASSERT_EQ(stat(store.dir().c_str(), &st), 0);
  // 077 picks out the permission bits of group and others: 0700 & 077 is 0, while 0755 & 077 would
  // leave 055.
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(stat(store.LogPath("lpt2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  // A log line carries the pid of the process that wrote it, here the test's own. A later test
  // reads the revert process's pid out of such a line.
  EXPECT_TRUE(Has(ReadText(store.LogPath("lpt2")), " pid " + std::to_string(getpid()) + ": a line\n"));

  app::PendingRecord failed = *read;
  failed.trouble = "nothing was written: the port is busy";
  failed.gave_up = true;
  // Update replaces the record that Create would refuse to touch; the count of 1 below shows that
  // it did not add another.
  ASSERT_TRUE(store.Update(failed, problem)) << problem;
  EXPECT_TRUE(store.Read("lpt2")->gave_up);
  EXPECT_EQ(store.ReadAll().size(), 1u);
  store.Remove("lpt2");
  EXPECT_FALSE(store.Read("lpt2").has_value());
  // Remove takes the kept settings along with the record, so no old configuration stays behind.
  EXPECT_FALSE(std::filesystem::exists(store.SettingsPath("lpt2")));
}

// An emulated switch holding `old`, and files `old.conf` and `new.conf`
// that differ in Port 13's link speed.
class ConfirmedRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    core::RegisterImage old = core::FactoryDefaultImage();
    // Port 4 is moved off its default in both files. A revert that wrote factory defaults would
    // then fail the check against old.conf.
    core::SetPortLinkMode(old, core::PortSlot(4), core::LinkMode::Mode10Half);
    // Copied from `old` before the next change, so Port 13 is the only difference between the two
    // files.
    core::RegisterImage wanted = old;
    core::SetPortLinkMode(wanted, core::PortSlot(13), core::LinkMode::Mode100Half);
    ASSERT_FALSE(core::WriteConfigurationFile(dir_ / "old.conf", old).has_value());
    ASSERT_FALSE(core::WriteConfigurationFile(dir_ / "new.conf", wanted).has_value());
    // The emulated switch's state file is a configuration file.
    ASSERT_FALSE(core::WriteConfigurationFile(state_, old).has_value());
    // Filled by hand to match what Step passes, where --emulate-state also turns emulation on. The
    // key must equal the one the utility works out, or the test would look at another port's
    // record.
    app::CommandLine line;
    line.emulate = true;
    line.emulate_state = state_;
    key_ = app::PortKeyOf(line);
  }
  void TearDown() override {
    // No revert process outlives its test.
    const app::PendingStore store = Store();
    // A test that stopped early can leave a record with a deadline as far off as 1h. Confirming
    // ends it without writing to the switch, and the revert process leaves once it sees that.
    if (store.Read(key_)) RunUtility(Step({"confirm"}));
    // dir_ is destroyed after TearDown, so the process must be gone before its files are.
    EXPECT_TRUE(WaitUntil([&] { return !store.WatcherAlive(key_); }, 5s));
  }

  Invocation Step(std::vector<std::string> args) const {
    // Goes before the command, so that all steps address the same switch. The hints that the
    // utility prints repeat the option in this place, and the tests match them.
    args.insert(args.begin(), {"--emulate-state", state_});
    // XDG_STATE_HOME keeps the records in the test's directory and away from those of the user
    // running the tests.
    Invocation run{args, {"XDG_STATE_HOME=" + (dir_ / "xdg"), std::string(app::kRevertRetryEnv) + "=" + retry_},
                   std::nullopt, {}};
    run.home = dir_.path();
    return run;
  }
  UtilityOutcome Run(std::vector<std::string> args) const { return RunUtility(Step(std::move(args))); }
  // Must be the directory the utility derives from the XDG_STATE_HOME that Step sets; otherwise
  // Pending would miss a record that exists.
  app::PendingStore Store() const { return app::PendingStore(dir_ / "xdg/trebo-utility/pending"); }
  bool Pending() const { return Store().Read(key_).has_value(); }
  std::string Log() const { return ReadText(Store().LogPath(key_)); }
  // The switch holds `file` exactly.
  void ExpectHolds(const std::string& file) const {
    const UtilityOutcome verify = Run({"verify", dir_ / file});
    EXPECT_EQ(verify.exit_code, 0) << verify.output;
    EXPECT_TRUE(Has(verify.output, "holds exactly")) << verify.output;
  }
  // Returns with the new settings on the switch and the deadline already running, so whatever a
  // test does before the revert has to fit into `within`.
  void StartRestore(const std::string& within) const {
    const UtilityOutcome restore = Run({"restore", dir_ / "new.conf", "--confirm-within", within});
    ASSERT_EQ(restore.exit_code, 0) << restore.output;
    ASSERT_TRUE(Has(restore.output, "every register written, read back and committed")) << restore.output;
    ASSERT_TRUE(Has(restore.output, "The change is kept only if 'trebo-utility --emulate-state " + state_ +
                                        " confirm' runs before"))
        << restore.output;
    ASSERT_TRUE(Pending());
  }

  app_test::TempDir dir_;
  // Initialized from dir_, so it has to stay declared after it: members are initialized in the
  // order of declaration.
  const std::string state_ = dir_ / "emulated-switch.conf";
  std::string key_;
  // Step reads this at each call, so a test can change it before it starts a restore.
  std::string retry_ = "200,1500";
};

TEST_F(ConfirmedRestoreTest, NotConfirmedItRevertsByItself) {
  StartRestore("2s");
  // The new settings are in force while the change still waits, not only after it is confirmed.
  ExpectHolds("new.conf");
  const UtilityOutcome status = Run({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.output;
  EXPECT_TRUE(Has(status.output, "the emulated switch in " + state_ + ": the restore of " + (dir_ / "new.conf")))
      << status.output;
  EXPECT_TRUE(Has(status.output, " reverts at ")) << status.output;

  // The record's disappearance is the signal that the revert is over. The checks below do not wait
  // again, so they rely on the log line and the saved settings being there by then.
  ASSERT_TRUE(WaitUntil([&] { return !Pending(); })) << Log();
  EXPECT_TRUE(Has(Log(), "not confirmed by the deadline: saved back the settings")) << Log();
  ExpectHolds("old.conf");
  const UtilityOutcome after = Run({"status"});
  EXPECT_EQ(after.exit_code, 0);
  EXPECT_TRUE(Has(after.output, "Nothing is pending")) << after.output;
  EXPECT_FALSE(std::filesystem::exists(Store().SettingsPath(key_)));
}

// apply takes --confirm-within as restore does: a words file merged onto
// what the switch holds, and not confirmed, gives the old settings back.
TEST_F(ConfirmedRestoreTest, AnApplyNotConfirmedRevertsToo) {
  {
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // apply reads it.
    std::ofstream(dir_ / "port13.toml") << "format = \"trebo-utility-settings 1\"\n[port.13]\nlink = \"100M/Half\"\n";
  }
  const UtilityOutcome apply = Run({"apply", dir_ / "port13.toml", "--confirm-within", "2s"});
  ASSERT_EQ(apply.exit_code, 0) << apply.output;
  ASSERT_TRUE(Has(apply.output, "The change is kept only if")) << apply.output;
  // The file names only Port 13. Merged onto old.conf, which has Port 4 at 10 half, it must give
  // new.conf exactly; resetting the ports it leaves out would fail here.
  ExpectHolds("new.conf");
  ASSERT_TRUE(WaitUntil([&] { return !Pending(); })) << Log();
  EXPECT_TRUE(Has(Log(), "not confirmed by the deadline: saved back the settings")) << Log();
  ExpectHolds("old.conf");
}

TEST_F(ConfirmedRestoreTest, ConfirmedInTimeItStays) {
  // Longer than the 2s of the reverting tests, to leave time for the confirm process to start and
  // finish.
  StartRestore("4s");
  const UtilityOutcome confirm = Run({"confirm"});
  EXPECT_EQ(confirm.exit_code, 0) << confirm.output;
  EXPECT_TRUE(Has(confirm.output, "Kept the restore of")) << confirm.output;
  // No wait is needed: confirm has ended the record itself by the time it returns.
  EXPECT_FALSE(Pending());
  // The revert process goes once it sees the record ended; then nothing
  // is left that could write the old settings.
  ASSERT_TRUE(WaitUntil([&] { return !Store().WatcherAlive(key_); })) << Log();
  ExpectHolds("new.conf");
  EXPECT_TRUE(Has(Log(), "confirmed by")) << Log();
  EXPECT_FALSE(Has(Log(), "saved back the settings")) << Log();

  // Confirming with nothing pending is a failure, exit code 1, whereas cancel in the same
  // situation exits with 0.
  const UtilityOutcome again = Run({"confirm"});
  EXPECT_EQ(again.exit_code, 1) << again.output;
  EXPECT_TRUE(Has(again.output, "Nothing is pending on the emulated switch in " + state_)) << again.output;
}

// A login gone as ssh drops it: the restore ran in a session of its own on
// a terminal; its whole process group is killed and the terminal closed.
TEST_F(ConfirmedRestoreTest, StarterKilledWithItsTerminalStillReverts) {
  // O_NOCTTY keeps the test from taking the terminal as its own. O_CLOEXEC keeps the master side
  // out of the utility and what it starts, so that closing it here really closes the terminal.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname returns a pointer to storage it may reuse, so the name is copied.
  const std::string terminal = ptsname(master);
  Invocation run = Step({"restore", dir_ / "new.conf", "--confirm-within", "2s"});
  std::string program = TREBO_UTILITY_PATH;
  // argv and envp hold pointers into these strings, which must not change or go away until execve.
  // All of it is built before fork, leaving the child only system calls to make.
  std::vector<char*> argv{program.data()};
  for (std::string& a : run.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path()};
  env.insert(env.end(), run.env.begin(), run.env.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child becomes leader of a new session and of a process group whose number is its pid.
    // Taking a controlling terminal requires the first, and kill(-pid) below relies on the second.
    setsid();
    const int tty = open(terminal.c_str(), O_RDWR);
    // _exit ends the child at once, without running the test program's own exit handlers in the
    // copy.
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(126);
    dup2(tty, 0);
    dup2(tty, 1);
    dup2(tty, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  std::string output;
  const bool committed = WaitUntil(
      [&] {
        char buffer[4096];
        pollfd p{master, POLLIN, 0};
        // With a timeout of 0 this takes what has arrived and hands control back to WaitUntil,
        // which does the waiting. `output` grows across calls, so a message split between two
        // reads is still found.
        while (poll(&p, 1, 0) > 0) {
          const ssize_t n = read(master, buffer, sizeof buffer);
          if (n <= 0) break;
          output.append(buffer, static_cast<std::size_t>(n));
        }
        return Has(output, "every register written, read back and committed");
      },
      15s);
  // A negative pid signals the whole process group. The revert must survive this, which it can do
  // only outside that group.
  kill(-pid, SIGKILL);
  close(master);
  waitpid(pid, nullptr, 0);
  // Asserted only after the kill and waitpid, so a failure leaves no child behind.
  ASSERT_TRUE(committed) << output;

  ASSERT_TRUE(WaitUntil([&] { return !Pending(); })) << Log();
  EXPECT_TRUE(Has(Log(), "not confirmed by the deadline: saved back the settings")) << Log();
  ExpectHolds("old.conf");
}

TEST_F(ConfirmedRestoreTest, AnotherRestoreIsRefusedAndCancelRevertsNow) {
  // An hour is far beyond the test's run, so only cancel can bring the old settings back here.
  StartRestore("1h");
  const UtilityOutcome other = Run({"restore", dir_ / "old.conf"});
  EXPECT_EQ(other.exit_code, 4) << other.output;
  EXPECT_TRUE(Has(other.output, "Nothing was written: the restore of " + (dir_ / "new.conf") +
                                    " on the emulated switch in " + state_))
      << other.output;
  EXPECT_TRUE(Has(other.output, "waits to be confirmed")) << other.output;
  const UtilityOutcome second = Run({"restore", dir_ / "old.conf", "--confirm-within", "5m"});
  EXPECT_EQ(second.exit_code, 4) << second.output;
  // The refused restores asked for old.conf, so finding new.conf shows that neither wrote
  // anything.
  ExpectHolds("new.conf");

  const UtilityOutcome status = Run({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.output;
  EXPECT_TRUE(Has(status.output, " reverts at ")) << status.output;
  EXPECT_TRUE(Has(status.output, "'trebo-utility --emulate-state " + state_ + " cancel' reverts it now")) << status.output;

  const UtilityOutcome cancel = Run({"cancel"});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.output;
  EXPECT_TRUE(Has(cancel.output, "Saved back the settings the emulated switch in " + state_)) << cancel.output;
  // Cancel saves the settings and ends the record before it returns, so neither this nor the next
  // check waits for the revert process.
  EXPECT_FALSE(Pending());
  ExpectHolds("old.conf");
  EXPECT_TRUE(WaitUntil([&] { return !Store().WatcherAlive(key_); })) << Log();

  // With nothing pending, cancel needs no switch: one held by another
  // program does not matter.
  const std::string lock = emu::StateLockPath(state_);
  // Opened without O_CREAT: the earlier steps on this switch have left the lock file in place.
  const int held = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // LOCK_NB makes a lock still held by someone else fail the test at once instead of hanging it.
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const UtilityOutcome nothing = Run({"cancel"});
  close(held);
  EXPECT_EQ(nothing.exit_code, 0) << nothing.output;
  EXPECT_TRUE(Has(nothing.output, "Nothing is pending on the emulated switch in " + state_ +
                                      ": there is nothing to save back."))
      << nothing.output;
}

// The computer off at the deadline: nothing is left to revert. Every
// command then says so, status tells how to revert or keep, and cancel
// reverts.
TEST_F(ConfirmedRestoreTest, DeadlinePassedWithNothingToActIsReportedAndCancelled) {
  StartRestore("2s");
  // The revert process writes this line itself, so once it is there its pid can be read from the
  // log.
  ASSERT_TRUE(WaitUntil([&] { return Has(Log(), "waiting for the deadline"); })) << Log();
  const std::string log = Log();
  const std::size_t waiting = log.find(": waiting for the deadline");
  // Searching backwards from the message finds the pid on the same line, not one from an earlier
  // line by another process.
  const std::size_t pid_at = log.rfind("pid ", waiting);
  ASSERT_NE(pid_at, std::string::npos) << log;
  // For "pid 4321: waiting" with "pid " at 20, the colon is at 28: the number starts at 24 and is
  // 28 - 20 - 4 = 4 characters long.
  const pid_t reverter = std::stoi(log.substr(pid_at + 4, waiting - pid_at - 4));
  // SIGKILL cannot be caught, so the process gets no chance to revert or log, just as when the
  // power goes.
  ASSERT_EQ(kill(reverter, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !Store().WatcherAlive(key_); }));

  UtilityOutcome status;
  // Until the deadline is over, status still describes a change that is waiting, so it is asked
  // again until the wording changes. The last answer is kept for the checks below.
  ASSERT_TRUE(WaitUntil([&] {
    status = Run({"status"});
    return Has(status.output, "its deadline passed at");
  })) << status.output;
  EXPECT_EQ(status.exit_code, 1) << status.output;
  EXPECT_TRUE(Has(status.output, "with nothing left to save the old settings back")) << status.output;
  EXPECT_TRUE(Has(status.output, "'trebo-utility --emulate-state " + state_ + " cancel' saves the old settings back"))
      << status.output;
  EXPECT_TRUE(Has(status.output, "'trebo-utility --emulate-state " + state_ + " confirm' keeps the change"))
      << status.output;
  EXPECT_TRUE(Pending());

  const UtilityOutcome show = Run({"show"});
  // Show itself succeeds and only carries the warning; status is the command that turns the missed
  // deadline into exit code 1.
  EXPECT_EQ(show.exit_code, 0) << show.output;
  EXPECT_TRUE(Has(show.output, "trebo-utility: the emulated switch in " + state_ + ": the restore of"))
      << show.output;
  EXPECT_TRUE(Has(show.output, "its deadline passed at")) << show.output;
  ExpectHolds("new.conf");

  const UtilityOutcome cancel = Run({"cancel"});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.output;
  ExpectHolds("old.conf");
  EXPECT_FALSE(Pending());
}

// A record that cannot be read is a change nothing acts on: status says
// so, and a restore to its port is refused rather than let through.
TEST_F(ConfirmedRestoreTest, ARecordThatCannotBeReadIsToldNotIgnored) {
  // No restore has run in this test, so the directory has to be made before a record can be put
  // there.
  std::filesystem::create_directories(Store().dir());
  std::ofstream(Store().RecordPath(key_)) << "id=1\ndeadline_ms=soon\n";
  const UtilityOutcome status = Run({"status"});
  EXPECT_EQ(status.exit_code, 1) << status.output;
  EXPECT_TRUE(Has(status.output, "its record cannot be read, so nothing will save its old settings back: " +
                                     Store().RecordPath(key_) + ": deadline_ms is not a number: soon"))
      << status.output;
  EXPECT_FALSE(Has(status.output, "Nothing is pending")) << status.output;
  const UtilityOutcome restore = Run({"restore", dir_ / "new.conf"});
  EXPECT_EQ(restore.exit_code, 4) << restore.output;
  EXPECT_TRUE(Has(restore.output, "may be pending, but its record cannot be read")) << restore.output;
  // No command here ends the record, so the test takes it away before TearDown looks for one.
  std::filesystem::remove(Store().RecordPath(key_));
}

// Another program holds the port at the deadline: the revert tries again,
// says so on status' stderr and in the log, and gives up in its bound with
// the record kept.
TEST_F(ConfirmedRestoreTest, PortHeldAtTheDeadlineRetriesThenKeepsTheRecord) {
  // Set before StartRestore, because the revert process gets it through the environment of the
  // restore that starts it. The 200 reappears in the log as "every 200 ms".
  retry_ = "200,4000";
  StartRestore("2s");
  const std::string lock = emu::StateLockPath(state_);
  const int held = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Has to be taken before the 2s deadline, so that the first try to revert already finds the
  // switch in use.
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

  ASSERT_TRUE(WaitUntil([&] {
    const std::optional<app::PendingRecord> r = Store().Read(key_);
    // The record is rewritten after a failed try, so `trouble` is how another process learns of
    // it. The test for `r` comes first in case the record could not be read.
    return r && !r->trouble.empty();
  })) << Log();
  const UtilityOutcome retrying = Run({"status"});
  EXPECT_EQ(retrying.exit_code, 1) << retrying.output;
  EXPECT_TRUE(Has(retrying.output, "its old settings could not be saved back at")) << retrying.output;
  EXPECT_TRUE(Has(retrying.output, "in use by another copy of this program")) << retrying.output;
  EXPECT_TRUE(Has(retrying.output, "Trying again every")) << retrying.output;

  ASSERT_TRUE(WaitUntil([&] {
    const std::optional<app::PendingRecord> r = Store().Read(key_);
    return r && r->gave_up;
  })) << Log();
  EXPECT_TRUE(Has(Log(), "trying again every 200 ms")) << Log();
  EXPECT_TRUE(Has(Log(), "gave up trying, the record is kept")) << Log();
  // After giving up the process leaves, so from here on only a command can end the change.
  ASSERT_TRUE(WaitUntil([&] { return !Store().WatcherAlive(key_); }));
  const UtilityOutcome gave_up = Run({"status"});
  EXPECT_EQ(gave_up.exit_code, 1) << gave_up.output;
  EXPECT_TRUE(Has(gave_up.output, "and the tries again ended at")) << gave_up.output;
  // The old settings must outlast the failed tries, or the cancel below would have nothing to save
  // back.
  EXPECT_TRUE(std::filesystem::exists(Store().SettingsPath(key_)));

  // Closing the descriptor releases the lock, which verify and cancel need in order to reach the
  // switch.
  close(held);
  ExpectHolds("new.conf");
  const UtilityOutcome cancel = Run({"cancel"});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.output;
  ExpectHolds("old.conf");
}

}  // namespace
