// The commands for scripts.
#include "app/cli.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/stop_signals.h"
#include "core/config_file.h"
#include "core/config_transfer.h"
#include "core/port_test.h"
#include "core/register_image.h"
#include "core/register_names.h"
#include "core/settings_words.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

std::string PortName(const core::SerialLink& link) { return core::PortDescription(link); }

void ListRows(std::ostream& err, const std::vector<int>& rows) {
  for (int row : rows) err << "  " << core::RowDescription(row) << "\n";
}

// Reads the whole switch, checked; false (with the reason on `err` and the
// exit code in `code`) when it cannot be trusted.
bool ReadSwitch(const CommandLine& line, core::SerialLink& link, core::RegisterImage& image, std::ostream& err,
                int& code) {
  image = core::ImageWithAddresses();
  const core::ReadOutcome read = core::ReadAllRegisters(link, image);
  if (read.stop == core::PassStop::kInterrupted) {
    err << "interrupted while the switch was read; nothing was written to it.\n";
    code = kExitInterrupted;
    return false;
  }
  if (read.stop == core::PassStop::kPortFault) {
    err << "The parallel port could not be used (" << link.port().Name() << "): " << read.fault << "\n";
    code = kExitNoSwitch;
    return false;
  }
  const core::LinkCheck after = core::CheckLink(link);
  if (!after.ok()) {
    err << "The switch stopped answering while it was read. " << after.message << "\n";
    code = kExitNoSwitch;
    return false;
  }
  code = kExitNoSwitch;
  std::vector<int> unsure;
  for (int row : read.UnsureRows()) {
    if (row != core::ChecksumRow) unsure.push_back(row);
  }
  const std::string doubt = read.DoubtText();
  if (read.OnlyChecksumDoubt() && line.accept_bad_checksum) {
    err << "warning: the switch's settings were taken as read because of --accept-bad-checksum, although " << doubt
        << ".\n";
  } else if (!doubt.empty()) {
    err << "The switch's settings were not taken: " << doubt << ". "
        << (read.OnlyChecksumDoubt()
                ? "Run the port test (test). If the switch was set by another program, --accept-bad-checksum takes "
                  "the settings as read."
                : core::kNoiseAdvice)
        << "\n";
    return false;
  } else if (!unsure.empty()) {
    err << unsure.size() << " settings could not be read reliably: their reads did not agree.\n";
    ListRows(err, unsure);
    err << "Check the cable and run the port test (test).\n";
    return false;
  }
  code = kExitOk;
  return true;
}

// The commit pulse, with progress on `err`: 0x01, read back; the wait to
// the pulse's own deadline (a stop request ends it early); 0x00, read back.
struct CommitResult {
  core::CommitArm arm;
  core::CommitCheck close = core::CommitCheck::kConfirmed;
  std::chrono::milliseconds lasted{0};
  bool whole = false;  // the pulse lasted its full time
};

CommitResult Commit(core::SerialLink& link, std::ostream& err, std::chrono::milliseconds wait) {
  CommitResult result;
  result.arm = core::ArmCommit(link);
  if (result.arm.check == core::CommitCheck::kNotTaken || result.arm.check == core::CommitCheck::kPortFault) {
    return result;
  }
  err << "Committing the settings (" << wait.count() / 1000.0 << " s) " << std::flush;
  // Sleeps end at absolute times, so their wake-ups do not add up; the last
  // one ends at the deadline itself.
  const Clock::time_point deadline = result.arm.armed + wait;
  Clock::time_point next_dot = result.arm.armed + std::chrono::milliseconds(500);
  Clock::time_point now = Clock::now();
  while (now < deadline && !link.StopRequested()) {
    std::this_thread::sleep_until(std::min({deadline, next_dot, now + std::chrono::milliseconds(20)}));
    now = Clock::now();
    if (now >= next_dot) {
      err << '.' << std::flush;
      next_dot += std::chrono::milliseconds(500);
    }
  }
  const Clock::time_point closing = Clock::now();
  result.close = core::ApplyCommit(link);
  result.lasted = std::chrono::duration_cast<std::chrono::milliseconds>(closing - result.arm.armed);
  result.whole = closing >= deadline;
  err << (result.whole ? " done\n" : " cut short\n");
  return result;
}

int Backup(const CommandLine& line, core::SerialLink& link, std::ostream& out, std::ostream& err) {
  core::RegisterImage image;
  int code = kExitOk;
  if (!ReadSwitch(line, link, image, err, code)) return code;
  if (const std::optional<core::FileError> error = core::WriteConfigurationFile(line.file, image)) {
    err << "The configuration was read but not saved: " << error->Text() << "\n";
    return kExitFile;
  }
  out << "Backed up the switch on " << PortName(link) << " to " << line.file << ".\n";
  return kExitOk;
}

int Restore(const CommandLine& line, core::SerialLink& link, std::ostream& out, std::ostream& err,
            const CommandOptions& options) {
  core::RegisterImage image;
  if (const std::optional<core::FileError> error = core::ReadConfigurationFile(line.file, image)) {
    err << "Nothing was written: " << error->Text() << "\n";
    return kExitFile;
  }
  const core::WriteOutcome written = core::WriteAllRegisters(link, image);
  const std::string part = core::RowsWrittenText(written.rows_written);
  if (written.stop == core::PassStop::kInterrupted) {
    core::DisarmCommit(link);
    err << "interrupted during the restore: "
        << (written.rows_written < core::kTransferredRows ? part : std::string("all registers were written"))
        << ", and nothing was committed.\n";
    return kExitInterrupted;
  }
  if (written.stop == core::PassStop::kPortFault) {
    err << (written.rows_written == 0 ? std::string("Nothing was written")
                                      : "The restore stopped after " + part + ", and nothing was committed")
        << ". The parallel port could not be used (" << link.port().Name() << "): " << written.fault << "\n";
    return written.rows_written == 0 ? kExitNoSwitch : kExitUnconfirmed;
  }
  if (!written.confirmed()) {
    // A transfer that landed on the commit register may have armed it.
    core::DisarmCommit(link);
    if (written.too_noisy()) {
      err << "All registers were written, but nothing was committed: " << core::NoiseText(written.noise) << ". "
          << core::kNoiseAdvice << "\n";
      return kExitUnconfirmed;
    }
    err << written.unconfirmed.size()
        << " settings did not read back as they were sent, also after writing them again; nothing was "
           "committed:\n";
    for (const core::RowMismatch& m : written.unconfirmed) {
      err << "  " << core::MismatchDescription(m) << "\n";
    }
    err << "Check the cable and run the port test (test), then restore again.\n";
    return kExitUnconfirmed;
  }
  const CommitResult commit = Commit(link, err, options.commit_wait);
  if (!commit.arm.ok() && commit.arm.check != core::CommitCheck::kUnseen) {
    err << "All registers were written and read back, but nothing was committed: "
        << core::CommitCheckText(commit.arm.check, true) << ". Restore again; if it fails the same way, run the "
        << "port test (test).\n";
    return kExitUnconfirmed;
  }
  if (!commit.whole) {
    err << "interrupted during the commit: all registers were written, and the commit was ended after "
        << commit.lasted.count() << " ms of " << options.commit_wait.count()
        << " ms; the switch may not keep the new settings.\n";
    return kExitInterrupted;
  }
  if (commit.close != core::CommitCheck::kConfirmed) {
    err << "The settings were written, read back and committed, but the commit was not confirmed: "
        << core::CommitCheckText(commit.close, false) << ".\n";
    return kExitUnconfirmed;
  }
  const core::LinkCheck after = core::CheckLink(link);
  if (!after.ok()) {
    err << "The settings were written, but the switch did not confirm them after the commit. " << after.message << "\n";
    return kExitUnconfirmed;
  }
  out << "Restored " << line.file << " to the switch on " << PortName(link)
      << ": every register written, read back and committed.\n";
  return kExitOk;
}

int Verify(const CommandLine& line, core::SerialLink& link, std::ostream& out, std::ostream& err) {
  core::RegisterImage file_image;
  if (const std::optional<core::FileError> error = core::ReadConfigurationFile(line.file, file_image)) {
    err << error->Text() << "\n";
    return kExitFile;
  }
  core::RegisterImage switch_image;
  int code = kExitOk;
  if (!ReadSwitch(line, link, switch_image, err, code)) return code;
  const std::vector<std::string> changes = core::DescribeChanges(file_image, switch_image);
  if (changes.empty()) {
    out << "The switch on " << PortName(link) << " holds exactly " << line.file << ".\n";
    return kExitOk;
  }
  out << "The switch on " << PortName(link) << " differs from " << line.file << " in " << changes.size()
      << (changes.size() == 1 ? " setting" : " settings") << " (the file's, then the switch's):\n";
  for (const std::string& change : changes) out << "  " << change << "\n";
  return kExitDifferences;
}

int Show(const CommandLine& line, core::SerialLink& link, std::ostream& out, std::ostream& err) {
  core::RegisterImage image;
  int code = kExitOk;
  if (!ReadSwitch(line, link, image, err, code)) return code;
  out << "The switch on " << PortName(link) << ":\n";
  for (const std::string& text : core::DescribeSettings(image)) out << text << "\n";
  return kExitOk;
}

// The results are printed once the test has run; nothing to show between.
class QuietTestView final : public core::PortTestView {
 public:
  void ShowProgress(int) override {}
  void ShowReadTestDone(bool) override {}
  void ShowWriteTestStarted() override {}
  void ShowWriteTestDone(bool) override {}
};

int Test(core::SerialLink& link, std::ostream& out, std::ostream& err) {
  core::PortTest test(link);
  QuietTestView view;
  err << "Testing the parallel port on " << PortName(link) << " ...\n";
  test.Arm();
  test.Run(view);
  if (link.StopRequested()) {
    err << "interrupted during the port test; every register it had changed was written back.\n";
    return kExitInterrupted;
  }
  const std::string fault = core::PortFault(link);
  const bool read_pass = fault.empty() && test.read_passes() >= core::kReadTestPassesNeeded;
  const bool write_pass =
      fault.empty() && test.write_passes() >= core::kWriteTestPassesNeeded && test.register_problems().empty();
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

int RunCommand(const CommandLine& line, core::SerialLink& link, std::ostream& out, std::ostream& err,
               const CommandOptions& options) {
  link.port().ClearFaults();
  const core::LinkCheck check = core::CheckLink(link);
  if (!check.ok()) {
    err << "Nothing was done: " << check.message << "\n";
    return link.StopRequested() ? kExitInterrupted : kExitNoSwitch;
  }
  switch (line.command) {
    case Command::kBackup:
      return Backup(line, link, out, err);
    case Command::kRestore:
      return Restore(line, link, out, err, options);
    case Command::kVerify:
      return Verify(line, link, out, err);
    case Command::kShow:
      return Show(line, link, out, err);
    case Command::kTest:
      return Test(link, out, err);
    case Command::kWindow:
      break;
  }
  return kExitUsage;
}

}  // namespace app
