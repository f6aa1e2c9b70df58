// The main dialog: start-up, the property sheet with its pages, the dialog
// buttons, and the window's side of a save: its questions, the saving
// dialog for the length of the commit, and what the user is told.
#pragma once

#include <QIcon>
#include <QKeyEvent>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config_transfer.h"
#include "core/register_image.h"
#include "core/serial_link.h"
#include "core/wire_trace.h"
#include "pages/files_page.h"
#include "pages/link_setup_page.h"
#include "pages/lpt_setup_page.h"
#include "pages/port_qos_page.h"
#include "session/session.h"
#include "toolkit/toolkit.h"

namespace app {

// The saving dialog: no data, no handlers; ended by the wait thread or by
// the user (close box, Escape).
class CSavingDialog : public tk::Dialog {
 public:
  explicit CSavingDialog(QWidget* parent);
};

class StopSignals;

struct MainDialogOptions {
  // Between the two commit writes; tests shorten it.
  std::chrono::milliseconds commit_wait{core::CommitWaitMs};
  // Shown in the title so an emulated switch is never taken for a real one.
  QString title_suffix;
  // SIGINT, SIGTERM and SIGHUP end the dialog cleanly (not owned; may be null).
  StopSignals* stop_signals = nullptr;
  // The port of the start-up read (0 = LPT1) and the line settle time.
  std::uint16_t start_port = 0;
  std::chrono::nanoseconds settle = core::kLineSettleTime;
  // Records the wire from the first line change on (not owned; may be null).
  core::WireTrace* trace = nullptr;
  // How long a save that reverts unless it is kept waits to be kept.
  std::chrono::seconds keep_within{60};
  // Why a save to LPT(port+1) may not go on now (a change another program
  // made there waits to be confirmed); empty when it may. Unset: no check.
  std::function<std::string(std::uint16_t port)> save_refusal;
  // At start: a change made with --confirm-within on LPT(port+1) that
  // nothing will revert, in words; empty when none. Unset: not looked for.
  std::function<std::string(std::uint16_t port)> unattended_change;
  // Saves that change's old settings back through `session`; true when it
  // did, with what happened in `report` either way.
  std::function<bool(session::Session& session, std::uint16_t port, std::string& report)> revert_unattended;
  // After a confirmed commit: why the switch will not keep it (an emulated
  // switch whose state file could not be written); empty when it will.
  // Unset: not asked.
  std::function<std::string()> commit_not_kept;
};

// Where the settings in the image came from; the session decides what may
// be saved from it.
using ImageOrigin = session::Origin;

inline constexpr const char* kStartupNote =
    "Please select \"LPT Setup\" and click on \"Parallel Port Testing\"\n"
    "before changing the settings. The Utility can not save settings\n"
    "to the Switch if the parallel port fails the tests!\n";

// How long before the commit's deadline the saving dialog is ended; the
// rest of the pulse is spun out to the deadline itself.
inline constexpr std::chrono::milliseconds kCommitEndSpin{25};

// The window's door to its session: the widgets, the words, the questions
// as message boxes and the review; the policy is the session's.
class CMainDialog : public tk::Dialog, private session::Questions {
 public:
  // The dialog owns its link, on `port`, and its session on that link.
  explicit CMainDialog(std::unique_ptr<core::PortIo> port, MainDialogOptions options = {});
  // The same on a port it does not own, which must outlive it.
  explicit CMainDialog(core::PortIo& port, MainDialogOptions options = {});
  ~CMainDialog() override;

  // Save: the save sequence with "Save completed".
  void SaveConfiguration();
  // Default & Save: factory defaults, the two page reloads, the save
  // sequence with "Save Default completed".
  void SaveFactoryDefaults();

  session::Session& session() { return session_; }
  core::RegisterImage& image() { return session_.image(); }
  core::SerialLink& link() { return link_; }
  tk::PropertySheet& sheet() { return sheet_; }
  ImageOrigin origin() const { return session_.origin(); }
  // Transferred rows of the image that were not read consistently.
  const core::RowSet& unsure_rows() const { return session_.unsure_rows(); }
  // Empty unless a stop signal ended the dialog; then what the switch got.
  const std::string& stop_report() const { return stop_report_; }
  pages::CPortConfig& link_setup() { return link_setup_; }
  pages::PortQoS& port_qos() { return port_qos_; }
  pages::CParallelPortMenu& lpt_setup() { return lpt_setup_; }
  pages::CFilesPage& files() { return files_; }
  // The image holds settings the switch does not: edits, a loaded file, or
  // defaults not yet saved.
  bool HasUnsavedChanges() const { return session_.HasUnsavedChanges(); }
  CSavingDialog& saving_dialog() { return saving_; }

 protected:
  void OnInitDialog() override;
  void OnOK() override;  // Save is control 1, the default button
  // Cancel, Escape and the close box: asks first when there are unsaved changes.
  void OnCancel() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The session's questions, as message boxes and the review.
  bool ReadSwitchInstead() override;
  bool ReadAgain(const std::string& doubt) override;
  bool RereadRows(const std::vector<int>& rows) override;
  bool ConfirmPlan(const session::Plan& plan) override;
  bool CommitAnyway(const std::vector<core::RowMismatch>& rows) override;

  void FinishConstruction();
  void ReloadPages();
  // The save to its end: the session's save, the saving dialog for the
  // length of the commit, the session's end of it, and what the user is told.
  void RunSave(bool defaults, const QString& completed_text);
  // What the user is told of a save's result; ends the dialog when it completed.
  void ShowSave(const session::SaveResult& result, const QString& completed_text);
  // After a completed save the user chose to have reverted unless kept: the
  // countdown, and the old settings saved back unless Keep was clicked.
  // True when the save stands.
  bool KeepOrRevert();
  // At start, a change left pending with nobody to revert it: said, with
  // the offer to save its old settings back now.
  void OfferUnattendedRevert();
  // Reads the switch through the port in use; true when it gave the image.
  bool ReadSwitch(bool quiet_if_silent);
  // What the user must know of a read; true when the image holds it.
  bool ShowRead(const session::ReadResult& read, bool at_start, bool quiet_if_silent);
  // Ctrl+Tab and Ctrl+PageDown show the next page, Ctrl+Shift+Tab and
  // Ctrl+PageUp the one before, wherever the focus is in this window: on a
  // button below the sheet too, and before a focused list box could take
  // Ctrl+PageDown as a choice of its next entry. True when it changed pages.
  bool ChangePageByKey(QObject* watched, const QKeyEvent& key);
  void OnPortChosen();
  void OnSaveToFile();
  void OnLoadFromFile();
  void UpdateModified();
  void ShowOrigin();
  void OnStopSignal();
  // Ends the dialog after a stop signal, with what the switch got.
  void StopNow(std::string report);
  // Information and successes: caption "Message", no icon.
  void Tell(const QString& text);
  // Failures: a warning icon and a caption that names what failed.
  void Warn(const QString& caption, const QString& text);
  // A question whose safe answer (`no_text`) is the default.
  bool Ask(const QString& caption, const QString& text, const QString& yes_text, const QString& no_text);
  void OnVlan();
  void OnTrunking();
  void OnDefaultAndSave();

  MainDialogOptions options_;
  // The link and the session on it, which holds the configuration being
  // edited; declared before the pages, which hold references to them.
  core::SerialLink link_;
  session::Session session_;
  // The sheet is declared before its pages: members are destroyed in reverse,
  // so the pages leave the sheet before it goes.
  tk::PropertySheet sheet_;
  pages::CPortConfig link_setup_;
  pages::PortQoS port_qos_;
  pages::CParallelPortMenu lpt_setup_;
  pages::CFilesPage files_;
  CSavingDialog saving_;
  QIcon icon_;
  // The confirm button of the review the save in progress asks for, and
  // whether the save read rows again before it.
  QString confirm_text_;
  bool read_before_review_ = false;
  // What the switch held before a save that reverts unless it is kept, and
  // whether the save in progress is that revert (it asks nothing).
  std::optional<core::RegisterImage> revert_to_;
  bool reverting_ = false;
  // Runs once after user input settles, to show unsaved changes in the title.
  QTimer modified_check_;
  std::string stop_report_;
  QSocketNotifier* stop_notifier_ = nullptr;
  // Declared last, destroyed first: a wait still sleeping at exit is
  // cancelled and joined before the saving dialog goes.
  tk::WaitThread wait_thread_;
};

}  // namespace app
