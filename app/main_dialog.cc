// The main dialog and the saving dialog.
#include "app/main_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QTabBar>
#include <QPoint>
#include <QRect>

#include "app/app_icon.h"
#include "app/keep_dialog.h"
#include "app/review_dialog.h"
#include "app/stop_signals.h"
#include "app/templates.h"
#include "core/register_image.h"
#include "core/register_names.h"
#include "dialogs/trunk_dialog.h"
#include "dialogs/vlan_dialog.h"

namespace app {

// Runs the window in which a switch's settings are read, edited, saved and exchanged with files.
// The pages and the VLAN and trunk dialogs work on the image that session_ holds, so code that
// replaces it calls ReloadPages, ShowOrigin and UpdateModified afterwards. A save runs from
// RunSave into session_, which gets this object to put its questions to, then through the timed
// commit wait to EndCommit and ShowSave. A stop signal fills stop_report_; from then on messages
// are dropped and questions count as no, so open calls unwind without the user.
CSavingDialog::CSavingDialog(QWidget* parent) : tk::Dialog(kSavingDialogTemplate, parent) {}

// Members are initialised in the order of their declaration, so options_ has to be declared ahead
// of link_ and session_, which read the settle time and the commit wait from it. In the same way
// link_ and session_ must come before the pages built on them. This form hands the port's
// ownership to link_.
CMainDialog::CMainDialog(std::unique_ptr<core::PortIo> port, MainDialogOptions options)
    : tk::Dialog(kMainDialogTemplate, nullptr),
      options_(std::move(options)),
      link_(std::move(port), options_.settle),
      session_(link_, {options_.commit_wait}),
      sheet_(this),
      link_setup_(session_.image()),
      port_qos_(session_.image()),
      lpt_setup_(link_),
      saving_(this),
      icon_(ApplicationIcon()) {
  FinishConstruction();
}

// The port is passed on by reference instead of being moved in, so its ownership stays with the
// caller. Everything else must match the other constructor.
CMainDialog::CMainDialog(core::PortIo& port, MainDialogOptions options)
    : tk::Dialog(kMainDialogTemplate, nullptr),
      options_(std::move(options)),
      link_(port, options_.settle),
      session_(link_, {options_.commit_wait}),
      sheet_(this),
      link_setup_(session_.image()),
      port_qos_(session_.image()),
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
  // With an interval of 0 the timer fires when control is back in the event loop. The event filter
  // starts it before the watched widget has handled the event, so an immediate check would still
  // compare the settings from before the edit.
  modified_check_.setSingleShot(true);
  modified_check_.setInterval(0);
  connect(&modified_check_, &QTimer::timeout, this, [this] { UpdateModified(); });
}

// The order matters throughout. The trace and the stop request are attached before the first read,
// so that they cover it. The pages load after that read, so that they show what it gave. The event
// filter and the button handlers follow once there are pages to act on.
void CMainDialog::OnInitDialog() {
  link_.SetTrace(options_.trace);
  if (options_.stop_signals != nullptr) {
    link_.SetStopRequest(&options_.stop_signals->requested());
    // A stop reaches the window by two routes. The link is given the request flag to look at
    // during its own work, while the notifier wakes the event loop, including the nested loop of
    // an open message box or dialog.
    stop_notifier_ = new QSocketNotifier(options_.stop_signals->notify_fd(), QSocketNotifier::Read, this);
    connect(stop_notifier_, &QSocketNotifier::activated, this, [this] { OnStopSignal(); });
  }
  tk::MessageBox(this, QString::fromUtf8(kStartupNote), QStringLiteral("Note"));
  tk::Dialog::OnInitDialog();
  setWindowIcon(icon_);
  // "[*]" is where the desktop shows that there are unsaved changes.
  setWindowTitle(QString::fromUtf8(dialog_template().caption) + QStringLiteral("[*]") + options_.title_suffix);

  // The identity check comes after the rows, so the switch sees the start-up
  // read first; a read that no switch gave is said once, here.
  const session::ReadResult read = session_.ReadAtStart(options_.start_port);
  // ShowRead would also handle a stop, but its result is not used below, so the stop must leave
  // here before the pages are built. An ordinary failed read does go on: the window opens, and
  // ShowOrigin tells that the settings are not a switch's.
  if (read.outcome.cause == session::Cause::kStopRequest) {
    StopNow(read.outcome.message);
    return;
  }
  ShowRead(read, true, false);

  sheet_.AddPage(&link_setup_);
  sheet_.AddPage(&port_qos_);
  sheet_.AddPage(&lpt_setup_);
  sheet_.AddPage(&files_);
  sheet_.setFocusPolicy(Qt::TabFocus);
  sheet_.show();
  // The sheet is placed by the template's frame control, 7 pixels to the left of and above its
  // corner: a frame at (20, 40) puts the sheet at (13, 33).
  if (QWidget* frame = tk::FindControl(this, kIdSheetFrame)) {
    const QRect place = frame->geometry();
    sheet_.move(place.topLeft() - QPoint(7, 7));
  }
  // Last in the tab order, as a sheet created after the dialog's controls.
  if (QWidget* last = tk::FindControl(this, kIdVlan)) setTabOrder(last, &sheet_);
  // Going from the last page down to 0 activates each page once and leaves the first one showing;
  // with the four pages added above the order is 3, 2, 1, 0.
  for (int page = sheet_.PageCount() - 1; page >= 0; --page) sheet_.SetActivePage(page);

  link_setup_.LoadFromImage();
  port_qos_.LoadFromImage();
  lpt_setup_.LoadPage();
  lpt_setup_.SetPortChosenHandler([this] { OnPortChosen(); });
  files_.SetHandlers([this] { OnSaveToFile(); }, [this] { OnLoadFromFile(); });
  ShowOrigin();
  // The filter sits on the application because key and mouse events go to the child widgets, not
  // to the dialog. It therefore also sees events of other windows, which ChangePageByKey has to
  // sort out.
  QCoreApplication::instance()->installEventFilter(this);

  const tk::Handler<CMainDialog> handlers[] = {
      {kIdDefaultAndSave, tk::Notify::kClicked, &CMainDialog::OnDefaultAndSave},
      {kIdTrunking, tk::Notify::kClicked, &CMainDialog::OnTrunking},
      {kIdVlan, tk::Notify::kClicked, &CMainDialog::OnVlan},
  };
  tk::BindHandlers<CMainDialog>(this, this, handlers);
  // This comes last because a revert reloads the pages and shows the origin on the Files page, so
  // all of them must be set up before the question is asked.
  OfferUnattendedRevert();
}

void CMainDialog::OnOK() { SaveConfiguration(); }

void CMainDialog::OnDefaultAndSave() { SaveFactoryDefaults(); }

// The dialog is given the session's own image, and its result is not looked at. The modified mark
// is worked out again from the image however the dialog was closed, and OnTrunking does the same.
void CMainDialog::OnVlan() {
  dialogs::CVlanDialog dialog(this, image());
  dialog.RunModal();
  UpdateModified();
}

void CMainDialog::OnTrunking() {
  dialogs::CTrunkDialog dialog(this, image());
  dialog.RunModal();
  UpdateModified();
}

// The LPT page is left out because it is built on the link and holds nothing from the image.
// Widgets do not follow the image by themselves, so a caller that replaces it must come here.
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

// The stop is tested twice. The first test keeps a box from opening after a stop; the second
// covers a stop that came while the box was open, so that even a yes given then counts as no.
// Callers must therefore make false the answer that does nothing further.
bool CMainDialog::Ask(const QString& caption, const QString& text, const QString& yes_text, const QString& no_text) {
  if (!stop_report_.empty()) return false;
  return tk::AskQuestion(this, text, caption, yes_text, no_text) && stop_report_.empty();
}

namespace {

QString Text(const std::string& text) { return QString::fromStdString(text); }

// One line per row, at most `limit` of them, then how many more.
template <typename Row, typename Describe>
QString ListOf(const std::vector<Row>& rows, Describe describe, int limit = 8) {
  QString text;
  int shown = 0;
  for (const Row& row : rows) {
    // The limit is tested before a row is added, so the closing line appears only when rows are
    // left over. Ten rows give eight lines and "... and 2 more"; exactly eight give eight lines
    // and nothing else.
    if (shown == limit) {
      text += QStringLiteral("\n  ... and %1 more").arg(rows.size() - static_cast<std::size_t>(limit));
      break;
    }
    text += QStringLiteral("\n  ") + Text(describe(row));
    ++shown;
  }
  return text;
}

QString RowList(const std::vector<int>& rows) { return ListOf(rows, core::RowDescription); }

QString MismatchList(const std::vector<core::RowMismatch>& rows) { return ListOf(rows, core::MismatchDescription); }

// These causes concern the port or the switch's silence. ShowSave handles them together before its
// switch statement, because their message depends on how many rows had been written and not on
// which of the three it was.
bool IsLinkCause(session::Cause cause) {
  return cause == session::Cause::kNoPort || cause == session::Cause::kPortFault || cause == session::Cause::kNoAnswer;
}

// The link check's and the port's texts say what to do; this window says
// where it is done.
QString WhereInThisWindow(session::Cause cause) {
  switch (cause) {
    case session::Cause::kNoPort:
    case session::Cause::kPortFault:
      return QStringLiteral("\n\nThe port is chosen on the LPT Setup page.");
    case session::Cause::kNoAnswer:
      return QStringLiteral("\n\nThe port test is on the LPT Setup page.");
    default:
      return {};
  }
}

}  // namespace

// Returns true when the read was taken into the session, even if a warning about doubtful or
// unsure rows was shown; the caller then has to refresh the pages. False means a stop or a failed
// read. quiet_if_silent suppresses only the warning for a read that never started: one that broke
// off part-way is still reported.
bool CMainDialog::ShowRead(const session::ReadResult& read, bool at_start, bool quiet_if_silent) {
  const session::Outcome& outcome = read.outcome;
  if (outcome.cause == session::Cause::kStopRequest) {
    StopNow(outcome.message);
    return false;
  }
  if (!read.taken) {
    if (at_start) {
      // The first line says which of the three it was: no port at all, a
      // port that failed, or a port with no switch on it.
      QString first;
      if (outcome.cause == session::Cause::kPortFault) {
        first = QStringLiteral("The parallel port could not be used for the start-up read");
      } else if (outcome.cause == session::Cause::kNoPort) {
        first = QStringLiteral("No parallel port could be used for the start-up read");
      } else {
        first = QStringLiteral("No switch answered the start-up read");
      }
      // The added hint is limited to kNoAnswer, where it names the port test. For the two port
      // causes it would only repeat the closing paragraph, which already sends the user to the LPT
      // Setup page.
      Warn(QStringLiteral("Start-up Read Failed"),
           first + QStringLiteral(", so the settings shown are not the switch's, and Save will not write them.\n\n") +
               Text(outcome.message) +
               (outcome.cause == session::Cause::kNoAnswer ? WhereInThisWindow(outcome.cause) : QString()) +
               QStringLiteral("\n\nWhen you choose the switch's port on the LPT Setup page, its settings are read "
                              "through that port."));
    } else if (read.started) {
      Warn(QStringLiteral("Switch Not Read"),
           QStringLiteral("Reading the switch through %1 failed part-way; the settings shown are unchanged.\n\n")
                   .arg(Text(session_.PortName())) +
               Text(outcome.message) + WhereInThisWindow(outcome.cause));
    } else if (!quiet_if_silent) {
      Warn(QStringLiteral("Switch Not Read"),
           QStringLiteral("The switch could not be read through %1.\n\n").arg(Text(session_.PortName())) +
               Text(outcome.message) + WhereInThisWindow(outcome.cause));
    }
    return false;
  }
  if (outcome.cause == session::Cause::kDoubt) {
    Warn(QStringLiteral("Settings Not Confirmed"),
         QStringLiteral("The switch's settings were read, but %1.\n\nSave will not write them back until a read "
                        "of the switch is confirmed. Check the cable, then run the port test on the LPT Setup "
                        "page.")
             .arg(Text(outcome.message)));
  } else if (outcome.cause == session::Cause::kUnsureRows) {
    Warn(QStringLiteral("Settings Not Read Reliably"),
         Text(outcome.message) + RowList(read.unsure_rows) +
             QStringLiteral("\n\nA save will not write them back unless you change them. Check the cable, then run "
                            "the port test on the LPT Setup page."));
  }
  return true;
}

// The display is refreshed only after a read that was taken. After a failed one the pages stay as
// they are, as the warning in ShowRead has told the user.
bool CMainDialog::ReadSwitch(bool quiet_if_silent) {
  const bool taken = ShowRead(session_.ReadSwitch(), false, quiet_if_silent);
  if (taken) {
    ReloadPages();
    ShowOrigin();
    UpdateModified();
  }
  return taken;
}

// A newly chosen port starts a read only while the settings shown come from no switch; settings
// read earlier, loaded from a file or set to the defaults are not replaced merely because the port
// changed. The quiet read lets the user try several ports without a warning for each one that
// stays silent.
void CMainDialog::OnPortChosen() {
  if (origin() != ImageOrigin::kNoSwitch || link_.LptBaseAddress() == 0) return;
  if (ReadSwitch(true)) {
    Tell(QStringLiteral("The switch answered on %1. Its settings were read and are shown now; Save writes them "
                        "back with your changes.")
             .arg(Text(session_.PortName())));
  }
}

// Agreeing here does not continue the save. ShowSave receives kNotFromSwitch with the new read,
// shows its settings and asks the user to make the changes and save again, because what was shown
// before had not come from a switch.
bool CMainDialog::ReadSwitchInstead() {
  return Ask(QStringLiteral("Nothing Written"),
             QStringLiteral("Nothing was written. The settings shown did not come from a switch: no switch answered "
                            "when they were read, and saving them would overwrite every setting of the switch.\n\n"
                            "Read the switch through %1 now? Its settings then replace the ones shown, and you can "
                            "make your changes and save.")
                 .arg(Text(session_.PortName())),
             QStringLiteral("Read the switch"), QStringLiteral("Cancel"));
}

// The answer is also kept in read_before_review_. ConfirmPlan, which comes later in the same save,
// uses it to reload the pages, so that the review does not stand in front of values from the
// earlier read.
bool CMainDialog::ReadAgain(const std::string& doubt) {
  read_before_review_ =
      Ask(QStringLiteral("Nothing Written"),
          QStringLiteral("Nothing was written. When the switch was read, %1, so the settings you did not change may "
                         "be wrong, and saving would write them back.\n\nRead the switch again now? Your changes "
                         "are kept.")
              .arg(Text(doubt)),
          QStringLiteral("Read again"), QStringLiteral("Cancel"));
  return read_before_review_;
}

bool CMainDialog::RereadRows(const std::vector<int>& rows) {
  read_before_review_ =
      Ask(QStringLiteral("Nothing Written"),
          QStringLiteral("Nothing was written. %1 settings you did not change could not be read reliably, and saving "
                         "would write back values that may be wrong:%2\n\nRead them again now?")
              .arg(rows.size())
              .arg(RowList(rows)),
          QStringLiteral("Read again"), QStringLiteral("Cancel"));
  return read_before_review_;
}

// Decides whether anything is written. A stop refuses, and a revert passes without a review
// because the user's answer, or the end of the time, has already decided it. Otherwise the heading
// follows one of three cases: the switch's settings are unknown, nothing differs, or a counted
// list of changes is shown.
bool CMainDialog::ConfirmPlan(const session::Plan& plan) {
  if (!stop_report_.empty()) return false;
  if (reverting_) return true;
  // Rows read again take new values where the user changed nothing.
  if (read_before_review_) ReloadPages();
  const QString port = Text(session_.PortName());
  QString heading;
  if (!plan.switch_known) {
    heading = QStringLiteral(
                  "The switch was not read, so the changes cannot be listed: every setting shown here "
                  "is written to the switch on %1.")
                  .arg(port);
  } else if (plan.changes.empty()) {
    heading = QStringLiteral(
                  "Nothing changes: the switch on %1 already holds these settings. Saving writes them "
                  "again and commits them.")
                  .arg(port);
  } else {
    heading = QStringLiteral("%1 %2 on the switch on %3, against what it held when it was read:")
                  .arg(plan.changes.size())
                  .arg(plan.changes.size() == 1 ? QStringLiteral("setting will change")
                                                : QStringLiteral("settings will change"))
                  .arg(port);
  }
  // Only against settings a switch gave can a save be undone.
  bool revert = false;
  // The null pointer tells the review that there is nothing to go back to. When a revert was
  // chosen, the old settings are copied now, before the first write, because KeepOrRevert needs
  // them after the save has replaced them on the switch.
  const bool go = CReviewDialog::Confirm(this, heading, plan.changes, confirm_text_,
                                         session_.switch_settings() != nullptr ? &revert : nullptr) &&
                  stop_report_.empty();
  if (go && revert) revert_to_ = *session_.switch_settings();
  return go;
}

// True means that the settings were kept and ShowSave may report the save as completed. False
// means that they were saved back, that saving them back was tried and its result already shown,
// or that a stop came. After a revert the window stays open with the old settings on its pages.
bool CMainDialog::KeepOrRevert() {
  // The old image is copied out first because the RunSave below clears revert_to_. With it empty,
  // the ShowSave of the nested save cannot ask the keep question again.
  const core::RegisterImage old = *revert_to_;
  revert_to_.reset();
  if (CKeepDialog::Keep(this, options_.keep_within)) return true;
  // A stop signal rejects the keep dialog through StopNow, which looks here like a refusal to
  // keep. No new save is started then, and the general report that StopNow stored is replaced by
  // one that says what the switch now holds.
  if (!stop_report_.empty()) {
    stop_report_ =
        "the save had completed, but the stop came while the window asked to keep the new settings: they were "
        "neither kept nor saved back, and the switch holds them.";
    return false;
  }
  session_.LoadImage(old, "the settings before the save");
  // While this flag is set, RunSave skips the refusal check, ConfirmPlan accepts without asking,
  // and ShowSave leaves the window open after success. It is cleared straight after the save, so
  // that the user's next save is reviewed again.
  reverting_ = true;
  RunSave(false, QStringLiteral("The settings the switch held before the save were saved back."));
  reverting_ = false;
  ReloadPages();
  return false;
}

// Both callbacks must be set, and an empty description means that there is no change to offer. The
// revert works on this window's session, so the pages, the origin and the modified mark are
// refreshed whether or not it succeeded; its report serves both messages.
void CMainDialog::OfferUnattendedRevert() {
  if (!options_.unattended_change || !options_.revert_unattended) return;
  const std::string change = options_.unattended_change(link_.SelectedPort());
  if (change.empty()) return;
  if (!Ask(QStringLiteral("Change Not Confirmed"), Text(change) + QStringLiteral("\n\nSave the old settings back now?"),
           QStringLiteral("Revert Now"), QStringLiteral("Not Now")))
    return;
  std::string report;
  const bool reverted = options_.revert_unattended(session_, link_.SelectedPort(), report);
  ReloadPages();
  ShowOrigin();
  UpdateModified();
  if (reverted) {
    Tell(Text(report));
  } else {
    Warn(QStringLiteral("Revert Failed"), Text(report));
  }
}

// No is the outcome for a stop signal too, so rows that did not read back are committed only on an
// explicit yes. After a no, ShowSave adds no message of its own.
bool CMainDialog::CommitAnyway(const std::vector<core::RowMismatch>& rows) {
  return Ask(QStringLiteral("Settings Did Not Read Back"),
             Text(session::NotReadBackText(rows.size())) + QStringLiteral(":") + MismatchList(rows) +
                 QStringLiteral("\n\nNothing has been committed. Check the cable and run the port test, then save "
                                "again. Commit anyway only if you know that these registers read back differently."),
             QStringLiteral("Commit anyway"), QStringLiteral("Do not commit"));
}

void CMainDialog::SaveConfiguration() {
  // The LPT page uses the same link_, so a test still pending there is stopped before the save
  // starts its own transfers. SaveFactoryDefaults does this for the same reason; the text set next
  // is passed to the review.
  lpt_setup_.StopPendingTest();
  confirm_text_ = QStringLiteral("Save");
  RunSave(false, QStringLiteral("Save completed"));
}

void CMainDialog::SaveFactoryDefaults() {
  lpt_setup_.StopPendingTest();
  confirm_text_ = QStringLiteral("Save Defaults");
  RunSave(true, QStringLiteral("Save Default completed"));
}

// Runs one save from the first check to the final message, for the Save button, the factory
// defaults and the revert alike. session_ puts its questions to this object and returns with armed
// set if a commit has begun; that commit must be ended with EndCommit before the result can be
// shown.
void CMainDialog::RunSave(bool defaults, const QString& completed_text) {
  // Both values belong to a single save. A leftover would make the next review reload pages
  // without cause, or offer to keep or revert a save for which the user had not asked it.
  read_before_review_ = false;
  revert_to_.reset();
  if (options_.save_refusal && !reverting_) {
    if (const std::string why = options_.save_refusal(link_.SelectedPort()); !why.empty()) {
      Warn(QStringLiteral("Save Refused"), Text(why));
      return;
    }
  }
  session::SaveResult result = defaults ? session_.SaveFactoryDefaults(*this) : session_.Save(*this);
  // The pages show what the switch is being sent (the defaults, rows read
  // again), or the user's own settings again when nothing went out.
  if (defaults || result.read_first != session::ReadFirst::kNone) ReloadPages();
  if (result.armed) {
    // The dialog is ended a little early, and the pulse's last moments are a
    // spin: a wake-up and the event loop take longer than the pulse may run
    // over (a millisecond or more), a spin of this length does not. Ended
    // earlier by the user or a stop signal, the session tells so by the clock.
    wait_thread_.StartUntil(result.deadline - kCommitEndSpin, saving_.MakeEndRequest(tk::kResultOk));
    // The modal dialog keeps the user off the settings while the commit runs. kResultOk comes from
    // the wait thread near the deadline, and only then is the rest waited out in the loop. Any
    // other result goes directly to EndCommit, so that a cancelled wait is not prolonged.
    const int how = saving_.RunModal();
    wait_thread_.Cancel();
    if (how == tk::kResultOk) {
      while (std::chrono::steady_clock::now() < result.deadline) {
      }
    }
    // The result of the armed save could not yet say how the commit went, so it is replaced here;
    // ShowSave must be given this one.
    result = session_.EndCommit();
  }
  // The origin and the modified mark are updated first because ShowSave opens message boxes and
  // may end the dialog; the window behind a box should already show the new state.
  ShowOrigin();
  UpdateModified();
  ShowSave(result, completed_text);
}

// Turns the result into one message and decides whether the window closes. A stop is handled
// first, then the link causes, then the rest. Only a completed save that is no revert closes the
// window with kResultOk; after a failure it stays open so that the user can try again.
void CMainDialog::ShowSave(const session::SaveResult& result, const QString& completed_text) {
  using session::Cause;
  const session::Outcome& outcome = result.outcome;
  const QString why = Text(outcome.message);
  if (outcome.cause == Cause::kStopRequest) {
    StopNow(outcome.message);
    return;
  }
  if (IsLinkCause(outcome.cause)) {
    // The row count decides the wording: with 0 rows the switch still has its settings, while with
    // 5 rows the message must say that the save stopped after part of them had gone out.
    if (result.rows_written == 0) {
      Warn(QStringLiteral("Save Failed"),
           QStringLiteral("The settings were not saved.\n\n") + why + WhereInThisWindow(outcome.cause));
    } else {
      Warn(QStringLiteral("Save Stopped"), Text(session::StoppedAfterText("save", result.rows_written)) +
                                               QStringLiteral(" Solve the problem below and save again.\n\n") + why +
                                               WhereInThisWindow(outcome.cause));
    }
    return;
  }
  switch (outcome.cause) {
    case Cause::kNone:
      // OnStopSignal only ends the saving dialog and leaves the closing to this method. Without
      // this test, a stop that arrived as the commit finished would be followed by ordinary
      // questions and messages.
      if (link_.StopRequested()) {
        // The pulse was whole: the save completed, and the stop comes after it.
        StopNow("the save had completed: every register was written, read back and committed.");
        return;
      }
      // This is asked before the keep question: keeping or reverting makes sense only for a commit
      // that the switch retains. An empty string means that there is no objection.
      if (options_.commit_not_kept) {
        if (const std::string why = options_.commit_not_kept(); !why.empty()) {
          // Never "Save completed" for a commit the switch will not keep.
          Warn(QStringLiteral("Save Not Kept"),
               QStringLiteral("The settings were written, read back and committed, but %1.").arg(Text(why)));
          return;
        }
      }
      // revert_to_ is set only if the user chose a revert in the review. When KeepOrRevert gives
      // false, everything there was to say has been said, so neither the completed text nor the
      // closing of the window may follow.
      if (revert_to_ && !KeepOrRevert()) return;
      Tell(completed_text);
      if (!reverting_) EndDialog(tk::kResultOk);
      return;
    case Cause::kNotFromSwitch:
      // A read is present only if one was made after the question. If it was taken, its settings
      // are on the pages by now, since RunSave reloads them before it calls this method; if it
      // failed, ShowRead has given the reason.
      if (result.read && ShowRead(*result.read, false, false)) {
        Tell(QStringLiteral("The switch answered on %1. Its settings are shown now; make your changes and save.")
                 .arg(Text(session_.PortName())));
      }
      return;
    case Cause::kDoubt:
      if (result.read_first == session::ReadFirst::kWholeAgain) {
        Warn(QStringLiteral("Settings Not Confirmed"),
             QStringLiteral("Nothing was written. The switch was read again, but %1.\n\n%2")
                 .arg(why, QString::fromUtf8(core::kNoiseAdvice)));
      } else {
        Warn(QStringLiteral("Settings Not Confirmed"),
             QStringLiteral("Nothing was written. The settings were read again, but %1.\n\nCheck the cable and run "
                            "the port test on the LPT Setup page.")
                 .arg(why));
      }
      return;
    case Cause::kUnsureRows:
      Warn(QStringLiteral("Settings Not Read Reliably"),
           QStringLiteral("Nothing was written. These settings still do not read the same twice:%1\n\nCheck the "
                          "cable and run the port test on the LPT Setup page.")
               .arg(RowList(result.read ? result.read->unsure_rows : std::vector<int>{})));
      return;
    case Cause::kNoisy:
      Warn(QStringLiteral("Save Not Confirmed"),
           Text(session::WrittenNotCommittedText(outcome.message)) +
               QStringLiteral("\n\nCheck the cable, run the port test on the LPT Setup page, or raise the settle "
                              "time with --settle-us; then save again."));
      return;
    case Cause::kCommitNotTaken:
      Warn(QStringLiteral("Commit Failed"),
           Text(session::ReadBackNotCommittedText(outcome.message)) +
               QStringLiteral("\n\nSave again; if it fails the same way, run the port test on the LPT Setup page."));
      return;
    case Cause::kCommitCutShort:
      Warn(QStringLiteral("Commit Cut Short"), why + QStringLiteral(" Save again and let the commit run to its end."));
      return;
    case Cause::kCommitNotEnded:
      Warn(QStringLiteral("Save Not Confirmed"), Text(session::CommittedNotConfirmedText(outcome.message)));
      return;
    case Cause::kSilentAfterCommit:
      Warn(QStringLiteral("Save Not Confirmed"), QString::fromUtf8(session::kSilentAfterCommitText) +
                                                     QStringLiteral(" Save again once the problem is solved.\n\n") +
                                                     why);
      return;
    case Cause::kRowsDifferCommitted:
      Warn(QStringLiteral("Save Not Confirmed"), why + MismatchList(result.unconfirmed));
      return;
    default:
      // Declined, or rows the user chose not to commit: the user said so.
      return;
  }
}

void CMainDialog::OnStopSignal() {
  // A socket notifier keeps firing as long as its descriptor is readable, and nothing here reads
  // from it. Left enabled, it would call this slot again on each pass of the event loop.
  if (stop_notifier_ != nullptr) stop_notifier_->setEnabled(false);
  if (!stop_report_.empty()) return;
  // A save in progress sees the request itself between two transfers and
  // reports what the switch got; the commit wait ends now.
  if (saving_.IsRunning()) {
    // StopNow is not called here because its report would be wrong in the middle of a save.
    // RunSave continues after RunModal, asks EndCommit for the outcome, and ShowSave then stops
    // the window with a report of what really happened.
    saving_.EndDialog(tk::kResultCancel);
    return;
  }
  StopNow("nothing was being written to the switch.");
}

// The first report is kept, since a later call knows less about what was interrupted. It is stored
// before the boxes are closed, because each closed box returns to code that may want to ask or
// tell more and must find the stop already set.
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

void CMainDialog::UpdateModified() { setWindowModified(HasUnsavedChanges()); }

// Returns true only if the page was changed, and the filter then swallows the key. The keypad
// modifier is masked out so that the keypad's Page Up and Page Down work too. Ctrl+Shift+Tab can
// arrive as Key_Backtab or as Key_Tab with Shift, so both step backwards; Shift with a page key
// does nothing.
bool CMainDialog::ChangePageByKey(QObject* watched, const QKeyEvent& key) {
  const Qt::KeyboardModifiers mods = key.modifiers() & ~Qt::KeypadModifier;
  if (!(mods & Qt::ControlModifier) || (mods & (Qt::AltModifier | Qt::MetaModifier))) return false;
  const bool shift = (mods & Qt::ShiftModifier) != 0;
  int step = 0;
  switch (key.key()) {
    case Qt::Key_Tab:
      step = shift ? -1 : 1;
      break;
    case Qt::Key_Backtab:
      step = -1;
      break;
    case Qt::Key_PageDown:
      step = shift ? 0 : 1;
      break;
    case Qt::Key_PageUp:
      step = shift ? 0 : -1;
      break;
    default:
      break;
  }
  if (step == 0 || !sheet_.isVisible() || sheet_.PageCount() == 0) return false;
  // Keys of this window alone, and not while a list is dropped down.
  auto* target = qobject_cast<QWidget*>(watched);
  if (target == nullptr || target->window() != this || QApplication::activePopupWidget() != nullptr) return false;
  const int count = sheet_.PageCount();
  // The focus has to be looked up before the page changes, because hiding the old page moves the
  // focus away from it.
  const bool focus_on_sheet = sheet_.isAncestorOf(QApplication::focusWidget());
  // Adding count keeps the sum from going negative, since % would then give a negative index. With
  // four pages, stepping back from page 0 gives (0 - 1 + 4) % 4 = 3, and stepping on from page 3
  // gives 8 % 4 = 0.
  sheet_.SetActivePage((sheet_.ActivePageIndex() + step + count) % count);
  // The focus was on the page that went away: it goes to the tabs, as a
  // click on a tab would leave it.
  if (focus_on_sheet) sheet_.tabBar()->setFocus(Qt::TabFocusReason);
  return true;
}

bool CMainDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && ChangePageByKey(watched, static_cast<const QKeyEvent&>(*event))) {
    return true;
  }
  // Every edit is a user's click, key or wheel: look again once it is done.
  switch (event->type()) {
    case QEvent::MouseButtonRelease:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
      // A burst of events shares one check: while the timer is pending, further events leave it
      // alone. Only events that end an action are used, so a key held down is checked when it is
      // released.
      if (!modified_check_.isActive()) modified_check_.start();
      break;
    default:
      break;
  }
  return tk::Dialog::eventFilter(watched, event);
}

void CMainDialog::OnCancel() {
  // After a stop the window has to close without a question. Otherwise the count comes from a plan
  // against the switch, such as "3 settings the switch does not hold yet"; without known switch
  // settings there is nothing to count against, so the loaded file is named instead.
  if (stop_report_.empty() && HasUnsavedChanges()) {
    const session::Plan plan = session_.PlanFor(image());
    const std::size_t n = plan.changes.size();
    const QString what = plan.switch_known ? QStringLiteral("%1 %2 the switch does not hold yet")
                                                 .arg(n)
                                                 .arg(n == 1 ? QStringLiteral("setting") : QStringLiteral("settings"))
                                           : QStringLiteral("the settings of %1").arg(Text(session_.loaded_file()));
    if (!Ask(QStringLiteral("Unsaved Changes"),
             QStringLiteral("You have unsaved changes: %1. Close without saving them?").arg(what),
             QStringLiteral("Close Without Saving"), QStringLiteral("Go Back"))) {
      return;
    }
  }
  EndDialog(tk::kResultCancel);
}

// The text is handed to the Files page and does not follow the session by itself, so this must be
// called after each step that can change the origin, such as a read, a load or a save.
void CMainDialog::ShowOrigin() {
  QString text;
  switch (origin()) {
    case ImageOrigin::kNoSwitch:
      text = QStringLiteral(
          "Not from a switch: no switch answered when the settings were read. Choose its port on "
          "the LPT Setup page, or load a file.");
      break;
    case ImageOrigin::kSwitch:
      text = QStringLiteral("Read from the switch on %1.").arg(Text(session_.PortName()));
      break;
    case ImageOrigin::kFactoryDefaults:
      text = QStringLiteral("The factory defaults.");
      break;
    case ImageOrigin::kFile:
      text = QStringLiteral("Loaded from %1.").arg(Text(session_.loaded_file()));
      break;
  }
  files_.ShowOrigin(text);
}

namespace {

// The two kinds of file in the file dialogs. Saving, the type chosen decides
// what is written (the dialog changes the name's ending with it); loading,
// the content tells them apart, so one type shows both.
constexpr const char* kRegistersFileType = "Configuration files (*.conf)";
constexpr const char* kWordsFileType = "Settings in words (*.toml)";
constexpr const char* kLoadFileTypes = "Configuration files and settings in words (*.conf *.toml);;All files (*)";

QString SettingsCount(std::size_t n) {
  return QStringLiteral("%1 %2").arg(n).arg(n == 1 ? QStringLiteral("setting") : QStringLiteral("settings"));
}

}  // namespace

void CMainDialog::OnSaveToFile() {
  const QString registers = QString::fromUtf8(kRegistersFileType);
  const QString words = QString::fromUtf8(kWordsFileType);
  QString chosen = registers;
  const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save Settings to File"),
                                                    QStringLiteral("switch.conf"), registers + ";;" + words, &chosen);
  if (path.isEmpty()) return;
  // The format follows the chosen type and not the name's ending: "a.toml" saved under the
  // configuration type is written as registers. Any type string other than the one for words also
  // means registers.
  const core::FileFormat format = chosen == words ? core::FileFormat::kWords : core::FileFormat::kRegisters;
  if (const session::Outcome saved = session_.SaveFile(path.toStdString(), format); !saved.ok()) {
    Warn(QStringLiteral("File Not Saved"),
         QStringLiteral("The settings were not saved to the file.\n\n") + Text(saved.message));
    // The empty text removes the result of an earlier save or load, so that an old success does
    // not stand on the page after this failure.
    files_.ShowResult(QString());
    return;
  }
  files_.ShowResult(format == core::FileFormat::kWords
                        ? QStringLiteral("Saved the settings shown to %1 as settings in words.").arg(path)
                        : QStringLiteral("Saved the settings shown to %1.").arg(path));
}

// The file is read into a local image and handed to the session only after it was read without
// error, so a bad file or a cancelled question leaves the settings shown untouched.
void CMainDialog::OnLoadFromFile() {
  const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Load Settings from File"), QString(),
                                                    QString::fromUtf8(kLoadFileTypes));
  if (path.isEmpty()) return;
  const std::string file = path.toStdString();
  // A file in words names only some settings; the others keep what the
  // switch was last read to hold, never what the pages show, so that the
  // review counts exactly what the file changes on the switch.
  session::Fill fill = session::Fill::kMerge;
  core::RegisterImage loaded;
  core::FileFormat format = core::FileFormat::kRegisters;
  session::Outcome outcome = session::ReadFile(file, loaded, session_.BaseFor(fill), &format);
  if (outcome.cause == session::Cause::kSwitchNotRead) {
    if (!Ask(QStringLiteral("Switch Not Read"),
             QStringLiteral("%1 is a settings file in words: it names only some settings, and the others keep what "
                            "the switch holds. The switch has not been read, so what it holds is not known.\n\n"
                            "Load the file onto the factory defaults instead? Every setting it does not name then "
                            "takes its factory value. Or choose the switch's port on the LPT Setup page, so that "
                            "the switch is read, and load the file again.")
                 .arg(path),
             QStringLiteral("Load onto Defaults"), QStringLiteral("Cancel"))) {
      files_.ShowResult(QStringLiteral("%1 was not loaded: the switch has not been read, and a settings file in "
                                       "words is merged onto what it holds.")
                            .arg(path));
      return;
    }
    // The base is an argument of ReadFile, so the file must be read a second time to fill the
    // settings it does not name from the other base. The changed fill also makes merged false
    // below, which selects the matching message.
    fill = session::Fill::kReplace;
    outcome = session::ReadFile(file, loaded, session_.BaseFor(fill), &format);
  }
  if (!outcome.ok()) {
    Warn(QStringLiteral("File Not Loaded"),
         QStringLiteral("The file was not loaded; the settings shown are unchanged.\n\n") + Text(outcome.message));
    return;
  }
  // A registers file leaves fill at kMerge, so the format has to be tested as well. Registers give
  // false, words over a switch that was read give true, and words over the defaults give false
  // because fill was changed to kReplace.
  const bool merged = format == core::FileFormat::kWords && fill == session::Fill::kMerge;
  session_.LoadImage(loaded, file, merged ? session::Fill::kMerge : session::Fill::kReplace);
  ReloadPages();
  ShowOrigin();
  if (format == core::FileFormat::kRegisters) {
    files_.ShowResult(QStringLiteral("Loaded %1. Save writes these settings to the switch.").arg(path));
  } else if (merged) {
    // The plan is made after LoadImage, so it compares the merged image with the switch. It thus
    // counts only real differences: a file that names ten settings of which the switch already
    // holds eight is reported as changing 2 settings.
    const session::Plan plan = session_.PlanFor(image());
    files_.ShowResult(
        plan.changes.empty()
            ? QStringLiteral("Loaded %1 onto the switch's settings: the switch already holds them all.").arg(path)
            : QStringLiteral("Loaded %1 onto the switch's settings: it changes %2. Save lists them before it writes "
                             "anything.")
                  .arg(path, SettingsCount(plan.changes.size())));
  } else {
    files_.ShowResult(QStringLiteral("Loaded %1 onto the factory defaults. The switch has not been read, so Save "
                                     "writes every setting.")
                          .arg(path));
  }
  UpdateModified();
}

}  // namespace app
