// The main dialog and the saving dialog.
#include "app/main_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QPoint>
#include <QRect>

#include "app/app_icon.h"
#include "app/review_dialog.h"
#include "app/stop_signals.h"
#include "app/templates.h"
#include "core/config_file.h"
#include "core/port_test.h"
#include "core/register_image.h"
#include "core/register_names.h"
#include "core/settings_words.h"
#include "dialogs/trunk_dialog.h"
#include "dialogs/vlan_dialog.h"

namespace app {

CSavingDialog::CSavingDialog(QWidget* parent) : tk::Dialog(kSavingDialogTemplate, parent) {}

CMainDialog::CMainDialog(std::unique_ptr<core::PortIo> port, MainDialogOptions options)
    : tk::Dialog(kMainDialogTemplate, nullptr),
      options_(std::move(options)),
      link_(std::move(port), options_.settle),
      sheet_(this),
      link_setup_(image_),
      port_qos_(image_),
      lpt_setup_(link_),
      saving_(this),
      icon_(ApplicationIcon()) {
  FinishConstruction();
}

CMainDialog::CMainDialog(core::PortIo& port, MainDialogOptions options)
    : tk::Dialog(kMainDialogTemplate, nullptr),
      options_(std::move(options)),
      link_(port, options_.settle),
      sheet_(this),
      link_setup_(image_),
      port_qos_(image_),
      lpt_setup_(link_),
      saving_(this),
      icon_(ApplicationIcon()) {
  FinishConstruction();
}

CMainDialog::~CMainDialog() = default;

void CMainDialog::FinishConstruction() {
  sheet_.hide();
  // The program's one window: task bar entry and the window manager's title.
  SetTopLevelWindow();
  modified_check_.setSingleShot(true);
  modified_check_.setInterval(0);
  connect(&modified_check_, &QTimer::timeout, this, [this] { UpdateModified(); });
}

void CMainDialog::OnInitDialog() {
  link_.SetTrace(options_.trace);
  if (options_.stop_signals != nullptr) {
    link_.SetStopRequest(&options_.stop_signals->requested());
    stop_notifier_ = new QSocketNotifier(options_.stop_signals->notify_fd(), QSocketNotifier::Read, this);
    connect(stop_notifier_, &QSocketNotifier::activated, this, [this] { OnStopSignal(); });
  }
  tk::MessageBox(this, QString::fromUtf8(kStartupNote), QStringLiteral("Note"));
  tk::Dialog::OnInitDialog();
  setWindowIcon(icon_);
  // "[*]" is where the desktop shows that there are unsaved changes.
  setWindowTitle(QString::fromUtf8(dialog_template().caption) + QStringLiteral("[*]") + options_.title_suffix);

  const core::ReadOutcome read = core::LoadConfiguration(link_, image_, options_.start_port);
  if (read.stop == core::PassStop::kInterrupted) {
    StopNow("interrupted during the start-up read; nothing was written to the switch.");
    return;
  }
  // The identity check comes after the rows, so the switch sees the start-up
  // read first; a read that no switch gave is said once, here.
  const core::LinkCheck check = read.complete() ? core::CheckLink(link_) : core::LinkCheck{};
  AcceptRead(read, check, true);

  sheet_.AddPage(&link_setup_);
  sheet_.AddPage(&port_qos_);
  sheet_.AddPage(&lpt_setup_);
  sheet_.AddPage(&files_);
  sheet_.setFocusPolicy(Qt::TabFocus);
  sheet_.show();
  if (QWidget* frame = tk::FindControl(this, kIdSheetFrame)) {
    const QRect place = frame->geometry();
    sheet_.move(place.topLeft() - QPoint(7, 7));
  }
  // Last in the tab order, as a sheet created after the dialog's controls.
  if (QWidget* last = tk::FindControl(this, kIdVlan)) setTabOrder(last, &sheet_);
  for (int page = sheet_.PageCount() - 1; page >= 0; --page) sheet_.SetActivePage(page);

  link_setup_.LoadFromImage();
  port_qos_.LoadFromImage();
  lpt_setup_.LoadPage();
  lpt_setup_.SetPortChosenHandler([this] { OnPortChosen(); });
  files_.SetHandlers([this] { OnSaveToFile(); }, [this] { OnLoadFromFile(); });
  ShowOrigin();
  QCoreApplication::instance()->installEventFilter(this);

  const tk::Handler<CMainDialog> handlers[] = {
      {kIdDefaultAndSave, tk::Notify::Clicked, &CMainDialog::OnDefaultAndSave},
      {kIdTrunking, tk::Notify::Clicked, &CMainDialog::OnTrunking},
      {kIdVlan, tk::Notify::Clicked, &CMainDialog::OnVlan},
  };
  tk::BindHandlers<CMainDialog>(this, this, handlers);
}

void CMainDialog::OnOK() { SaveConfiguration(); }

void CMainDialog::OnDefaultAndSave() { SaveFactoryDefaults(); }

void CMainDialog::OnVlan() {
  dialogs::CVlanDialog dialog(this, image_);
  dialog.RunModal();
  UpdateModified();
}

void CMainDialog::OnTrunking() {
  dialogs::CTrunkDialog dialog(this, image_);
  dialog.RunModal();
  UpdateModified();
}

void CMainDialog::ReloadPages() {
  link_setup_.LoadFromImage();
  port_qos_.LoadFromImage();
}

void CMainDialog::Tell(const QString& text) {
  // Once a stop signal ends the dialog, nothing waits for the user any more.
  if (!stop_report_.empty()) return;
  tk::MessageBox(this, text, QStringLiteral("Message"));
}

void CMainDialog::Warn(const QString& caption, const QString& text) {
  if (!stop_report_.empty()) return;
  tk::WarningBox(this, text, caption);
}

bool CMainDialog::Ask(const QString& caption, const QString& text, const QString& yes_text, const QString& no_text) {
  if (!stop_report_.empty()) return false;
  return tk::AskQuestion(this, text, caption, yes_text, no_text) && stop_report_.empty();
}

namespace {

QString PortName(const core::SerialLink& link) { return QString::fromStdString(core::PortDescription(link)); }

// One line per row, at most `limit` of them, then how many more.
QString RowList(const std::vector<int>& rows, int limit = 8) {
  QString text;
  int shown = 0;
  for (int row : rows) {
    if (shown == limit) {
      text += QStringLiteral("\n  ... and %1 more").arg(rows.size() - static_cast<std::size_t>(limit));
      break;
    }
    text += QStringLiteral("\n  ") + QString::fromStdString(core::RowDescription(row));
    ++shown;
  }
  return text;
}

QString MismatchList(const std::vector<core::RowMismatch>& rows, int limit = 8) {
  QString text;
  int shown = 0;
  for (const core::RowMismatch& m : rows) {
    if (shown == limit) {
      text += QStringLiteral("\n  ... and %1 more").arg(rows.size() - static_cast<std::size_t>(limit));
      break;
    }
    text += QStringLiteral("\n  ") + QString::fromStdString(core::MismatchDescription(m));
    ++shown;
  }
  return text;
}

}  // namespace

void CMainDialog::AcceptRead(const core::ReadOutcome& read, const core::LinkCheck& check, bool at_start) {
  if (!read.complete() || !check.ok()) {
    origin_ = ImageOrigin::kNoSwitch;
    unsure_.reset();
    const QString reason =
        read.stop == core::PassStop::kPortFault
            ? QStringLiteral("The parallel port could not be used (%1): %2")
                  .arg(QString::fromStdString(link_.port().Name()), QString::fromStdString(read.fault))
            : QString::fromStdString(check.message);
    if (at_start) {
      // The first line says which of the three it was: no port at all, a
      // port that failed, or a port with no switch on it.
      QString first;
      if (read.stop == core::PassStop::kPortFault || check.status == core::LinkStatus::PortFault) {
        first = QStringLiteral("The parallel port could not be used for the start-up read");
      } else if (check.status == core::LinkStatus::NoPort) {
        first = QStringLiteral("No parallel port could be used for the start-up read");
      } else {
        first = QStringLiteral("No switch answered the start-up read");
      }
      Warn(QStringLiteral("Start-up Read Failed"),
           first + QStringLiteral(", so the settings shown are not the switch's, and Save will not write them.\n\n") +
               reason +
               QStringLiteral("\n\nWhen you choose the switch's port on the LPT Setup page, its settings are read "
                              "through that port."));
    }
    return;
  }
  origin_ = ImageOrigin::kSwitch;
  as_read_ = image_;
  have_switch_read_ = true;
  loaded_file_.clear();
  unsure_.reset();
  read_doubt_ = ReadDoubt(read);
  for (int row : read.UnsureRows()) {
    if (row != core::ChecksumRow) unsure_.set(row);
  }
  std::vector<int> unsure_list;
  for (int row = 0; row < core::kRegisterRows; ++row) {
    if (unsure_.test(row)) unsure_list.push_back(row);
  }
  if (!read_doubt_.isEmpty()) {
    Warn(QStringLiteral("Settings Not Confirmed"),
         QStringLiteral("The switch's settings were read, but %1.\n\nSave will not write them back until a read "
                        "of the switch is confirmed. Check the cable, then run the port test on the LPT Setup "
                        "page.")
             .arg(read_doubt_));
  } else if (!unsure_list.empty()) {
    Warn(QStringLiteral("Settings Not Read Reliably"),
         QStringLiteral("%1 settings could not be read reliably: their reads did not agree.%2\n\nA save will not "
                        "write them back unless you change them. Check the cable, then run the port test on the "
                        "LPT Setup page.")
             .arg(unsure_list.size())
             .arg(RowList(unsure_list)));
  }
}

QString CMainDialog::ReadDoubt(const core::ReadOutcome& read) { return QString::fromStdString(read.DoubtText()); }

bool CMainDialog::ReadSwitch(bool quiet_if_silent) {
  core::RegisterImage fresh = core::ImageWithAddresses();
  link_.port().ClearFaults();
  const core::LinkCheck before = core::CheckLink(link_);
  if (!before.ok()) {
    if (!quiet_if_silent) {
      Warn(QStringLiteral("Switch Not Read"),
           QStringLiteral("The switch could not be read through %1.\n\n").arg(PortName(link_)) +
               QString::fromStdString(before.message));
    }
    return false;
  }
  const core::ReadOutcome read = core::ReadAllRegisters(link_, fresh);
  if (read.stop == core::PassStop::kInterrupted) return false;
  const core::LinkCheck after = read.complete() ? core::CheckLink(link_) : core::LinkCheck{};
  if (!read.complete() || !after.ok()) {
    Warn(QStringLiteral("Switch Not Read"),
         QStringLiteral("Reading the switch through %1 failed part-way; the settings shown are unchanged.\n\n")
                 .arg(PortName(link_)) +
             QString::fromStdString(read.complete() ? after.message : read.fault));
    return false;
  }
  image_ = fresh;
  AcceptRead(read, after, false);
  ReloadPages();
  ShowOrigin();
  UpdateModified();
  return true;
}

void CMainDialog::OnPortChosen() {
  if (origin_ != ImageOrigin::kNoSwitch || link_.LptBaseAddress() == 0) return;
  if (ReadSwitch(true)) {
    Tell(QStringLiteral("The switch answered on %1. Its settings were read and are shown now; Save writes them "
                        "back with your changes.")
             .arg(PortName(link_)));
  }
}

bool CMainDialog::ReadyToSave() {
  if (origin_ == ImageOrigin::kNoSwitch) {
    const bool read =
        Ask(QStringLiteral("Nothing Written"),
            QStringLiteral("Nothing was written. The settings shown did not come from a switch: no switch answered "
                           "when they were read, and saving them would overwrite every setting of the switch.\n\n"
                           "Read the switch through %1 now? Its settings then replace the ones shown, and you can "
                           "make your changes and save.")
                .arg(PortName(link_)),
            QStringLiteral("Read the switch"), QStringLiteral("Cancel"));
    if (read && ReadSwitch(false)) {
      Tell(QStringLiteral("The switch answered on %1. Its settings are shown now; make your changes and save.")
               .arg(PortName(link_)));
    }
    return false;
  }
  // A read whose values as a whole cannot be trusted is never written
  // back: read again, and what the user did not change takes the new read.
  if (!read_doubt_.isEmpty()) {
    const bool reread =
        Ask(QStringLiteral("Nothing Written"),
            QStringLiteral("Nothing was written. When the switch was read, %1, so the settings you did not change "
                           "may be wrong, and saving would write them back.\n\nRead the switch again now? Your "
                           "changes are kept.")
                .arg(read_doubt_),
            QStringLiteral("Read again"), QStringLiteral("Cancel"));
    if (!reread) return false;
    core::RegisterImage fresh = core::ImageWithAddresses();
    link_.port().ClearFaults();
    const core::ReadOutcome read = core::ReadAllRegisters(link_, fresh);
    if (!read.complete()) return false;
    const QString doubt = ReadDoubt(read);
    if (!doubt.isEmpty()) {
      Warn(QStringLiteral("Settings Not Confirmed"),
           QStringLiteral("Nothing was written. The switch was read again, but %1.\n\n%2")
               .arg(doubt, QString::fromUtf8(core::kNoiseAdvice)));
      return false;
    }
    for (int row = 0; row < core::kRegisterRows; ++row) {
      if (!core::IsTransferredRow(row)) continue;
      if (image_[row].value == as_read_[row].value) image_[row].value = fresh[row].value;
      as_read_[row].value = fresh[row].value;
    }
    read_doubt_.clear();
    unsure_.reset();
    for (int row : read.UnsureRows()) {
      if (row != core::ChecksumRow) unsure_.set(row);
    }
    ReloadPages();
  }
  // A row the user did not change is written back as it was read: one that
  // was never read consistently may hold a wrong value.
  std::vector<int> untouched;
  for (int row = 0; row < core::kRegisterRows; ++row) {
    if (unsure_.test(row) && image_[row].value == as_read_[row].value) untouched.push_back(row);
  }
  if (untouched.empty()) return true;
  const bool reread =
      Ask(QStringLiteral("Nothing Written"),
          QStringLiteral("Nothing was written. %1 settings you did not change could not be read reliably, and saving "
                         "would write back values that may be wrong:%2\n\nRead them again now?")
              .arg(untouched.size())
              .arg(RowList(untouched)),
          QStringLiteral("Read again"), QStringLiteral("Cancel"));
  if (!reread) return false;
  core::RegisterImage fresh = image_;
  link_.port().ClearFaults();
  const core::ReadOutcome read = core::RereadRows(link_, fresh, untouched);
  if (!read.complete()) return false;
  std::vector<int> still;
  for (int row : untouched) {
    if (read.consistent.test(row)) {
      image_[row].value = fresh[row].value;
      as_read_[row].value = fresh[row].value;
      unsure_.reset(row);
    } else {
      still.push_back(row);
    }
  }
  ReloadPages();
  if (!still.empty()) {
    Warn(QStringLiteral("Settings Not Read Reliably"),
         QStringLiteral("Nothing was written. These settings still do not read the same twice:%1\n\nCheck the "
                        "cable and run the port test on the LPT Setup page.")
             .arg(RowList(still)));
    return false;
  }
  // Every row is read consistently now: the sum must hold as well.
  if (as_read_.ComputeChecksum() != as_read_[core::ChecksumRow].value) {
    core::ReadOutcome whole;
    whole.stored_checksum = as_read_[core::ChecksumRow].value;
    whole.computed_checksum = as_read_.ComputeChecksum();
    whole.consistent.set();
    read_doubt_ = ReadDoubt(whole);
    Warn(QStringLiteral("Settings Not Confirmed"),
         QStringLiteral("Nothing was written. The settings were read again, but %1.\n\nCheck the cable and run "
                        "the port test on the LPT Setup page.")
             .arg(read_doubt_));
    return false;
  }
  return true;
}

void CMainDialog::SaveConfiguration() {
  lpt_setup_.StopPendingTest();
  if (!ReadyToSave()) return;
  if (!ReviewChanges(image_, QStringLiteral("Save"))) return;
  RunSaveSequence(QStringLiteral("Save completed"));
}

void CMainDialog::SaveFactoryDefaults() {
  lpt_setup_.StopPendingTest();
  core::RegisterImage defaults = image_;
  defaults.LoadFactoryDefaults();
  if (!ReviewChanges(defaults, QStringLiteral("Save Defaults"))) return;
  // Kept so that a failed save gives the user's own settings back.
  edits_before_defaults_ = image_;
  const ImageOrigin origin_before = origin_;
  image_.LoadFactoryDefaults();
  ReloadPages();
  // Only a save that wrote nothing gives the edits back: once the defaults
  // went out, the pages keep showing what the switch was sent.
  const SaveOutcome outcome = RunSaveSequence(QStringLiteral("Save Default completed"));
  if (outcome == SaveOutcome::kNotWritten) {
    image_ = edits_before_defaults_;
    origin_ = origin_before;
    ReloadPages();
  }
  ShowOrigin();
  UpdateModified();
}

CMainDialog::SaveOutcome CMainDialog::RunSaveSequence(const QString& completed_text) {
  const auto failure = [](const QString& what, const std::string& why) {
    return what + QStringLiteral("\n\n") + QString::fromStdString(why);
  };

  link_.port().ClearFaults();
  const core::LinkCheck begun = core::CheckLink(link_);
  if (!begun.ok()) {
    Warn(QStringLiteral("Save Failed"), failure(QStringLiteral("The settings were not saved."), begun.message));
    return SaveOutcome::kNotWritten;
  }
  const core::WriteOutcome written = core::WriteAllRegisters(link_, image_);
  if (written.stop == core::PassStop::kInterrupted) {
    core::DisarmCommit(link_);
    StopNow(written.rows_written < core::kTransferredRows
                ? "interrupted during the save: " + core::RowsWrittenText(written.rows_written) +
                      ", and nothing was committed."
                : "interrupted while the save was read back: all registers were written, and nothing was "
                  "committed.");
    return SaveOutcome::kStopped;
  }
  if (written.stop == core::PassStop::kPortFault) {
    const std::string why = "The parallel port could not be used (" + link_.port().Name() + "): " + written.fault;
    if (written.rows_written == 0) {
      Warn(QStringLiteral("Save Failed"), failure(QStringLiteral("The settings were not saved."), why));
      return SaveOutcome::kNotWritten;
    }
    Warn(QStringLiteral("Save Stopped"),
         failure(QStringLiteral("The save stopped after %1, and nothing was committed. Solve the problem below and "
                                "save again.")
                     .arg(QString::fromStdString(core::RowsWrittenText(written.rows_written))),
                 why));
    return SaveOutcome::kNotCommitted;
  }
  // Origin of the image from here on: whatever the commit does, the switch
  // was sent this image.
  origin_ = origin_ == ImageOrigin::kNoSwitch ? ImageOrigin::kFactoryDefaults : origin_;
  read_doubt_.clear();
  if (written.too_noisy()) {
    // A transfer that landed on the commit register may have armed it.
    core::DisarmCommit(link_);
    Warn(QStringLiteral("Save Not Confirmed"),
         QStringLiteral("The settings were written, but %1, so they could not be confirmed, and nothing was "
                        "committed.\n\nCheck the cable, run the port test on the LPT Setup page, or raise the "
                        "settle time with --settle-us; then save again.")
             .arg(QString::fromStdString(core::NoiseText(written.noise))));
    return SaveOutcome::kNotCommitted;
  }
  const bool rows_differ = !written.unconfirmed.empty();
  if (rows_differ) {
    const bool commit =
        Ask(QStringLiteral("Settings Did Not Read Back"),
            QStringLiteral("%1 settings did not read back as they were sent, also after writing them again:%2\n\n"
                           "Nothing has been committed. Check the cable and run the port test, then save again. "
                           "Commit anyway only if you know that these registers read back differently.")
                .arg(written.unconfirmed.size())
                .arg(MismatchList(written.unconfirmed)),
            QStringLiteral("Commit anyway"), QStringLiteral("Do not commit"));
    if (link_.StopRequested()) {
      core::DisarmCommit(link_);
      StopNow("interrupted after the save was written; nothing was committed.");
      return SaveOutcome::kStopped;
    }
    if (!commit) {
      core::DisarmCommit(link_);
      return SaveOutcome::kNotCommitted;
    }
  }

  const core::CommitArm arm = core::ArmCommit(link_);
  if (arm.check == core::CommitCheck::kNotTaken || arm.check == core::CommitCheck::kPortFault) {
    Warn(QStringLiteral("Commit Failed"),
         QStringLiteral("The settings were written and read back, but nothing was committed: %1.\n\nSave again; "
                        "if it fails the same way, run the port test on the LPT Setup page.")
             .arg(QString::fromStdString(core::CommitCheckText(arm.check, true))));
    return SaveOutcome::kNotCommitted;
  }
  // The dialog is ended a little early, and the pulse's last moments are a
  // spin: a wake-up and the event loop take longer than the pulse may run
  // over (a millisecond or more), a spin of this length does not.
  const auto deadline = arm.armed + options_.commit_wait;
  wait_thread_.StartUntil(deadline - kCommitEndSpin, saving_.MakeEndRequest(tk::kResultOk));
  const int how = saving_.RunModal();
  wait_thread_.Cancel();
  if (how == tk::kResultOk) {
    while (std::chrono::steady_clock::now() < deadline) {
    }
  }
  const auto closing = std::chrono::steady_clock::now();
  const core::CommitCheck closed = core::ApplyCommit(link_);
  const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(closing - arm.armed);
  const bool whole = closing >= deadline;
  as_read_ = image_;
  have_switch_read_ = true;
  unsure_.reset();
  ShowOrigin();
  UpdateModified();
  if (link_.StopRequested() && !whole) {
    StopNow("interrupted during the commit: all registers were written, and the commit was ended after " +
            std::to_string(lasted.count()) + " ms of " + std::to_string(options_.commit_wait.count()) +
            " ms; the switch may not keep the new settings.");
    return SaveOutcome::kStopped;
  }
  if (how != tk::kResultOk && !whole) {
    Warn(QStringLiteral("Commit Cut Short"),
         QStringLiteral("The commit was cut short: it lasted %1 ms of %2, so the switch may not keep the new "
                        "settings. Save again and let the commit run to its end.")
             .arg(lasted.count())
             .arg(options_.commit_wait.count()));
    return SaveOutcome::kUnconfirmed;
  }
  if (closed != core::CommitCheck::kConfirmed) {
    Warn(QStringLiteral("Save Not Confirmed"),
         QStringLiteral("The settings were written, read back and committed, but the commit was not confirmed: "
                        "%1.")
             .arg(QString::fromStdString(core::CommitCheckText(closed, false))));
    return SaveOutcome::kUnconfirmed;
  }
  const core::LinkCheck finished = core::CheckLink(link_);
  if (!finished.ok()) {
    Warn(QStringLiteral("Save Not Confirmed"),
         failure(QStringLiteral("The settings were written, but the switch did not confirm them after the "
                                "commit. Save again once the problem is solved."),
                 finished.message));
    return SaveOutcome::kUnconfirmed;
  }
  if (rows_differ) {
    Warn(QStringLiteral("Save Not Confirmed"),
         QStringLiteral("The settings were committed, but %1 of them were not confirmed: they did not read back "
                        "as sent.%2")
             .arg(written.unconfirmed.size())
             .arg(MismatchList(written.unconfirmed)));
    return SaveOutcome::kUnconfirmed;
  }
  if (link_.StopRequested()) {
    // The pulse was whole: the save completed, and the stop comes after it.
    StopNow("the save had completed: every register was written, read back and committed.");
    return SaveOutcome::kStopped;
  }
  Tell(completed_text);
  EndDialog(tk::kResultOk);
  return SaveOutcome::kCompleted;
}

void CMainDialog::OnStopSignal() {
  if (stop_notifier_ != nullptr) stop_notifier_->setEnabled(false);
  if (!stop_report_.empty()) return;
  // A save in progress sees the request itself between two transfers and
  // reports what the switch got; the commit wait ends now.
  if (saving_.IsRunning()) {
    saving_.EndDialog(tk::kResultCancel);
    return;
  }
  StopNow("nothing was being written to the switch.");
}

void CMainDialog::StopNow(std::string report) {
  if (stop_report_.empty()) stop_report_ = std::move(report);
  // Any question or message box still open gives way first.
  for (int bound = 0; bound < 16; ++bound) {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal == this) break;
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->reject();
    } else {
      modal->close();
    }
  }
  EndDialog(tk::kResultCancel);
}

bool CMainDialog::ReviewChanges(const core::RegisterImage& to_write, const QString& confirm_text) {
  if (!stop_report_.empty()) return false;
  const std::vector<std::string> changes = ChangesFromSwitch(to_write);
  QString heading;
  if (!have_switch_read_) {
    heading = QStringLiteral(
                  "The switch was not read, so the changes cannot be listed: every setting shown here "
                  "is written to the switch on %1.")
                  .arg(PortName(link_));
  } else if (changes.empty()) {
    heading = QStringLiteral(
                  "Nothing changes: the switch on %1 already holds these settings. Saving writes them "
                  "again and commits them.")
                  .arg(PortName(link_));
  } else {
    heading =
        QStringLiteral("%1 %2 on the switch on %3, against what it held when it was read:")
            .arg(changes.size())
            .arg(changes.size() == 1 ? QStringLiteral("setting will change") : QStringLiteral("settings will change"))
            .arg(PortName(link_));
  }
  return CReviewDialog::Confirm(this, heading, changes, confirm_text) && stop_report_.empty();
}

std::vector<std::string> CMainDialog::ChangesFromSwitch(const core::RegisterImage& image) const {
  if (!have_switch_read_) return {};
  return core::DescribeChanges(as_read_, image);
}

bool CMainDialog::HasUnsavedChanges() const {
  if (!have_switch_read_) return origin_ == ImageOrigin::kFile;
  for (int row = 0; row <= core::kLastRegisterRow; ++row) {
    if (image_[row].value != as_read_[row].value) return true;
  }
  return false;
}

void CMainDialog::UpdateModified() { setWindowModified(HasUnsavedChanges()); }

bool CMainDialog::eventFilter(QObject* watched, QEvent* event) {
  // Every edit is a user's click, key or wheel: look again once it is done.
  switch (event->type()) {
    case QEvent::MouseButtonRelease:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
      if (!modified_check_.isActive()) modified_check_.start();
      break;
    default:
      break;
  }
  return tk::Dialog::eventFilter(watched, event);
}

void CMainDialog::OnCancel() {
  if (stop_report_.empty() && HasUnsavedChanges()) {
    const std::size_t n = ChangesFromSwitch(image_).size();
    const QString what = have_switch_read_
                             ? QStringLiteral("%1 %2 the switch does not hold yet")
                                   .arg(n)
                                   .arg(n == 1 ? QStringLiteral("setting") : QStringLiteral("settings"))
                             : QStringLiteral("the settings of %1").arg(QString::fromStdString(loaded_file_));
    if (!Ask(QStringLiteral("Unsaved Changes"),
             QStringLiteral("You have unsaved changes: %1. Close without saving them?").arg(what),
             QStringLiteral("Close Without Saving"), QStringLiteral("Go Back"))) {
      return;
    }
  }
  EndDialog(tk::kResultCancel);
}

void CMainDialog::ShowOrigin() {
  QString text;
  switch (origin_) {
    case ImageOrigin::kNoSwitch:
      text = QStringLiteral(
          "Not from a switch: no switch answered when the settings were read. Choose its port on "
          "the LPT Setup page, or load a file.");
      break;
    case ImageOrigin::kSwitch:
      text = QStringLiteral("Read from the switch on %1.").arg(PortName(link_));
      break;
    case ImageOrigin::kFactoryDefaults:
      text = QStringLiteral("The factory defaults.");
      break;
    case ImageOrigin::kFile:
      text = QStringLiteral("Loaded from %1.").arg(QString::fromStdString(loaded_file_));
      break;
  }
  files_.ShowOrigin(text);
}

void CMainDialog::OnSaveToFile() {
  const QString path =
      QFileDialog::getSaveFileName(this, QStringLiteral("Save Settings to File"), QStringLiteral("switch.conf"),
                                   QStringLiteral("Configuration files (*.conf);;All files (*)"));
  if (path.isEmpty()) return;
  if (const std::optional<core::FileError> error = core::WriteConfigurationFile(path.toStdString(), image_)) {
    Warn(QStringLiteral("File Not Saved"),
         QStringLiteral("The settings were not saved to the file.\n\n") + QString::fromStdString(error->Text()));
    files_.ShowResult(QString());
    return;
  }
  files_.ShowResult(QStringLiteral("Saved the settings shown to %1.").arg(path));
}

void CMainDialog::OnLoadFromFile() {
  const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Load Settings from File"), QString(),
                                                    QStringLiteral("Configuration files (*.conf);;All files (*)"));
  if (path.isEmpty()) return;
  core::RegisterImage loaded;
  if (const std::optional<core::FileError> error = core::ReadConfigurationFile(path.toStdString(), loaded)) {
    Warn(QStringLiteral("File Not Loaded"),
         QStringLiteral("The file was not loaded; the settings shown are unchanged.\n\n") +
             QString::fromStdString(error->Text()));
    return;
  }
  image_ = loaded;
  origin_ = ImageOrigin::kFile;
  loaded_file_ = path.toStdString();
  // Every value now comes from the file, none from an unreliable read.
  unsure_.reset();
  read_doubt_.clear();
  ReloadPages();
  ShowOrigin();
  files_.ShowResult(QStringLiteral("Loaded %1. Save writes these settings to the switch.").arg(path));
  UpdateModified();
}

}  // namespace app
