// One session with one switch, whichever door drives it: the window or the
// command line. It holds the link, the register image being edited or
// written, what the switch held when it was last read or committed to,
// where the image came from and the rows no two reads agreed on. It runs
// the checked read, the plan of a write, the configuration files, and the
// save with its checks, write, read-back, commit and confirmation.
//
// What it finds is data: an Outcome (what the switch got, why, and the
// reason in words) with what it concerns (rows, counts, times). The few
// questions it must ask go to the door through Questions. It never shows,
// prints or sleeps: a save stops at the armed commit and gives the door the
// pulse's deadline; the door waits as it can (a dialog and its wait thread,
// sleeps) and hands back with EndCommit, which ends the pulse, tells by the
// clock whether it was whole, and confirms it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_transfer.h"
#include "core/register_image.h"
#include "core/serial_link.h"
#include "core/words_file.h"

namespace session {

// What a step left on the switch; a door turns it into an exit code or its
// next screen.
enum class Kind : std::uint8_t {
  kDone,          // as asked: a read that can be trusted; a save written, read back, committed and confirmed
  kNoSwitch,      // the port could not be used or the switch did not answer; nothing was written
  kUntrusted,     // what the switch gave cannot be trusted; nothing was written
  kRefused,       // the session, or the user through a question, would not go on; nothing was written
  kNotCommitted,  // registers were written, nothing was committed
  kUnconfirmed,   // committed, but not confirmed
  kInterrupted,   // a stop request ended it between two transfers
  kFileRefused,   // a configuration file could not be read or written
};

// Why, for a door's choice of words.
enum class Cause : std::uint8_t {
  kNone,
  kStopRequest,          // the message says what the switch got
  kNoPort,               // no port selected, or none the computer lists
  kPortFault,            // the port backend failed an access
  kNoAnswer,             // the switch did not answer its identity check
  kDoubt,                // a read whose values as a whole cannot be trusted
  kUnsureRows,           // rows whose reads never agreed
  kNotFromSwitch,        // a save of settings that no switch gave
  kDeclined,             // a question was answered no
  kNoisy,                // a save's read-back on a link too noisy to confirm it
  kRowsDiffer,           // rows did not read back as sent
  kCommitNotTaken,       // 0x01 did not take, or the port failed writing it
  kCommitCutShort,       // the door ended the wait before the pulse's deadline, with no stop request
  kCommitNotEnded,       // the closing 0x00 was not confirmed
  kSilentAfterCommit,    // the switch did not answer after the commit
  kRowsDifferCommitted,  // committed although rows did not read back, as the door chose
  kFile,                 // a configuration file's fault
  kSwitchNotRead,        // a settings file in words to merge, and no read of the switch to merge it onto
};

// The one result of every step of a session.
struct Outcome {
  Kind kind = Kind::kDone;
  Cause cause = Cause::kNone;
  // Why, in the words of whoever found it: the link check's or the port's
  // own text, the doubt of a read, the commit register's state, the file's
  // fault, or the session's own sentence (a stop's report says what the
  // switch got). Empty for kDone.
  std::string message;
  bool ok() const { return kind == Kind::kDone; }
};

// Where the settings in the image came from. Only settings read from a
// switch, the factory defaults or a configuration file may be saved: values
// read from no switch (an empty port, the wrong port) would overwrite every
// setting of the switch with what a floating cable returned.
enum class Origin : std::uint8_t { kNoSwitch, kSwitch, kFactoryDefaults, kFile };

// Whether a step checks the link before its first transfer. kNo is for a
// door that checked it itself just before, with nothing on the port between.
enum class CheckFirst : std::uint8_t { kNo, kYes };

struct ReadResult {
  Outcome outcome;         // kDone: every setting read consistently, and the whole can be trusted
  bool started = false;    // the read pass began (the link check before it passed)
  bool completed = false;  // the pass ran to its end
  bool taken = false;      // the image holds this read now, with its doubt or unsure rows
  // Transferred rows no two reads agreed on, in row order, the checksum row
  // left out (rows read inconsistently make any sum miss).
  std::vector<int> unsure_rows;
  // The one doubt is that the rows do not add up to the stored checksum.
  bool only_checksum_doubt = false;
};

// What a write would change on the switch.
struct Plan {
  // What the switch holds is known (it was read, or committed to): the
  // changes are counted against it. Otherwise every setting is written.
  bool switch_known = false;
  std::vector<std::string> changes;  // in words, one line each; empty when nothing changes
};

// What a save read before it would write anything.
enum class ReadFirst : std::uint8_t {
  kNone,
  kInstead,     // the image came from no switch: the switch was read instead, nothing written
  kWholeAgain,  // the read was in doubt as a whole: the switch was read again
  kRowsAgain,   // rows the user did not change were read again
};

struct SaveRequest {
  std::string act = "save";  // the door's word for it in the messages: "save", "restore"
  CheckFirst check = CheckFirst::kYes;
};

struct SaveResult {
  Outcome outcome;
  ReadFirst read_first = ReadFirst::kNone;
  std::optional<ReadResult> read;  // the read of read_first
  int rows_written = 0;            // of the write pass's 254, before a fault or a stop
  // Rows not confirmed by the read-back, in row order.
  std::vector<core::RowMismatch> unconfirmed;
  // 0x01 is in the commit register: the door waits until `deadline` (or
  // less, when the user or a stop request ends the wait), then calls
  // EndCommit. The outcome is kDone meanwhile.
  bool armed = false;
  std::chrono::steady_clock::time_point armed_at;
  std::chrono::steady_clock::time_point deadline;
  bool commit_sent = false;  // the pulse ran: 0x01, then 0x00
  bool whole = false;        // and lasted its full time
  std::chrono::milliseconds lasted{0};
};

// The questions a session asks its door. The window answers with its
// message boxes and review; a door that cannot ask answers from its
// options or refuses.
class Questions {
 public:
  virtual ~Questions() = default;
  // The image holds settings no switch gave, which are never written: read
  // the switch now instead?
  virtual bool ReadSwitchInstead() = 0;
  // The read the image came from cannot be trusted as a whole (`doubt`):
  // read the whole switch again? Rows the user changed keep their values.
  virtual bool ReadAgain(const std::string& doubt) = 0;
  // Rows the user did not change were never read consistently, and would be
  // written back as read: read them again?
  virtual bool RereadRows(const std::vector<int>& rows) = 0;
  // What the save changes on the switch: go on?
  virtual bool ConfirmPlan(const Plan& plan) = 0;
  // Rows did not read back as sent, also after writing them again: commit
  // anyway?
  virtual bool CommitAnyway(const std::vector<core::RowMismatch>& rows) = 0;
};

// What a settings file in words is applied onto: the settings it does not
// name keep the base's values. A configuration file names every register
// and needs no base.
enum class Fill : std::uint8_t {
  kMerge,    // what the switch holds
  kReplace,  // the factory defaults
};

struct WordsBase {
  Fill fill = Fill::kMerge;
  // kMerge: what the switch holds; nullptr when it was never read, and a
  // words file to merge is then refused.
  const core::RegisterImage* switch_image = nullptr;
};

// The answers of a door that cannot ask, a command or a revert: what it
// writes it was told to write, so the plan is confirmed; every other
// question is answered no.
class UnattendedAnswers final : public Questions {
 public:
  bool ReadSwitchInstead() override { return false; }
  bool ReadAgain(const std::string&) override { return false; }
  bool RereadRows(const std::vector<int>&) override { return false; }
  bool ConfirmPlan(const Plan&) override { return true; }
  bool CommitAnyway(const std::vector<core::RowMismatch>&) override { return false; }
};

struct SessionOptions {
  // The commit pulse's length, between 0x01 and 0x00; tests shorten it.
  std::chrono::milliseconds commit_wait{core::CommitWaitMs};
};

class Session {
 public:
  // On `link`, which must outlive the session. The image starts with its
  // addresses filled and every value 0, from no switch.
  explicit Session(core::SerialLink& link, SessionOptions options = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  core::SerialLink& link() { return link_; }
  const core::SerialLink& link() const { return link_; }
  // The image a door edits and a save writes; the object stays the same for
  // the session's life, so screens may hold a reference to it.
  core::RegisterImage& image() { return image_; }
  const core::RegisterImage& image() const { return image_; }
  Origin origin() const { return origin_; }
  // kFile: the file the image was loaded from.
  const std::string& loaded_file() const { return loaded_file_; }
  // Transferred rows of the image that were never read consistently.
  const core::RowSet& unsure_rows() const { return unsure_; }
  // Why the read the image came from cannot be trusted as a whole; empty
  // when it can. Nothing of such a read is written back until a new read is.
  const std::string& doubt() const { return doubt_; }
  std::chrono::milliseconds commit_wait() const { return options_.commit_wait; }
  // "LPT1 (0x378)": the port the link has selected.
  std::string PortName() const;
  // The last save's result, as its last step left it.
  const SaveResult& last_save() const { return last_save_; }
  // What the switch was last known to hold (read, or committed to); null
  // when no switch gave it.
  const core::RegisterImage* switch_settings() const { return switch_known_ ? &as_read_ : nullptr; }

  // Clears the port's fault record and checks the link: a port known, no
  // fault, the switch answering. A failure while a stop is requested is
  // kInterrupted, with the link's cause and text.
  Outcome CheckLink();
  // The start-up read: LPT(port+1) selected, every register read into the
  // image itself (a read that fails leaves what it read, from no switch),
  // then the link check.
  ReadResult ReadAtStart(std::uint16_t port);
  // The checked read: the link check first (unless kNo), every register
  // into a fresh image, the link check after. A read that runs to its end
  // with the switch answering replaces the image and what the switch is
  // known to hold, with its doubt and unsure rows; anything else leaves the
  // session as it was.
  ReadResult ReadSwitch(CheckFirst check = CheckFirst::kYes);

  // What writing `to_write` changes against what the switch was last known
  // to hold.
  Plan PlanFor(const core::RegisterImage& to_write) const;
  // The image holds settings the switch does not: edits, a loaded file, or
  // defaults not yet saved.
  bool HasUnsavedChanges() const;

  // What a settings file in words is applied onto for `fill`: for kMerge,
  // what the switch was last known to hold, or none when it was never read.
  WordsBase BaseFor(Fill fill) const;
  // The file's settings, in either format, replace the image (origin kFile);
  // a words file is applied onto BaseFor(fill). A file refused leaves the
  // image as it was.
  Outcome LoadFile(const std::string& path, Fill fill = Fill::kMerge);
  // Settings a door read from a file itself (standard input) replace the
  // image as LoadFile's would; `name` is what loaded_file() gives. kMerge
  // says that `image` is a words file applied onto BaseFor(kMerge): the rows
  // it left alone are still the switch's read, with that read's doubt and
  // unsure rows, which a save then treats as it treats the read's own.
  void LoadImage(const core::RegisterImage& image, const std::string& name, Fill fill = Fill::kReplace);
  // The image's settings to `path` in `format` (the words file complete:
  // every setting), replacing it whole or not at all.
  Outcome SaveFile(const std::string& path, core::FileFormat format = core::FileFormat::kRegisters) const;

  // The save of the image as it is. First what may be written: never
  // settings no switch gave (the door may have the switch read instead),
  // nothing of a read in doubt as a whole, no row the user did not change
  // that never read consistently (the door may have them read again). Then
  // the plan (the door confirms it), the link check, the write pass with
  // its read-back, the question for rows that did not read back, and 0x01
  // to the commit register: then the result is `armed`, and the door waits
  // to its deadline and calls EndCommit. Must not be called while armed.
  SaveResult Save(Questions& questions, const SaveRequest& request = {});
  // The factory defaults: their plan first, then as Save from the link
  // check on. A save that wrote nothing gives the image and its origin back.
  SaveResult SaveFactoryDefaults(Questions& questions, const SaveRequest& request = {});
  // Ends the armed pulse with 0x00, read back, and confirms the save: the
  // pulse whole (ended at or after its deadline; before it, a stop request
  // ended it or the door cut it short), the commit register back at 0x00,
  // the switch answering, every row read back. The switch is known to hold
  // the image from here on, confirmed or not. Returns last_save() unchanged
  // when nothing is armed.
  SaveResult EndCommit();

 private:
  ReadResult TakeRead(const core::ReadOutcome& read, ReadResult result);
  // False, with the reason in `result`, when the image may not be written.
  bool ReadyToSave(Questions& questions, SaveResult& result);
  bool ReadWholeAgain(SaveResult& result);
  bool ReadRowsAgain(Questions& questions, SaveResult& result);
  // From the link check to the armed commit.
  SaveResult Write(Questions& questions, const SaveRequest& request, SaveResult result);
  // A pass that stopped before its end: the stop's report or the port's fault.
  Outcome PassStopped(core::PassStop stop, const std::string& fault);
  SaveResult Finish(SaveResult result);

  core::SerialLink& link_;
  SessionOptions options_;
  core::RegisterImage image_;
  Origin origin_ = Origin::kNoSwitch;
  // The last write pass saw disagreeing reads or wrote a row again: the
  // commit register's reads need more to agree.
  bool noisy_write_ = false;
  std::string loaded_file_;
  // The image as last read from (or committed to) the switch, and whether
  // it holds what a switch gave at all.
  core::RegisterImage as_read_;
  bool switch_known_ = false;
  core::RowSet unsure_;
  std::string doubt_;
  SaveResult last_save_;
};

// Reads a file of either format, told apart by its content, into `image`:
// a configuration file as it stands, a settings file in words applied onto
// `base`. `image` is left as it was when the file is refused (kFileRefused:
// with the file's fault, or kSwitchNotRead for a words file to merge with
// no switch read to merge it onto). `format`, when given, gets the file's
// format once its text is read, for the door's Session::LoadImage: only a
// words file merged is kMerge there.
Outcome ReadFile(const std::string& path, core::RegisterImage& image, WordsBase base = {},
                 core::FileFormat* format = nullptr);
// The same for a file's text that a door read itself; `name` names it in
// the messages.
Outcome ParseFile(std::string_view text, const std::string& name, core::RegisterImage& image, WordsBase base = {},
                  core::FileFormat* format = nullptr);

// The sentences the doors share; each puts its own advice around them.
// "The save stopped after 99 of the 254 registers had been written, and
// nothing was committed."
std::string StoppedAfterText(std::string_view act, int rows_written);
// "3 settings did not read back as they were sent, also after writing them
// again"
std::string NotReadBackText(std::size_t rows);
// "All registers were written, but nothing was committed: WHY."
std::string WrittenNotCommittedText(const std::string& why);
// "All registers were written and read back, but nothing was committed: WHY."
std::string ReadBackNotCommittedText(const std::string& why);
// "The settings were written, read back and committed, but the commit was
// not confirmed: WHY."
std::string CommittedNotConfirmedText(const std::string& why);
inline constexpr const char* kSilentAfterCommitText =
    "The settings were written, but the switch did not confirm them after the commit.";

}  // namespace session
