// The commands for scripts.
#include "app/cli.h"

#include <algorithm>
#include <iostream>
#include <istream>
#include <iterator>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "app/confirmed_change.h"
#include "app/exit_codes.h"
#include "app/stop_signals.h"
#include "core/config_file.h"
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

// Starts every line written through it with the program's name, so that a
// script reading a run's stderr among others' can tell whose each line is.
class LinePrefixBuffer final : public std::streambuf {
 public:
  LinePrefixBuffer(std::streambuf* target, std::string prefix) : target_(target), prefix_(std::move(prefix)) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (at_line_start_) {
      const auto size = static_cast<std::streamsize>(prefix_.size());
      if (target_->sputn(prefix_.data(), size) != size) return traits_type::eof();
      at_line_start_ = false;
    }
    const char ch = traits_type::to_char_type(c);
    if (traits_type::eq_int_type(target_->sputc(ch), traits_type::eof())) return traits_type::eof();
    at_line_start_ = ch == '\n';
    return c;
  }
  int sync() override { return target_->pubsync(); }

 private:
  std::streambuf* target_;
  std::string prefix_;
  bool at_line_start_ = true;
};

// How a message names the command's file.
std::string FileName(const std::string& file) { return file == "-" ? "standard input" : file; }

// The configuration in `line.file` into `image`; standard input ("-",
// /dev/stdin) is read from `in` to its end, which may be a pipe and is
// therefore taken as a stream, not as a regular file. kExitOk, else the
// exit code with the reason on `err` after `refused`.
int ReadCommandFile(const CommandLine& line, std::istream& in, core::RegisterImage& image, std::ostream& err,
                    const char* refused = "") {
  session::Outcome read;
  if (NamesStandardInput(line.file)) {
    // One byte past the limit tells a file that is too large.
    std::string text;
    std::istreambuf_iterator<char> it(in);
    const std::istreambuf_iterator<char> end;
    while (it != end && text.size() <= core::kMaxConfigFileBytes) text.push_back(*it++);
    if (in.bad()) {
      read = {session::Kind::kFileRefused, session::Cause::kFile,
              FileName(line.file) + ": cannot be read; give the configuration as a file instead"};
    } else if (text.size() > core::kMaxConfigFileBytes) {
      read = {session::Kind::kFileRefused, session::Cause::kFile,
              FileName(line.file) + ": more than " + std::to_string(core::kMaxConfigFileBytes) +
                  " bytes, which no configuration file is"};
    } else if (const std::optional<core::FileError> error = core::ParseConfiguration(text, FileName(line.file), image)) {
      read = {session::Kind::kFileRefused, session::Cause::kFile, error->Text()};
    }
  } else {
    read = session::ReadFile(line.file, image);
  }
  if (read.ok()) return kExitOk;
  err << refused << read.message << "\n";
  return ExitCodeOf(read.kind);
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
  // Standard output carries the file and nothing else, so that it can be
  // piped into a restore; the report goes to stderr.
  if (line.file == "-") {
    out << core::FormatConfiguration(session.image()) << std::flush;
    if (!out) {
      err << "The configuration was read but not saved: standard output could not be written.\n";
      return kExitFile;
    }
    err << "Backed up the switch on " << session.PortName() << " to standard output.\n";
    return kExitOk;
  }
  if (const session::Outcome saved = session.SaveFile(line.file); !saved.ok()) {
    err << "The configuration was read but not saved: " << saved.message << "\n";
    return ExitCodeOf(saved.kind);
  }
  out << "Backed up the switch on " << session.PortName() << " to " << line.file << ".\n";
  return kExitOk;
}

// The checked read before a restore, unless --force: kExitOk with `holds`
// set when the switch already holds `file_image`, and `trusted` when the
// read was (it ended with the link check). A read that cannot be trusted is
// said in one line and the restore writes everything, as with no read.
int ReadBeforeRestore(const CommandLine& line, session::Session& session, const core::RegisterImage& file_image,
                      bool& holds, bool& trusted, std::ostream& err) {
  holds = false;
  trusted = false;
  const session::ReadResult read = session.ReadSwitch(session::CheckFirst::kNo);
  if (read.outcome.kind == session::Kind::kInterrupted) {
    err << "Nothing was written: " << read.outcome.message << "\n";
    return kExitInterrupted;
  }
  if (!read.outcome.ok() && line.confirm_within) {
    err << "Nothing was written: --confirm-within keeps what the switch holds, and that could not be read: "
        << read.outcome.message << "\n";
    return ExitCodeOf(read.outcome.kind);
  }
  if (!read.outcome.ok()) {
    err << "The switch's settings could not be taken before the restore, so every setting of " << FileName(line.file)
        << " is written: " << read.outcome.message << "\n";
    return kExitOk;
  }
  trusted = true;
  const session::Plan plan = session.PlanFor(file_image);
  holds = plan.switch_known && plan.changes.empty();
  return kExitOk;
}

int Restore(const CommandLine& line, session::Session& session, std::istream& in, std::ostream& out,
            std::ostream& err) {
  core::RegisterImage file_image;
  if (const int code = ReadCommandFile(line, in, file_image, err, "Nothing was written: "); code != kExitOk)
    return code;
  if (const int code = RefuseWhilePending(line, err); code != kExitOk) return code;
  ConfirmedSave confirmed(line, PendingStore::ForUser());
  session::CheckFirst check = session::CheckFirst::kNo;
  if (!line.force || confirmed.active()) {
    bool holds = false;
    bool trusted = false;
    if (const int code = ReadBeforeRestore(line, session, file_image, holds, trusted, err); code != kExitOk)
      return code;
    if (holds && !line.force) {
      out << "The switch on " << session.PortName() << " already holds " << FileName(line.file)
          << "; nothing was written. --force writes and commits it anyway.\n";
      return kExitOk;
    }
    // A read that failed may have left the switch silent: the save checks
    // the link again before its first write.
    if (!trusted) check = session::CheckFirst::kYes;
  }
  if (const int code = confirmed.Begin(session, "restore of " + FileName(line.file), err); code != kExitOk) return code;
  session.LoadImage(file_image, line.file);
  CommandAnswers answers;
  session::SaveResult result = session.Save(answers, {"restore", check});
  if (result.armed) {
    WaitForCommit(result, session, err);
    result = session.EndCommit();
    err << (result.whole ? " done\n" : " cut short\n");
  }
  const session::Outcome& outcome = result.outcome;
  switch (outcome.cause) {
    case session::Cause::kNone:
      out << "Restored " << FileName(line.file) << " to the switch on " << session.PortName()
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
  confirmed.End(result, out, err);
  return ExitCodeOf(outcome.kind);
}

int Verify(const CommandLine& line, session::Session& session, std::istream& in, std::ostream& out,
           std::ostream& err) {
  core::RegisterImage file_image;
  if (const int code = ReadCommandFile(line, in, file_image, err); code != kExitOk) return code;
  if (const int code = ReadSwitch(line, session, err); code != kExitOk) return code;
  const std::string file = FileName(line.file);
  const std::vector<std::string> changes = core::DescribeChanges(file_image, session.image());
  if (changes.empty()) {
    out << "The switch on " << session.PortName() << " holds exactly " << file << ".\n";
    return kExitOk;
  }
  out << "The switch on " << session.PortName() << " differs from " << file << " in " << changes.size()
      << (changes.size() == 1 ? " setting" : " settings") << " (the file's, then the switch's):\n";
  for (const std::string& change : changes) out << "  " << change << "\n";
  return kExitDifferences;
}

// What restore would change, in the words of the window's review: the
// checked read, then the plan against it; nothing is written.
int Plan(const CommandLine& line, session::Session& session, std::istream& in, std::ostream& out,
         std::ostream& err) {
  core::RegisterImage file_image;
  if (const int code = ReadCommandFile(line, in, file_image, err); code != kExitOk) return code;
  if (const int code = ReadSwitch(line, session, err); code != kExitOk) return code;
  const session::Plan plan = session.PlanFor(file_image);
  const std::string file = FileName(line.file);
  if (plan.changes.empty()) {
    out << "Nothing changes: the switch on " << session.PortName() << " already holds " << file
        << ". restore would write nothing; restore --force writes and commits it again.\n";
    return kExitOk;
  }
  out << "Restoring " << file << ": " << plan.changes.size()
      << (plan.changes.size() == 1 ? " setting will change" : " settings will change") << " on the switch on "
      << session.PortName() << ", against what it holds now:\n";
  for (const std::string& change : plan.changes) out << "  " << change << "\n";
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

int RunCommand(const CommandLine& line, session::Session& session, std::istream& in, std::ostream& out,
               std::ostream& raw_err) {
  LinePrefixBuffer prefixed(raw_err.rdbuf(), std::string(kProgramName) + ": ");
  std::ostream err(&prefixed);
  if (const std::optional<int> code = RunPendingCommand(line, out, err)) return *code;
  const session::Outcome check = session.CheckLink();
  if (!check.ok()) {
    err << "Nothing was done: " << check.message << "\n";
    return ExitCodeOf(check.kind);
  }
  switch (line.command) {
    case Command::kBackup:
      return Backup(line, session, out, err);
    case Command::kRestore:
      return Restore(line, session, in, out, err);
    case Command::kVerify:
      return Verify(line, session, in, out, err);
    case Command::kPlan:
      return Plan(line, session, in, out, err);
    case Command::kShow:
      return Show(line, session, out, err);
    case Command::kTest:
      return Test(session, out, err);
    case Command::kCancel:
      return CancelPending(line, session, out, err);
    case Command::kWindow:
    case Command::kStatus:
    case Command::kConfirm:
      break;
  }
  return kExitUsage;
}

int RunCommand(const CommandLine& line, session::Session& session, std::ostream& out, std::ostream& err) {
  return RunCommand(line, session, std::cin, out, err);
}

int RunCommand(const CommandLine& line, core::SerialLink& link, std::ostream& out, std::ostream& err,
               const CommandOptions& options) {
  session::Session session(link, {options.commit_wait});
  return RunCommand(line, session, options.in != nullptr ? *options.in : std::cin, out, err);
}

}  // namespace app
