// The commands for scripts.
#include "app/cli.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/exit_codes.h"
#include "app/stop_signals.h"
#include "core/port_probe.h"
#include "core/port_test.h"
#include "core/register_image.h"
#include "core/register_names.h"
#include "core/settings_words.h"
#include "core/settle_time.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

// A command asks nothing: restore is itself the confirmation of what it
// writes; every other question is answered no.
class CommandAnswers final : public session::Questions {
 public:
  bool ReadSwitchInstead() override { return false; }
  bool ReadAgain(const std::string&) override { return false; }
  bool RereadRows(const std::vector<int>&) override { return false; }
  bool ConfirmPlan(const session::Plan&) override { return true; }
  bool CommitAnyway(const std::vector<core::RowMismatch>&) override { return false; }
};

void ListRows(std::ostream& err, const std::vector<int>& rows) {
  for (int row : rows) err << "  " << core::RowDescription(row) << "\n";
}

// The checked read into the session's image; kExitOk when it can be used,
// else the exit code with the reason on `err`. RunCommand checked the link.
int ReadSwitch(const CommandLine& line, session::Session& session, std::ostream& err) {
  const session::ReadResult read = session.ReadSwitch(session::CheckFirst::kNo);
  const session::Outcome& outcome = read.outcome;
  if (outcome.ok()) return kExitOk;
  if (!read.taken) {
    if (read.completed) err << "The switch stopped answering while it was read. ";
    err << outcome.message << "\n";
  } else if (outcome.cause == session::Cause::kDoubt && read.only_checksum_doubt && line.accept_bad_checksum) {
    err << "warning: the switch's settings were taken as read because of --accept-bad-checksum, although "
        << outcome.message << ".\n";
    return kExitOk;
  } else if (outcome.cause == session::Cause::kDoubt) {
    err << "The switch's settings were not taken: " << outcome.message << ". "
        << (read.only_checksum_doubt
                ? "Run the port test (test). If the switch was set by another program, --accept-bad-checksum takes "
                  "the settings as read."
                : core::kNoiseAdvice)
        << "\n";
  } else {
    err << outcome.message << "\n";
    ListRows(err, read.unsure_rows);
    err << "Check the cable and run the port test (test).\n";
  }
  return ExitCodeOf(outcome.kind);
}

// The armed pulse's wait, to its own deadline, with progress on `err`; a
// stop request ends it early. Sleeps end at absolute times, so their
// wake-ups do not add up; the last one ends at the deadline itself.
void WaitForCommit(const session::SaveResult& armed, const session::Session& session, std::ostream& err) {
  err << "Committing the settings (" << session.commit_wait().count() / 1000.0 << " s) " << std::flush;
  Clock::time_point next_dot = armed.armed_at + std::chrono::milliseconds(500);
  Clock::time_point now = Clock::now();
  while (now < armed.deadline && !session.link().StopRequested()) {
    std::this_thread::sleep_until(std::min({armed.deadline, next_dot, now + std::chrono::milliseconds(20)}));
    now = Clock::now();
    if (now >= next_dot) {
      err << '.' << std::flush;
      next_dot += std::chrono::milliseconds(500);
    }
  }
}

int Backup(const CommandLine& line, session::Session& session, std::ostream& out, std::ostream& err) {
  if (const int code = ReadSwitch(line, session, err); code != kExitOk) return code;
  if (const session::Outcome saved = session.SaveFile(line.file); !saved.ok()) {
    err << "The configuration was read but not saved: " << saved.message << "\n";
    return ExitCodeOf(saved.kind);
  }
  out << "Backed up the switch on " << session.PortName() << " to " << line.file << ".\n";
  return kExitOk;
}

int Restore(const CommandLine& line, session::Session& session, std::ostream& out, std::ostream& err) {
  if (const session::Outcome loaded = session.LoadFile(line.file); !loaded.ok()) {
    err << "Nothing was written: " << loaded.message << "\n";
    return ExitCodeOf(loaded.kind);
  }
  CommandAnswers answers;
  session::SaveResult result = session.Save(answers, {"restore", session::CheckFirst::kNo});
  if (result.armed) {
    WaitForCommit(result, session, err);
    result = session.EndCommit();
    err << (result.whole ? " done\n" : " cut short\n");
  }
  const session::Outcome& outcome = result.outcome;
  switch (outcome.cause) {
    case session::Cause::kNone:
      out << "Restored " << line.file << " to the switch on " << session.PortName()
          << ": every register written, read back and committed.\n";
      break;
    case session::Cause::kNoPort:
    case session::Cause::kPortFault:
    case session::Cause::kNoAnswer:
      err << (result.rows_written == 0 ? std::string("Nothing was written.")
                                       : session::StoppedAfterText("restore", result.rows_written))
          << " " << outcome.message << "\n";
      break;
    case session::Cause::kNoisy:
      err << session::WrittenNotCommittedText(outcome.message) << " " << core::kNoiseAdvice << "\n";
      break;
    case session::Cause::kRowsDiffer:
      err << outcome.message << "; nothing was committed:\n";
      for (const core::RowMismatch& m : result.unconfirmed) err << "  " << core::MismatchDescription(m) << "\n";
      err << "Check the cable and run the port test (test), then restore again.\n";
      break;
    case session::Cause::kCommitNotTaken:
      err << session::ReadBackNotCommittedText(outcome.message)
          << " Restore again; if it fails the same way, run the port test (test).\n";
      break;
    case session::Cause::kCommitNotEnded:
      err << session::CommittedNotConfirmedText(outcome.message) << "\n";
      break;
    case session::Cause::kSilentAfterCommit:
      err << session::kSilentAfterCommitText << " " << outcome.message << "\n";
      break;
    default:
      err << outcome.message << "\n";
      break;
  }
  return ExitCodeOf(outcome.kind);
}

int Verify(const CommandLine& line, session::Session& session, std::ostream& out, std::ostream& err) {
  core::RegisterImage file_image;
  if (const session::Outcome read = session::ReadFile(line.file, file_image); !read.ok()) {
    err << read.message << "\n";
    return ExitCodeOf(read.kind);
  }
  if (const int code = ReadSwitch(line, session, err); code != kExitOk) return code;
  const std::vector<std::string> changes = core::DescribeChanges(file_image, session.image());
  if (changes.empty()) {
    out << "The switch on " << session.PortName() << " holds exactly " << line.file << ".\n";
    return kExitOk;
  }
  out << "The switch on " << session.PortName() << " differs from " << line.file << " in " << changes.size()
      << (changes.size() == 1 ? " setting" : " settings") << " (the file's, then the switch's):\n";
  for (const std::string& change : changes) out << "  " << change << "\n";
  return kExitDifferences;
}

int Show(const CommandLine& line, session::Session& session, std::ostream& out, std::ostream& err) {
  if (const int code = ReadSwitch(line, session, err); code != kExitOk) return code;
  out << "The switch on " << session.PortName() << ":\n";
  for (const std::string& text : core::DescribeSettings(session.image())) out << text << "\n";
  return kExitOk;
}

// Keeps the test's own verdicts; the results are printed once it has run.
class VerdictView final : public core::PortTestView {
 public:
  void ShowProgress(int) override {}
  void ShowReadTestDone(bool pass) override { read_pass = pass; }
  void ShowWriteTestStarted() override {}
  void ShowWriteTestDone(bool pass) override { write_pass = pass; }
  bool read_pass = false;
  bool write_pass = false;
};

int Test(session::Session& session, std::ostream& out, std::ostream& err) {
  core::SerialLink& link = session.link();
  core::PortTest test(link);
  VerdictView view;
  err << "Testing the parallel port on " << session.PortName() << " ...\n";
  test.Arm();
  test.Run(view);
  if (link.StopRequested()) {
    err << "interrupted during the port test; every register it had changed was written back.\n";
    return kExitInterrupted;
  }
  // A test during which the port failed an access passes nothing.
  const std::string fault = core::PortFault(link);
  const bool read_pass = fault.empty() && view.read_pass;
  const bool write_pass = fault.empty() && view.write_pass;
  out << "Read test:  " << (read_pass ? "Pass" : "Fail") << " (" << test.read_passes() << " of " << core::kReadTestReads
      << " reads of register 0xFFF gave 0xDA)\n";
  out << "Write test: " << (write_pass ? "Pass" : "Fail") << " (" << test.write_passes() << " of "
      << core::kWriteTestRegisters << " registers took both patterns)\n";
  if (!fault.empty()) out << fault << "\n";
  const std::string problems = core::RegisterProblemText(test.register_problems());
  if (!problems.empty()) out << problems << "\n";
  if (read_pass) {
    // Only reads: the settle time is measured, never changed.
    err << "Measuring the shortest settle time at which register 0xFFF reads reliably ...\n";
    out << core::SettleMeasurementText(core::MeasureSettleTime(link)) << "\n";
  }
  return read_pass && write_pass ? kExitOk : kExitDifferences;
}

}  // namespace

int ExitCodeOf(session::Kind kind) {
  switch (kind) {
    case session::Kind::kDone:
      return kExitOk;
    case session::Kind::kNoSwitch:
    case session::Kind::kUntrusted:
    case session::Kind::kRefused:
      return kExitNoSwitch;
    case session::Kind::kNotCommitted:
    case session::Kind::kUnconfirmed:
      return kExitUnconfirmed;
    case session::Kind::kInterrupted:
      return kExitInterrupted;
    case session::Kind::kFileRefused:
      return kExitFile;
  }
  return kExitNoSwitch;
}

int RunCommand(const CommandLine& line, session::Session& session, std::ostream& out, std::ostream& err) {
  const session::Outcome check = session.CheckLink();
  if (!check.ok()) {
    err << "Nothing was done: " << check.message << "\n";
    return ExitCodeOf(check.kind);
  }
  switch (line.command) {
    case Command::kBackup:
      return Backup(line, session, out, err);
    case Command::kRestore:
      return Restore(line, session, out, err);
    case Command::kVerify:
      return Verify(line, session, out, err);
    case Command::kShow:
      return Show(line, session, out, err);
    case Command::kTest:
      return Test(session, out, err);
    case Command::kWindow:
      break;
  }
  return kExitUsage;
}

int RunCommand(const CommandLine& line, core::SerialLink& link, std::ostream& out, std::ostream& err,
               const CommandOptions& options) {
  session::Session session(link, {options.commit_wait});
  return RunCommand(line, session, out, err);
}

}  // namespace app
