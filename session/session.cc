// The session's policy for reading and saving one switch.
#include "session/session.h"

#include <utility>

#include "core/config_file.h"
#include "core/settings_words.h"

namespace session {
namespace {

using Clock = std::chrono::steady_clock;

// PassStopped may use this text for a save too, since the reads of ReadyToSave end before Write
// sends its first row; Write reports its own interruptions in other words.
constexpr const char* kReadInterrupted = "interrupted while the switch was read; nothing was written to it.";

// With no default label, the compiler can warn when a new LinkStatus has no case. The return after
// the switch covers a value outside the enumerators and treats it as a silent link.
Cause CauseOf(core::LinkStatus status) {
  switch (status) {
    case core::LinkStatus::kOk:
      return Cause::kNone;
    case core::LinkStatus::kNoPort:
      return Cause::kNoPort;
    case core::LinkStatus::kPortFault:
      return Cause::kPortFault;
    case core::LinkStatus::kNoAnswer:
      return Cause::kNoAnswer;
  }
  return Cause::kNoAnswer;
}

// A check that failed while a stop was requested ended the step as much as
// the link did: nothing was written either way, and the stop is what the
// user asked for.
Outcome FromCheck(const core::LinkCheck& check, const core::SerialLink& link) {
  if (check.ok()) return {};
  return {link.StopRequested() ? Kind::kInterrupted : Kind::kNoSwitch, CauseOf(check.status), check.message};
}

Outcome Stopped(std::string report) { return {Kind::kInterrupted, Cause::kStopRequest, std::move(report)}; }

Outcome Declined() { return {Kind::kRefused, Cause::kDeclined, "Nothing was written."}; }

// The checksum row is dropped because it is no setting. As unsure_ is filled from this list,
// ReadRowsAgain never rereads that row, but compares its stored value with the computed sum
// instead.
std::vector<int> UnsureRowsOf(const core::ReadOutcome& read) {
  std::vector<int> rows = read.UnsureRows();
  std::erase(rows, core::ChecksumRow);
  return rows;
}

std::string Count(std::size_t n, const char* what) { return std::to_string(n) + " " + what; }

}  // namespace

// Both images start without values from a switch. as_read_ may serve as the baseline for
// comparisons only once TakeRead or EndCommit has set switch_known_.
Session::Session(core::SerialLink& link, SessionOptions options)
    : link_(link), options_(options), image_(core::ImageWithAddresses()), as_read_(core::ImageWithAddresses()) {}

std::string Session::PortName() const { return core::PortDescription(link_); }

// Faults are cleared first because the port keeps an old one until then, and the check would
// report it as the present state. PassStopped relies on the opposite and must not clear.
Outcome Session::CheckLink() {
  link_.port().ClearFaults();
  return FromCheck(core::CheckLink(link_), link_);
}

// Call it only for a pass that did not complete: any stop other than kInterrupted is reported as a
// port fault.
Outcome Session::PassStopped(core::PassStop stop, const std::string& fault) {
  if (stop == core::PassStop::kInterrupted) return Stopped(kReadInterrupted);
  // The port-fault text is the link check's: a port keeps its fault until
  // the record is cleared, and the check then names the port and the fault
  // without a transfer.
  const core::LinkCheck check = core::CheckLink(link_);
  // The pass's own fault text is the fallback for when the check no longer reports a port fault,
  // so the cause and its message still belong together.
  return {Kind::kNoSwitch, Cause::kPortFault, check.status == core::LinkStatus::kPortFault ? check.message : fault};
}

// Expects image_ to hold the values just read and result.outcome to be the success value, which
// stays unless a doubt replaces it. Image, baseline and doubts change together here, so that later
// comparisons refer to one and the same read.
ReadResult Session::TakeRead(const core::ReadOutcome& read, ReadResult result) {
  origin_ = Origin::kSwitch;
  as_read_ = image_;
  switch_known_ = true;
  loaded_file_.clear();
  // Set even when the outcome becomes kUntrusted: the values are shown and can be edited, while
  // doubt_ and unsure_ make ReadyToSave ask for another read before they are written back.
  result.taken = true;
  result.unsure_rows = UnsureRowsOf(read);
  result.only_checksum_doubt = read.OnlyChecksumDoubt();
  unsure_.reset();
  for (int row : result.unsure_rows) unsure_.set(row);
  doubt_ = read.DoubtText();
  if (!doubt_.empty()) {
    // Doubt about the read as a whole outranks single unsure rows in the outcome;
    // result.unsure_rows still lists those rows.
    result.outcome = {Kind::kUntrusted, Cause::kDoubt, doubt_};
  } else if (!result.unsure_rows.empty()) {
    result.outcome = {
        Kind::kUntrusted, Cause::kUnsureRows,
        Count(result.unsure_rows.size(), "settings could not be read reliably: their reads did not agree.")};
  }
  return result;
}

// Reads straight into image_, unlike ReadSwitch, which protects the image already there. An
// interrupted read returns before origin_ is touched; a failed one marks the session as having no
// switch.
ReadResult Session::ReadAtStart(std::uint16_t port) {
  ReadResult result;
  result.started = true;
  const core::ReadOutcome read = core::LoadConfiguration(link_, image_, port);
  if (read.stop == core::PassStop::kInterrupted) {
    result.outcome = Stopped(kReadInterrupted);
    return result;
  }
  result.completed = read.complete();
  // A complete pass does not yet prove that a switch answered, hence the check afterwards. After
  // an incomplete pass the empty LinkCheck is just a placeholder, as PassStopped does its own
  // check.
  const core::LinkCheck check = read.complete() ? core::CheckLink(link_) : core::LinkCheck{};
  if (!read.complete() || !check.ok()) {
    // This origin makes ReadyToSave refuse to write the image and offer a read instead.
    origin_ = Origin::kNoSwitch;
    unsure_.reset();
    result.outcome = read.complete() ? FromCheck(check, link_) : PassStopped(read.stop, read.fault);
    return result;
  }
  return TakeRead(read, result);
}

// The pass fills a separate image, and image_ takes it over only after the pass and the closing
// link check have both succeeded. Any earlier return leaves the user's edits, the baseline and the
// doubts as they were.
ReadResult Session::ReadSwitch(CheckFirst check) {
  ReadResult result;
  if (check == CheckFirst::kYes) {
    result.outcome = CheckLink();
    if (!result.outcome.ok()) return result;
  }
  result.started = true;
  core::RegisterImage fresh = core::ImageWithAddresses();
  const core::ReadOutcome read = core::ReadAllRegisters(link_, fresh);
  if (!read.complete()) {
    result.outcome = PassStopped(read.stop, read.fault);
    return result;
  }
  result.completed = true;
  result.outcome = FromCheck(core::CheckLink(link_), link_);
  if (!result.outcome.ok()) return result;
  image_ = fresh;
  return TakeRead(read, result);
}

// An empty change list has two meanings, told apart by switch_known: nothing differs, or there is
// no read to compare with.
Plan Session::PlanFor(const core::RegisterImage& to_write) const {
  Plan plan;
  plan.switch_known = switch_known_;
  if (switch_known_) plan.changes = core::DescribeChanges(as_read_, to_write);
  return plan;
}

// Without a baseline there is nothing to compare, so just an image loaded from a file counts as
// unsaved. With one, values decide: a setting changed from 3 to 5 and back to 3 is no change.
bool Session::HasUnsavedChanges() const {
  if (!switch_known_) return origin_ == Origin::kFile;
  for (int row = 0; row <= core::kLastRegisterRow; ++row) {
    if (image_[row].value != as_read_[row].value) return true;
  }
  return false;
}

// The format is reported even when the parse then fails. base matters only to a file in words; a
// register file is parsed into image without it. A refused words file leaves image untouched.
Outcome ParseFile(std::string_view text, const std::string& name, core::RegisterImage& image, WordsBase base,
                  core::FileFormat* format) {
  const core::FileFormat found = core::FileFormatOf(text);
  if (format != nullptr) *format = found;
  if (found == core::FileFormat::kRegisters) {
    if (const std::optional<core::FileError> error = core::ParseConfiguration(text, name, image)) {
      std::string message = error->Text();
      // A first line that is neither format's: the file may be meant as
      // either, so both first lines are named.
      if (error->reason.rfind("bad header '", 0) == 0) {
        message += "; a settings file in words begins with format = \"" + std::string(core::kSettingsFormatWord) +
                   " " + std::to_string(core::kSettingsFormatVersion) + "\"";
      }
      return {Kind::kFileRefused, Cause::kFile, message};
    }
    return {};
  }
  core::WordsFile words;
  if (const std::optional<core::WordsError> error = core::ParseWords(text, name, words)) {
    return {Kind::kFileRefused, Cause::kFile, error->Text()};
  }
  // Checked after the parse, so that a file with faults is told its faults
  // first, whatever the switch.
  if (base.fill == Fill::kMerge && base.switch_image == nullptr) {
    return {Kind::kFileRefused, Cause::kSwitchNotRead,
            name + ": read the switch first: a settings file in words names only some settings, and the others "
                   "keep what the switch holds, which has not been read"};
  }
  // The settings named in the file are laid over a full image: the switch's values for a merge,
  // the factory defaults otherwise. A file naming 2 settings thus still yields a complete image.
  image = core::ApplyWords(words, base.fill == Fill::kMerge ? *base.switch_image : core::FactoryDefaultImage());
  return {};
}

Outcome ReadFile(const std::string& path, core::RegisterImage& image, WordsBase base, core::FileFormat* format) {
  std::string text;
  if (const std::optional<core::FileError> error = core::ReadTextFile(path, text)) {
    return {Kind::kFileRefused, Cause::kFile, error->Text()};
  }
  return ParseFile(text, path, image, base, format);
}

// The base is the switch's last read, not image_, so edits not yet saved do not slip into a merged
// file. A null pointer makes ParseFile refuse the merge. The pointer refers to the live as_read_
// and is meant for immediate use.
WordsBase Session::BaseFor(Fill fill) const { return {fill, switch_known_ ? &as_read_ : nullptr}; }

Outcome Session::LoadFile(const std::string& path, Fill fill) {
  // Parsed into a local image, so that a refused file leaves the session unchanged.
  core::RegisterImage loaded;
  core::FileFormat format = core::FileFormat::kRegisters;
  Outcome outcome = ReadFile(path, loaded, BaseFor(fill), &format);
  if (!outcome.ok()) return outcome;
  // A register file does not build on the switch's values, so it counts as a replacement even when
  // a merge was asked for, and LoadImage then clears the doubts of the earlier read.
  LoadImage(loaded, path, fill == Fill::kMerge && format == core::FileFormat::kWords ? Fill::kMerge : Fill::kReplace);
  return outcome;
}

void Session::LoadImage(const core::RegisterImage& image, const std::string& name, Fill fill) {
  image_ = image;
  origin_ = Origin::kFile;
  loaded_file_ = name;
  // After a merge, the settings the file did not name still come from the switch's read, so its
  // doubts must stay and be settled before a save. as_read_ is kept in both cases, as loading a
  // file changes nothing on the switch.
  if (fill == Fill::kMerge) return;
  // Every value now comes from the file, none from an unreliable read.
  unsure_.reset();
  doubt_.clear();
}

Outcome Session::SaveFile(const std::string& path, core::FileFormat format) const {
  const std::optional<core::FileError> error =
      format == core::FileFormat::kWords
          ? core::WriteTextFile(path, core::FormatWords(image_), core::SystemFileWriteCalls())
          : core::WriteConfigurationFile(path, image_);
  if (error) return {Kind::kFileRefused, Cause::kFile, error->Text()};
  return {};
}

// Refused and declined saves are stored too. EndCommit works from last_save_, so an exit that
// bypassed this method would leave it acting on the result of an earlier save.
SaveResult Session::Finish(SaveResult result) {
  last_save_ = result;
  return result;
}

// The plan is made after ReadyToSave, because a repeated read there can change both image_ and
// as_read_; a plan made earlier could show the user the wrong changes.
SaveResult Session::Save(Questions& questions, const SaveRequest& request) {
  SaveResult result;
  if (!ReadyToSave(questions, result)) return Finish(std::move(result));
  if (!questions.ConfirmPlan(PlanFor(image_))) {
    result.outcome = Declined();
    return Finish(std::move(result));
  }
  return Finish(Write(questions, request, std::move(result)));
}

// ReadyToSave is not needed here: the defaults replace what was read, so doubts about the read do
// not matter. The plan is made from a copy, which leaves image_ untouched if the user declines.
SaveResult Session::SaveFactoryDefaults(Questions& questions, const SaveRequest& request) {
  core::RegisterImage defaults = image_;
  defaults.LoadFactoryDefaults();
  if (!questions.ConfirmPlan(PlanFor(defaults))) {
    SaveResult declined;
    declined.outcome = Declined();
    return Finish(std::move(declined));
  }
  // Kept so that a save that wrote nothing gives the user's own settings
  // back; once the defaults went out, the image is what the switch was sent.
  const core::RegisterImage edits = image_;
  const Origin origin_before = origin_;
  image_.LoadFactoryDefaults();
  SaveResult result = Write(questions, request, {});
  // With 0 rows written, as after a failed link check, the edits return. With even 1 row written,
  // the defaults stay in image_, since the switch may already hold part of them.
  if (result.rows_written == 0) {
    image_ = edits;
    origin_ = origin_before;
  }
  return Finish(std::move(result));
}

// Returns true when image_ may be written; on false, result.outcome holds the reason. Doubt about
// the whole read is settled before single rows, because a whole new read also rebuilds unsure_.
bool Session::ReadyToSave(Questions& questions, SaveResult& result) {
  if (origin_ == Origin::kNoSwitch) {
    if (questions.ReadSwitchInstead()) {
      result.read_first = ReadFirst::kInstead;
      result.read = ReadSwitch(CheckFirst::kYes);
    }
    // Refused even when the read just offered succeeded: the user has not seen those values yet
    // and must start the save again. How the read went is in result.read.
    result.outcome = {Kind::kRefused, Cause::kNotFromSwitch,
                      "Nothing was written: the settings did not come from a switch."};
    return false;
  }
  // A read whose values as a whole cannot be trusted is never written
  // back: read again, and what the user did not change takes the new read.
  if (!doubt_.empty()) {
    if (!questions.ReadAgain(doubt_)) {
      result.outcome = Declined();
      return false;
    }
    if (!ReadWholeAgain(result)) return false;
  }
  // If rows are still unsure after a whole new read, this step replaces result.read and
  // read_first, so the result then describes the row reread alone.
  return ReadRowsAgain(questions, result);
}

// Merges a new read into the user's edits. Until the read is complete and free of doubt, image_,
// as_read_ and doubt_ keep their values, so the next save asks again.
bool Session::ReadWholeAgain(SaveResult& result) {
  result.read_first = ReadFirst::kWholeAgain;
  ReadResult& again = result.read.emplace();
  again.started = true;
  core::RegisterImage fresh = core::ImageWithAddresses();
  link_.port().ClearFaults();
  const core::ReadOutcome read = core::ReadAllRegisters(link_, fresh);
  if (!read.complete()) {
    result.outcome = again.outcome = PassStopped(read.stop, read.fault);
    return false;
  }
  again.completed = true;
  if (const std::string doubt = read.DoubtText(); !doubt.empty()) {
    again.only_checksum_doubt = read.OnlyChecksumDoubt();
    result.outcome = again.outcome = {Kind::kUntrusted, Cause::kDoubt, doubt};
    return false;
  }
  for (int row = 0; row < core::kRegisterRows; ++row) {
    if (!core::IsTransferredRow(row)) continue;
    // Compare before as_read_ is overwritten, or edits could not be told from untouched values.
    // With 3 read before and 5 now, an untouched 3 becomes 5, while an edited 7 stays 7 and is
    // from then on a change from 5.
    if (image_[row].value == as_read_[row].value) image_[row].value = fresh[row].value;
    as_read_[row].value = fresh[row].value;
  }
  again.taken = true;
  again.unsure_rows = UnsureRowsOf(read);
  doubt_.clear();
  unsure_.reset();
  for (int row : again.unsure_rows) unsure_.set(row);
  return true;
}

bool Session::ReadRowsAgain(Questions& questions, SaveResult& result) {
  // A row the user did not change is written back as it was read: one that
  // was never read consistently may hold a wrong value.
  std::vector<int> untouched;
  for (int row = 0; row < core::kRegisterRows; ++row) {
    // An edited row is left out because its doubtful value will not be written. Its mark in
    // unsure_ stays, so undoing the edit brings the question back.
    if (unsure_.test(row) && image_[row].value == as_read_[row].value) untouched.push_back(row);
  }
  if (untouched.empty()) return true;
  if (!questions.RereadRows(untouched)) {
    result.outcome = Declined();
    return false;
  }
  result.read_first = ReadFirst::kRowsAgain;
  ReadResult& again = result.read.emplace();
  again.started = true;
  core::RegisterImage fresh = image_;
  link_.port().ClearFaults();
  const core::ReadOutcome read = core::RereadRows(link_, fresh, untouched);
  if (!read.complete()) {
    result.outcome = again.outcome = PassStopped(read.stop, read.fault);
    return false;
  }
  again.completed = true;
  again.taken = true;
  for (int row : untouched) {
    // Rows that now agree are kept even if others fail. If rows 4, 9 and 12 are reread and only 9
    // still disagrees, the next save asks about row 9 alone.
    if (read.consistent.test(row)) {
      image_[row].value = fresh[row].value;
      as_read_[row].value = fresh[row].value;
      unsure_.reset(row);
    } else {
      again.unsure_rows.push_back(row);
    }
  }
  if (!again.unsure_rows.empty()) {
    result.outcome = again.outcome = {Kind::kUntrusted, Cause::kUnsureRows,
                                      Count(again.unsure_rows.size(), "settings still do not read the same twice.")};
    return false;
  }
  // Every row is read consistently now: the sum must hold as well.
  if (as_read_.ComputeChecksum() != as_read_[core::ChecksumRow].value) {
    // A ReadOutcome is filled in by hand to get the doubt in the same words as after a full read.
    // All rows are marked consistent, which leaves the two sums as the point in question. Storing
    // the text in doubt_ sends the next save through ReadWholeAgain.
    core::ReadOutcome whole;
    whole.stored_checksum = as_read_[core::ChecksumRow].value;
    whole.computed_checksum = as_read_.ComputeChecksum();
    whole.consistent.set();
    doubt_ = whole.DoubtText();
    again.only_checksum_doubt = true;
    result.outcome = again.outcome = {Kind::kUntrusted, Cause::kDoubt, doubt_};
    return false;
  }
  return true;
}

// Sends the whole image, settles what did not read back, then arms the commit. On success it
// returns with the commit still running: the caller waits until result.deadline and calls
// EndCommit. The result passed in keeps what ReadyToSave recorded about its reads.
SaveResult Session::Write(Questions& questions, const SaveRequest& request, SaveResult result) {
  if (request.check == CheckFirst::kYes) {
    result.outcome = CheckLink();
    if (!result.outcome.ok()) return result;
  }
  const core::WriteOutcome written = core::WriteAllRegisters(link_, image_);
  result.rows_written = written.rows_written;
  // Kept as a member because EndCommit needs it too: both arming and ending the commit are told
  // whether the link was noisy during this write.
  noisy_write_ = written.noise.disagreeing > 0 || written.rewrites > 0;
  if (written.stop == core::PassStop::kInterrupted) {
    core::DisarmCommit(link_);
    // The row count tells the two phases apart: below kTransferredRows the stop came while
    // writing, at the full count it came during the read back.
    result.outcome = Stopped(written.rows_written < core::kTransferredRows
                                 ? "interrupted during the " + request.act + ": " +
                                       core::RowsWrittenText(written.rows_written) + ", and nothing was committed."
                                 : "interrupted while the " + request.act +
                                       " was read back: all registers were written, and nothing was committed.");
    return result;
  }
  if (written.stop == core::PassStop::kPortFault) {
    result.outcome = PassStopped(written.stop, written.fault);
    // PassStopped reports kNoSwitch, which would suggest an untouched switch. Once a row has gone
    // out the switch may hold a mix of old and new values, so the kind changes while cause and
    // message stay.
    if (written.rows_written > 0) result.outcome.kind = Kind::kNotCommitted;
    return result;
  }
  // Whatever the commit does from here, the switch was sent this image.
  if (origin_ == Origin::kNoSwitch) origin_ = Origin::kFactoryDefaults;
  doubt_.clear();
  result.unconfirmed = written.unconfirmed;
  if (written.too_noisy()) {
    // A transfer that landed on the commit register may have armed it.
    core::DisarmCommit(link_);
    result.outcome = {Kind::kNotCommitted, Cause::kNoisy, core::NoiseText(written.noise)};
    return result;
  }
  if (!written.unconfirmed.empty()) {
    const bool commit = questions.CommitAnyway(written.unconfirmed);
    // Tested before the answer is used, since a stop can arrive while the question is open; it
    // then wins even over a yes.
    if (link_.StopRequested()) {
      core::DisarmCommit(link_);
      result.outcome = Stopped("interrupted after the " + request.act + " was written; nothing was committed.");
      return result;
    }
    if (!commit) {
      core::DisarmCommit(link_);
      result.outcome = {Kind::kNotCommitted, Cause::kRowsDiffer, NotReadBackText(written.unconfirmed.size())};
      return result;
    }
  }
  const core::CommitArm arm = core::ArmCommit(link_, noisy_write_);
  // A switch that does not show the register (kUnseen) is armed all the
  // same: the pulse runs, and its end says it could not be confirmed.
  if (arm.check == core::CommitCheck::kNotTaken || arm.check == core::CommitCheck::kPortFault) {
    result.outcome = {Kind::kNotCommitted, Cause::kCommitNotTaken, core::CommitCheckText(arm.check, true)};
    return result;
  }
  result.armed = true;
  result.armed_at = arm.armed;
  // Counted from the moment of arming, not from now, so time spent inside ArmCommit after that
  // moment is part of the wait.
  result.deadline = arm.armed + options_.commit_wait;
  return result;
}

// Ends the commit that Write armed and judges it. image_ must still be what Write sent, as it
// becomes the new baseline. Without an armed commit, or on a second call, the last result is
// returned and nothing is sent.
SaveResult Session::EndCommit() {
  if (!last_save_.armed) return last_save_;
  SaveResult result = last_save_;
  // Taken before ApplyCommit, so that the time its transfers need does not make a short commit
  // look long enough.
  const Clock::time_point closing = Clock::now();
  const core::CommitCheck closed = core::ApplyCommit(link_, noisy_write_);
  result.armed = false;
  result.commit_sent = true;
  result.lasted = std::chrono::duration_cast<std::chrono::milliseconds>(closing - result.armed_at);
  result.whole = closing >= result.deadline;
  // The switch was sent this image, so it becomes the baseline even if the commit turns out
  // unconfirmed; HasUnsavedChanges then reports none, and the outcome alone carries the doubt.
  as_read_ = image_;
  switch_known_ = true;
  unsure_.reset();
  const std::string times =
      std::to_string(result.lasted.count()) + " ms of " + std::to_string(options_.commit_wait.count());
  // The first matching case below decides, from a shortened commit down to single rows. A stop
  // requested after the deadline does not count here. Ended after 1200 ms of 3000, the commit is
  // reported as interrupted if a stop was requested, otherwise as cut short.
  if (link_.StopRequested() && !result.whole) {
    result.outcome =
        Stopped("interrupted during the commit: all registers were written, and the commit was ended after " + times +
                " ms; the switch may not keep the new settings.");
  } else if (!result.whole) {
    result.outcome = {
        Kind::kUnconfirmed, Cause::kCommitCutShort,
        "The commit was cut short: it lasted " + times + ", so the switch may not keep the new settings."};
  } else if (closed != core::CommitCheck::kConfirmed) {
    result.outcome = {Kind::kUnconfirmed, Cause::kCommitNotEnded, core::CommitCheckText(closed, false)};
  } else if (const core::LinkCheck finished = core::CheckLink(link_); !finished.ok()) {
    result.outcome = {Kind::kUnconfirmed, Cause::kSilentAfterCommit, finished.message};
  } else if (std::optional<core::AfterCommitCheck> after; result.unconfirmed.empty() &&
             (!(after = core::CheckAfterCommit(link_, image_)) || !after->confirmed())) {
    // The check after the commit runs only when no row was unconfirmed before it. No result at all
    // means the switch could not be checked, so the link check supplies the message.
    if (!after) {
      result.outcome = {Kind::kUnconfirmed, Cause::kSilentAfterCommit, core::CheckLink(link_).message};
    } else {
      result.unconfirmed = after->differ;
      const std::string rows = std::to_string(result.unconfirmed.size());
      result.outcome = {Kind::kUnconfirmed, Cause::kRowsDifferCommitted,
                        after->settled
                            ? "The settings were committed, but " + rows +
                                  " of them read otherwise afterwards: a transfer the cable sent elsewhere changed them."
                            : "The settings were committed, but " + rows +
                                  " of them could not be confirmed afterwards: their reads kept disagreeing."};
    }
  } else if (!result.unconfirmed.empty()) {
    // Reached when the user chose to commit although some rows had not read back. Those rows are
    // reported as they stood, without another comparison.
    result.outcome = {Kind::kUnconfirmed, Cause::kRowsDifferCommitted,
                      "The settings were committed, but " + std::to_string(result.unconfirmed.size()) +
                          " of them were not confirmed: they did not read back as sent."};
  }
  return Finish(std::move(result));
}

std::string StoppedAfterText(std::string_view act, int rows_written) {
  return "The " + std::string(act) + " stopped after " + core::RowsWrittenText(rows_written) +
         ", and nothing was committed.";
}

// Has no closing full stop, so that it can also be passed as the reason to the texts below, which
// add their own.
std::string NotReadBackText(std::size_t rows) {
  return Count(rows, "settings did not read back as they were sent, also after writing them again");
}

std::string WrittenNotCommittedText(const std::string& why) {
  return "All registers were written, but nothing was committed: " + why + ".";
}

std::string ReadBackNotCommittedText(const std::string& why) {
  return "All registers were written and read back, but nothing was committed: " + why + ".";
}

std::string CommittedNotConfirmedText(const std::string& why) {
  return "The settings were written, read back and committed, but the commit was not confirmed: " + why + ".";
}

}  // namespace session
