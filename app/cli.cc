// The commands for scripts.
#include "app/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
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
#include "app/json_report.h"
#include "app/stop_signals.h"
#include "core/config_file.h"
#include "core/port_probe.h"
#include "core/port_test.h"
#include "core/register_image.h"
#include "core/register_names.h"
#include "core/settings_words.h"
#include "core/settle_time.h"
#include "core/words_file.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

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

// Takes everything and keeps nothing: the stream of words nobody asked for.
class DiscardBuffer final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Where a command's words go. `out` has the results (nothing under --json,
// whose document stands for them), `err` the errors, `note` progress and
// notes (nothing under -q), `detail` what the session did (only under -v).
// The dots of the commit's progress only when stderr is a terminal, where
// someone watches them come; a pipe or a log gets the line whole.
struct Streams {
  std::ostream& out;
  std::ostream& err;
  std::ostream& note;
  std::ostream& detail;
  bool dots;
  JsonReport& report;
};

// The verdict of a run: said on `stream` as the prose has it, and kept as
// the document's message with its result and cause.
void Tell(std::ostream& stream, JsonReport& report, const session::Outcome& outcome, const std::string& text) {
  stream << text << "\n";
  report.SetOutcome(outcome, text);
}

// Milliseconds since `start`, for -v.
long MsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The link check's and the port's texts say what to do; the command line
// says how it is done here.
std::string HowOnTheCommandLine(session::Cause cause) {
  switch (cause) {
    case session::Cause::kNoPort:
    case session::Cause::kPortFault:
      return " The port is chosen with --port or --lpt.";
    case session::Cause::kNoAnswer:
      return " The port test is the command test.";
    default:
      return {};
  }
}

// How a message names the command's file.
std::string FileName(const std::string& file) { return file == "-" ? "standard input" : file; }

// A command's file as read, before its settings are taken: its text, the
// name the messages give it, and its format.
struct CommandFile {
  std::string text;
  std::string name;
  core::FileFormat format = core::FileFormat::kRegisters;
  // A settings file in words that keeps what the switch holds for what it
  // does not name: it can be taken only once the switch has been read.
  bool merges = false;
};

session::Fill FillOf(const CommandLine& line) { return line.replace ? session::Fill::kReplace : session::Fill::kMerge; }

// Reads `line.file` into `file` and checks it, so that a file with faults is
// refused before the switch is touched; standard input ("-", /dev/stdin) is
// read from `in` to its end, which may be a pipe and is therefore taken as
// a stream, not as a regular file. kExitOk, else the exit code with the
// reason on `err` after `refused`.
int ReadCommandFile(const CommandLine& line, std::istream& in, CommandFile& file, Streams& s,
                    const char* refused = "") {
  session::Outcome read;
  file.name = FileName(line.file);
  if (NamesStandardInput(line.file)) {
    // One byte past the limit tells a file that is too large.
    std::istreambuf_iterator<char> it(in);
    const std::istreambuf_iterator<char> end;
    while (it != end && file.text.size() <= core::kMaxConfigFileBytes) file.text.push_back(*it++);
    if (in.bad()) {
      read = {session::Kind::kFileRefused, session::Cause::kFile,
              file.name + ": cannot be read; give the settings as a file instead"};
    } else if (file.text.size() > core::kMaxConfigFileBytes) {
      read = {session::Kind::kFileRefused, session::Cause::kFile,
              file.name + ": more than " + std::to_string(core::kMaxConfigFileBytes) +
                  " bytes, which no configuration file is"};
    }
  } else if (const std::optional<core::FileError> error = core::ReadTextFile(line.file, file.text)) {
    read = {session::Kind::kFileRefused, session::Cause::kFile, error->Text()};
  }
  if (read.ok()) {
    core::RegisterImage checked;
    read = session::ParseFile(file.text, file.name, checked, {FillOf(line), nullptr}, &file.format);
    const bool words = file.format == core::FileFormat::kWords;
    s.report.Field("file_format") = words ? "words" : "configuration";
    if (words) s.report.Field("fill") = line.replace ? "replace" : "merge";
    if (read.cause == session::Cause::kSwitchNotRead) {
      file.merges = true;
      read = {};
    }
  }
  if (read.ok()) {
    s.detail << "Read " << file.name << ": "
             << (file.format == core::FileFormat::kWords
                     ? (file.merges ? "a settings file in words, to merge onto what the switch holds"
                                    : "a settings file in words, onto the factory values")
                     : "a complete configuration")
             << ".\n";
    return kExitOk;
  }
  Tell(s.err, s.report, read, refused + read.message);
  return ExitCodeOf(read.kind);
}

// The file's settings into `image`: a settings file in words that merges is
// taken onto what the switch was read to hold, which the caller read first.
int TakeCommandFile(const CommandLine& line, const session::Session& session, const CommandFile& file,
                    core::RegisterImage& image, Streams& s, const char* refused = "") {
  const session::Outcome taken = session::ParseFile(file.text, file.name, image, session.BaseFor(FillOf(line)));
  if (taken.ok()) return kExitOk;
  Tell(s.err, s.report, taken, refused + taken.message);
  return ExitCodeOf(taken.kind);
}

// The command that writes a file of this format, in a plan's words.
std::string WriterOf(const CommandFile& file) { return file.format == core::FileFormat::kWords ? "apply" : "restore"; }

// What -v tells of a read pass and the JSON's "read": whether it ran to its
// end, was taken, and the rows whose reads never agreed.
void ReportRead(const session::ReadResult& read, const session::Session& session, long ms, Streams& s,
                bool checksum_accepted = false) {
  s.report.Field("read") = {{"completed", read.completed},
                            {"taken", read.taken},
                            {"trusted", read.outcome.ok()},
                            {"checksum_accepted", checksum_accepted},
                            {"unsure_rows", RowsJson(read.unsure_rows)}};
  if (!read.started) return;
  s.detail << "Read pass on " << session.PortName() << ": "
           << (read.completed ? "every register read twice, and again until two reads agreed"
                              : "stopped before its end")
           << ", in " << ms << " ms";
  if (read.completed) {
    s.detail << "; " << read.unsure_rows.size() << " of " << core::kTransferredRows
             << " registers never read the same twice";
    if (read.only_checksum_doubt) s.detail << "; the settings do not add up to the stored checksum";
  }
  s.detail << ".\n";
}

// The checked read into the session's image; kExitOk when it can be used,
// else the exit code with the reason on `err`. RunCommand checked the link.
int ReadSwitch(const CommandLine& line, session::Session& session, Streams& s) {
  const Clock::time_point start = Clock::now();
  const session::ReadResult read = session.ReadSwitch(session::CheckFirst::kNo);
  const long ms = MsSince(start);
  const session::Outcome& outcome = read.outcome;
  const bool accepted =
      outcome.cause == session::Cause::kDoubt && read.taken && read.only_checksum_doubt && line.accept_bad_checksum;
  ReportRead(read, session, ms, s, accepted);
  if (outcome.ok()) return kExitOk;
  if (!read.taken) {
    Tell(s.err, s.report, outcome,
         (read.completed ? std::string("The switch stopped answering while it was read. ") : std::string()) +
             outcome.message + HowOnTheCommandLine(outcome.cause));
  } else if (accepted) {
    s.err << "warning: the switch's settings were taken as read because of --accept-bad-checksum, although "
          << outcome.message << ".\n";
    return kExitOk;
  } else if (outcome.cause == session::Cause::kDoubt) {
    Tell(s.err, s.report, outcome,
         "The switch's settings were not taken: " + outcome.message + ". " +
             (read.only_checksum_doubt
                  ? "Run the port test (test). If the switch was set by another program, --accept-bad-checksum "
                    "takes the settings as read."
                  : core::kNoiseAdvice));
  } else {
    Tell(s.err, s.report, outcome, outcome.message);
    ListRows(s.err, read.unsure_rows);
    s.err << "Check the cable and run the port test (test).\n";
  }
  return ExitCodeOf(outcome.kind);
}

// The armed pulse's wait, to its own deadline, with progress on `note`; a
// stop request ends it early. Sleeps end at absolute times, so their
// wake-ups do not add up; the last one ends at the deadline itself.
void WaitForCommit(const session::SaveResult& armed, const session::Session& session, Streams& s) {
  s.note << "Committing the settings (" << session.commit_wait().count() / 1000.0 << " s) " << std::flush;
  Clock::time_point next_dot = armed.armed_at + std::chrono::milliseconds(500);
  Clock::time_point now = Clock::now();
  while (now < armed.deadline && !session.link().StopRequested()) {
    std::this_thread::sleep_until(std::min({armed.deadline, next_dot, now + std::chrono::milliseconds(20)}));
    now = Clock::now();
    if (now >= next_dot) {
      if (s.dots) s.note << '.' << std::flush;
      next_dot += std::chrono::milliseconds(500);
    }
  }
}

int Backup(const CommandLine& line, session::Session& session, Streams& s) {
  if (const int code = ReadSwitch(line, session, s); code != kExitOk) return code;
  const core::FileFormat format = line.words ? core::FileFormat::kWords : core::FileFormat::kRegisters;
  s.report.Field("file_format") = line.words ? "words" : "configuration";
  // Standard output carries the file and nothing else, so that it can be
  // piped into a restore or an apply; the report goes to stderr.
  if (line.file == "-") {
    s.out << (line.words ? core::FormatWords(session.image()) : core::FormatConfiguration(session.image()))
          << std::flush;
    if (!s.out) {
      Tell(s.err, s.report, {session::Kind::kFileRefused, session::Cause::kFile, ""},
           "The configuration was read but not saved: standard output could not be written.");
      return kExitFile;
    }
    Tell(s.note, s.report, {}, "Backed up the switch on " + session.PortName() + " to standard output.");
    return kExitOk;
  }
  if (const session::Outcome saved = session.SaveFile(line.file, format); !saved.ok()) {
    Tell(s.err, s.report, saved, "The configuration was read but not saved: " + saved.message);
    return ExitCodeOf(saved.kind);
  }
  Tell(s.out, s.report, {}, "Backed up the switch on " + session.PortName() + " to " + line.file + ".");
  return kExitOk;
}

// The checked read before a restore, unless --force: kExitOk with `holds`
// set when the switch already holds `file_image`, and `trusted` when the
// read was (it ended with the link check). A read that cannot be trusted is
// said in one line and the restore writes everything, as with no read.
int ReadBeforeRestore(const CommandLine& line, session::Session& session, const core::RegisterImage& file_image,
                      bool& holds, bool& trusted, Streams& s) {
  holds = false;
  trusted = false;
  const Clock::time_point start = Clock::now();
  const session::ReadResult read = session.ReadSwitch(session::CheckFirst::kNo);
  ReportRead(read, session, MsSince(start), s);
  if (read.outcome.kind == session::Kind::kInterrupted) {
    Tell(s.err, s.report, read.outcome, "Nothing was written: " + read.outcome.message);
    return kExitInterrupted;
  }
  if (!read.outcome.ok() && line.confirm_within) {
    Tell(s.err, s.report, read.outcome,
         "Nothing was written: --confirm-within keeps what the switch holds, and that could not be read: " +
             read.outcome.message);
    return ExitCodeOf(read.outcome.kind);
  }
  if (!read.outcome.ok()) {
    s.note << "The switch's settings could not be taken before the restore, so every setting of "
           << FileName(line.file) << " is written: " << read.outcome.message << "\n";
    return kExitOk;
  }
  trusted = true;
  const session::Plan plan = session.PlanFor(file_image);
  holds = plan.switch_known && plan.changes.empty();
  // Right after a read the image is what the switch holds: the plan's own
  // lines, with their registers.
  if (plan.switch_known) {
    s.report.Field("changes") = ChangesJson(core::DescribeChangesWithRows(session.image(), file_image));
  }
  return kExitOk;
}

// What -v tells of the write and the commit, and the JSON's "save".
void ReportWrite(const session::SaveResult& result, long write_ms, Streams& s) {
  s.detail << "Write pass: " << result.rows_written << " of " << core::kTransferredRows
           << " registers written, then read back, in " << write_ms << " ms; " << result.unconfirmed.size()
           << " not confirmed" << (result.armed ? "; 0x01 in the commit register" : "") << ".\n";
}

void ReportSave(const session::SaveResult& result, const session::Session& session, Streams& s) {
  s.report.Field("save") = SaveJson(result, session.commit_wait());
  if (result.commit_sent) {
    s.detail << "Commit: 0x01 to register 0x" << std::hex << std::uppercase << core::CommitRegister << std::dec
             << ", 0x00 after " << result.lasted.count() << " ms of " << session.commit_wait().count() << " ms"
             << (result.whole ? "" : " (cut short)") << ".\n";
  }
}

// The loaded file's save to its end: the session's save, the commit's wait,
// and what the switch got. `act` is the command ("restore", "apply"),
// `done` the line of a save that completed.
int SaveLoaded(session::Session& session, const std::string& act, session::CheckFirst check,
               const std::string& done, ConfirmedSave& confirmed, Streams& s) {
  session::UnattendedAnswers answers;
  const Clock::time_point start = Clock::now();
  session::SaveResult result = session.Save(answers, {act, check});
  ReportWrite(result, MsSince(start), s);
  if (result.armed) {
    WaitForCommit(result, session, s);
    result = session.EndCommit();
    // The line already ends in a space; the dots, when there are any, do not.
    s.note << (s.dots ? " " : "") << (result.whole ? "done\n" : "cut short\n");
  }
  ReportSave(result, session, s);
  std::string again = act;
  again[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(again[0])));
  const session::Outcome& outcome = result.outcome;
  switch (outcome.cause) {
    case session::Cause::kNone:
      Tell(s.out, s.report, outcome, done);
      break;
    case session::Cause::kNoPort:
    case session::Cause::kPortFault:
    case session::Cause::kNoAnswer:
      Tell(s.err, s.report, outcome,
           (result.rows_written == 0 ? std::string("Nothing was written.")
                                     : session::StoppedAfterText(act, result.rows_written)) +
               " " + outcome.message + HowOnTheCommandLine(outcome.cause));
      break;
    case session::Cause::kNoisy:
      Tell(s.err, s.report, outcome,
           session::WrittenNotCommittedText(outcome.message) + " " + core::kNoiseAdvice);
      break;
    case session::Cause::kRowsDiffer:
      Tell(s.err, s.report, outcome, outcome.message + "; nothing was committed:");
      for (const core::RowMismatch& m : result.unconfirmed) s.err << "  " << core::MismatchDescription(m) << "\n";
      s.err << "Check the cable and run the port test (test), then " << act << " again.\n";
      break;
    case session::Cause::kCommitNotTaken:
      Tell(s.err, s.report, outcome,
           session::ReadBackNotCommittedText(outcome.message) + " " + again +
               " again; if it fails the same way, run the port test (test).");
      break;
    case session::Cause::kCommitNotEnded:
      Tell(s.err, s.report, outcome, session::CommittedNotConfirmedText(outcome.message));
      break;
    case session::Cause::kSilentAfterCommit:
      Tell(s.err, s.report, outcome, std::string(session::kSilentAfterCommitText) + " " + outcome.message);
      break;
    default:
      Tell(s.err, s.report, outcome, outcome.message);
      break;
  }
  confirmed.End(result, s.out, s.err, &s.report);
  return ExitCodeOf(outcome.kind);
}

// "The switch on LPT1 (0x378) already holds FILE; nothing was written."
int AlreadyHeld(const session::Session& session, const CommandFile& file, Streams& s) {
  s.report.Field("save") = SaveJson({}, session.commit_wait());
  Tell(s.out, s.report, {},
       "The switch on " + session.PortName() + " already holds " + file.name +
           "; nothing was written. --force writes and commits it anyway.");
  return kExitOk;
}

int Restore(const CommandLine& line, session::Session& session, std::istream& in, Streams& s) {
  CommandFile file;
  if (const int code = ReadCommandFile(line, in, file, s, "Nothing was written: "); code != kExitOk) return code;
  if (const int code = RefuseWhilePending(line, s.err, &s.report); code != kExitOk) return code;
  // A change that undoes itself keeps what the switch holds first: it
  // reads the switch also under --force.
  ConfirmedSave confirmed(line, PendingStore::ForUser());
  core::RegisterImage file_image;
  session::CheckFirst check = session::CheckFirst::kNo;
  if (file.merges) {
    // A file that names only some settings is nothing without what the
    // switch holds, --force or not: the read must be one to build on.
    if (const int code = ReadSwitch(line, session, s); code != kExitOk) return code;
    if (const int code = TakeCommandFile(line, session, file, file_image, s, "Nothing was written: ");
        code != kExitOk)
      return code;
    s.report.Field("changes") = ChangesJson(core::DescribeChangesWithRows(session.image(), file_image));
    if (!line.force && session.PlanFor(file_image).changes.empty()) return AlreadyHeld(session, file, s);
  } else {
    if (const int code = TakeCommandFile(line, session, file, file_image, s, "Nothing was written: ");
        code != kExitOk)
      return code;
    if (!line.force || confirmed.active()) {
      bool holds = false;
      bool trusted = false;
      if (const int code = ReadBeforeRestore(line, session, file_image, holds, trusted, s); code != kExitOk)
        return code;
      if (holds && !line.force) return AlreadyHeld(session, file, s);
      // A read that failed may have left the switch silent: the save checks
      // the link again before its first write.
      if (!trusted) check = session::CheckFirst::kYes;
    }
  }
  if (const int code = confirmed.Begin(session, "restore of " + file.name, s.err, &s.report); code != kExitOk)
    return code;
  session.LoadImage(file_image, line.file, file.merges ? session::Fill::kMerge : session::Fill::kReplace);
  return SaveLoaded(session, "restore", check,
                    "Restored " + file.name + " to the switch on " + session.PortName() +
                        ": every register written, read back and committed.",
                    confirmed, s);
}

// The plan against what the switch holds, then the checked save: what the
// file changes is listed before anything is written, and a switch that
// holds it already is left alone unless --force. Unlike restore, apply
// never writes without a read it can trust: the list would be a guess.
int Apply(const CommandLine& line, session::Session& session, std::istream& in, Streams& s) {
  CommandFile file;
  if (const int code = ReadCommandFile(line, in, file, s, "Nothing was written: "); code != kExitOk) return code;
  if (const int code = RefuseWhilePending(line, s.err, &s.report); code != kExitOk) return code;
  ConfirmedSave confirmed(line, PendingStore::ForUser());
  if (const int code = ReadSwitch(line, session, s); code != kExitOk) return code;
  core::RegisterImage file_image;
  if (const int code = TakeCommandFile(line, session, file, file_image, s, "Nothing was written: ");
      code != kExitOk)
    return code;
  const session::Plan plan = session.PlanFor(file_image);
  // Right after the read the image is what the switch holds: the plan's
  // own lines, with their registers.
  s.report.Field("changes") = ChangesJson(core::DescribeChangesWithRows(session.image(), file_image));
  if (plan.changes.empty()) {
    if (!line.force) return AlreadyHeld(session, file, s);
    s.out << "Nothing changes: the switch on " << session.PortName() << " already holds " << file.name
          << "; --force writes and commits it again.\n";
  } else {
    s.out << "Applying " << file.name << ": " << plan.changes.size()
          << (plan.changes.size() == 1 ? " setting will change" : " settings will change") << " on the switch on "
          << session.PortName() << ", against what it holds now:\n";
    for (const std::string& change : plan.changes) s.out << "  " << change << "\n";
  }
  s.out << std::flush;
  if (const int code = confirmed.Begin(session, "apply of " + file.name, s.err, &s.report); code != kExitOk)
    return code;
  session.LoadImage(file_image, line.file, file.merges ? session::Fill::kMerge : session::Fill::kReplace);
  return SaveLoaded(session, "apply", session::CheckFirst::kNo,
                    "Applied " + file.name + " to the switch on " + session.PortName() +
                        ": every register written, read back and committed.",
                    confirmed, s);
}

int Verify(const CommandLine& line, session::Session& session, std::istream& in, Streams& s) {
  CommandFile file;
  if (const int code = ReadCommandFile(line, in, file, s); code != kExitOk) return code;
  if (const int code = ReadSwitch(line, session, s); code != kExitOk) return code;
  core::RegisterImage file_image;
  if (const int code = TakeCommandFile(line, session, file, file_image, s); code != kExitOk) return code;
  const std::vector<core::Change> changes = core::DescribeChangesWithRows(file_image, session.image());
  s.report.Field("changes") = ChangesJson(changes);
  if (changes.empty()) {
    Tell(s.out, s.report, {}, "The switch on " + session.PortName() + " holds exactly " + file.name + ".");
    return kExitOk;
  }
  const std::string head = "The switch on " + session.PortName() + " differs from " + file.name + " in " +
                           std::to_string(changes.size()) + (changes.size() == 1 ? " setting" : " settings") +
                           " (the file's, then the switch's)";
  s.out << head << ":\n";
  s.report.SetResult(kResultDifferences, nullptr, head);
  for (const core::Change& change : changes) s.out << "  " << change.text << "\n";
  return kExitDifferences;
}

// What apply or restore would change, in the words of the window's review:
// the checked read, then the plan against it; nothing is written.
int Plan(const CommandLine& line, session::Session& session, std::istream& in, Streams& s) {
  CommandFile file;
  if (const int code = ReadCommandFile(line, in, file, s); code != kExitOk) return code;
  if (const int code = ReadSwitch(line, session, s); code != kExitOk) return code;
  core::RegisterImage file_image;
  if (const int code = TakeCommandFile(line, session, file, file_image, s); code != kExitOk) return code;
  const session::Plan plan = session.PlanFor(file_image);
  // Right after the read the image is what the switch holds: the plan's
  // own lines, with their registers.
  s.report.Field("changes") = ChangesJson(core::DescribeChangesWithRows(session.image(), file_image));
  const std::string writer = WriterOf(file);
  if (plan.changes.empty()) {
    Tell(s.out, s.report, {},
         "Nothing changes: the switch on " + session.PortName() + " already holds " + file.name + ". " + writer +
             " would write nothing; " + writer + " --force writes and commits it again.");
    return kExitOk;
  }
  const std::string head = (writer == "apply" ? "Applying " : "Restoring ") + file.name + ": " +
                           std::to_string(plan.changes.size()) +
                           (plan.changes.size() == 1 ? " setting will change" : " settings will change") +
                           " on the switch on " + session.PortName() + ", against what it holds now";
  s.out << head << ":\n";
  s.report.SetResult(kResultDifferences, nullptr, head);
  for (const std::string& change : plan.changes) s.out << "  " << change << "\n";
  return kExitDifferences;
}

int Show(const CommandLine& line, session::Session& session, Streams& s) {
  if (const int code = ReadSwitch(line, session, s); code != kExitOk) return code;
  const std::string head = "The switch on " + session.PortName();
  s.report.SetResult(ResultWord(session::Kind::kDone), nullptr, head);
  s.report.Field("settings") = SettingsJson(session.image());
  // A complete settings file and nothing else, so that it can be kept and
  // applied back as it is.
  if (line.words) {
    const std::string words = core::FormatWords(session.image());
    s.report.Field("words") = words;
    s.out << words;
    return kExitOk;
  }
  s.out << head << ":\n";
  for (const std::string& text : core::DescribeSettings(session.image())) s.out << text << "\n";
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

int Test(session::Session& session, Streams& s) {
  core::SerialLink& link = session.link();
  core::PortTest test(link);
  VerdictView view;
  s.note << "Testing the parallel port on " << session.PortName() << " ...\n";
  const Clock::time_point start = Clock::now();
  test.Arm();
  test.Run(view);
  s.detail << "Port test: " << test.read_passes() << " of " << core::kReadTestReads << " reads and "
           << test.write_passes() << " of " << core::kWriteTestRegisters << " registers passed, in " << MsSince(start)
           << " ms.\n";
  if (link.StopRequested()) {
    Tell(s.err, s.report, {session::Kind::kInterrupted, session::Cause::kStopRequest, ""},
         "interrupted during the port test; every register it had changed was written back.");
    return kExitInterrupted;
  }
  // A test during which the port failed an access passes nothing.
  const std::string fault = core::PortFault(link);
  const bool read_pass = fault.empty() && view.read_pass;
  const bool write_pass = fault.empty() && view.write_pass;
  std::vector<std::string> lines;
  lines.push_back(std::string("Read test:  ") + (read_pass ? "Pass" : "Fail") + " (" +
                  std::to_string(test.read_passes()) + " of " + std::to_string(core::kReadTestReads) +
                  " reads of register 0xFFF gave 0xDA)");
  lines.push_back(std::string("Write test: ") + (write_pass ? "Pass" : "Fail") + " (" +
                  std::to_string(test.write_passes()) + " of " + std::to_string(core::kWriteTestRegisters) +
                  " registers took both patterns)");
  if (!fault.empty()) lines.push_back(fault);
  const std::string problems = core::RegisterProblemText(test.register_problems());
  if (!problems.empty()) lines.push_back(problems);
  using Json = nlohmann::ordered_json;
  Json figures = {{"read_pass", read_pass},
                  {"read_passes", test.read_passes()},
                  {"read_reads", core::kReadTestReads},
                  {"write_pass", write_pass},
                  {"write_passes", test.write_passes()},
                  {"write_registers", core::kWriteTestRegisters},
                  {"fault", fault.empty() ? Json(nullptr) : Json(fault)},
                  {"register_problems", RegisterProblemsJson(test.register_problems())},
                  {"settle", nullptr}};
  for (const std::string& text : lines) s.out << text << "\n";
  if (read_pass) {
    // Only reads: the settle time is measured, never changed.
    s.note << "Measuring the shortest settle time at which register 0xFFF reads reliably ...\n";
    const core::SettleMeasurement measurement = core::MeasureSettleTime(link);
    for (const core::SettleTrial& t : measurement.trials) {
      s.detail << "Settle time " << t.settle.count() << " us: " << t.good << " of " << t.reads
               << " reads of register 0xFFF gave 0xDA.\n";
    }
    const std::string text = core::SettleMeasurementText(measurement);
    s.out << text << "\n";
    lines.push_back(text);
    figures["settle"] = SettleJson(measurement);
  }
  s.report.Field("port_test") = std::move(figures);
  std::string message;
  for (const std::string& text : lines) message += (message.empty() ? "" : "\n") + text;
  const bool pass = read_pass && write_pass;
  s.report.SetResult(pass ? ResultWord(session::Kind::kDone) : kResultDifferences,
                     fault.empty() ? nullptr : CauseWord(session::Cause::kPortFault), message);
  return pass ? kExitOk : kExitDifferences;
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

namespace {

int RunOn(const CommandLine& line, session::Session& session, std::istream& in, Streams& s) {
  if (const std::optional<int> code = RunPendingCommand(line, s.out, s.err, &s.report)) return *code;
  s.report.SetPort(PortJson(session.link(), line.emulate));
  if (line.command == Command::kBackup || line.command == Command::kApply || line.command == Command::kRestore ||
      line.command == Command::kVerify || line.command == Command::kPlan)
    s.report.Field("file") = line.file;
  const Clock::time_point start = Clock::now();
  const session::Outcome check = session.CheckLink();
  s.detail << "Link check on " << session.PortName() << ": "
           << (check.ok() ? "the switch answers (register 0xFFF reads 0xDA)" : "failed") << ", in " << MsSince(start)
           << " ms; settle time "
           << std::chrono::duration_cast<std::chrono::microseconds>(session.link().LineSettleTime()).count()
           << " us.\n";
  if (!check.ok()) {
    Tell(s.err, s.report, check, "Nothing was done: " + check.message + HowOnTheCommandLine(check.cause));
    return ExitCodeOf(check.kind);
  }
  switch (line.command) {
    case Command::kBackup:
      return Backup(line, session, s);
    case Command::kApply:
      return Apply(line, session, in, s);
    case Command::kRestore:
      return Restore(line, session, in, s);
    case Command::kVerify:
      return Verify(line, session, in, s);
    case Command::kPlan:
      return Plan(line, session, in, s);
    case Command::kShow:
      return Show(line, session, s);
    case Command::kTest:
      return Test(session, s);
    case Command::kCancel:
      return CancelPending(line, session, s.out, s.err, &s.report);
    case Command::kWindow:
    case Command::kStatus:
    case Command::kConfirm:
      break;
  }
  return kExitUsage;
}

}  // namespace

int RunCommand(const CommandLine& line, session::Session& session, std::istream& in, std::ostream& out,
               std::ostream& raw_err) {
  LinePrefixBuffer prefixed(raw_err.rdbuf(), std::string(kProgramName) + ": ");
  std::ostream err(&prefixed);
  DiscardBuffer discard;
  std::ostream nowhere(&discard);
  JsonReport report(line.command);
  Streams s{line.json ? nowhere : out,
            err,
            line.verbosity == Verbosity::kQuiet ? nowhere : err,
            line.verbosity == Verbosity::kVerbose ? err : nowhere,
            // Dots only for the process's own stderr, and only on a terminal.
            raw_err.rdbuf() == std::cerr.rdbuf() && isatty(STDERR_FILENO) == 1,
            report};
  const int code = RunOn(line, session, in, s);
  if (line.json) out << report.Document(code).dump(2) << "\n" << std::flush;
  return code;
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
