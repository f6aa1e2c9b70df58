// The main dialog: start-up, the property sheet with its three pages, the
// dialog buttons and the save sequence.
#pragma once

#include <QIcon>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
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
};

// Where the settings in the image came from. Only settings read from a
// switch, the factory defaults or a configuration file may be saved: values
// read from no switch (an empty port, the wrong port) would overwrite every
// setting of the switch with what a floating cable returned.
enum class ImageOrigin { kNoSwitch, kSwitch, kFactoryDefaults, kFile };

inline constexpr const char* kStartupNote =
    "Please select \"LPT Setup\" and click on \"Parallel Port Testing\"\n"
    "before changing the settings. The Utility can not save settings\n"
    "to the Switch if the parallel port fails the tests!\n";

// How long before the commit's deadline the saving dialog is ended; the
// rest of the pulse is spun out to the deadline itself.
inline constexpr std::chrono::milliseconds kCommitEndSpin{25};

class CMainDialog : public tk::Dialog {
 public:
  // The dialog owns its link, on `port`, and its register image.
  explicit CMainDialog(std::unique_ptr<core::PortIo> port, MainDialogOptions options = {});
  // The same on a port it does not own, which must outlive it.
  explicit CMainDialog(core::PortIo& port, MainDialogOptions options = {});
  ~CMainDialog() override;

  // Save: the save sequence with "Save completed".
  void SaveConfiguration();
  // Default & Save: factory defaults, the two page reloads, the save
  // sequence with "Save Default completed".
  void SaveFactoryDefaults();

  core::RegisterImage& image() { return image_; }
  core::SerialLink& link() { return link_; }
  tk::PropertySheet& sheet() { return sheet_; }
  ImageOrigin origin() const { return origin_; }
  // Transferred rows of the image that were not read consistently.
  const core::RowSet& unsure_rows() const { return unsure_; }
  // Empty unless a stop signal ended the dialog; then what the switch got.
  const std::string& stop_report() const { return stop_report_; }
  pages::CPortConfig& link_setup() { return link_setup_; }
  pages::PortQoS& port_qos() { return port_qos_; }
  pages::CParallelPortMenu& lpt_setup() { return lpt_setup_; }
  pages::CFilesPage& files() { return files_; }
  // The image holds settings the switch does not: edits, a loaded file, or
  // defaults not yet saved.
  bool HasUnsavedChanges() const;
  CSavingDialog& saving_dialog() { return saving_; }

 protected:
  void OnInitDialog() override;
  void OnOK() override;  // Save is control 1, the default button
  // Cancel, Escape and the close box: asks first when there are unsaved changes.
  void OnCancel() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FinishConstruction();
  void ReloadPages();
  enum class SaveOutcome {
    kCompleted,     // the switch took it; the dialog is ending
    kNotWritten,    // nothing was written: the switch kept its settings
    kNotCommitted,  // registers written, the commit not sent
    kUnconfirmed,   // committed, but not confirmed (cut short, no answer, rows differing)
    kStopped,       // a stop signal ended it; the dialog is ending
  };
  SaveOutcome RunSaveSequence(const QString& completed_text);
  // Whether the image may be saved as it is; asks and reads where it may help.
  bool ReadyToSave();
  // Reads the whole configuration through the port in use into the image;
  // true when a switch answered and gave it.
  bool ReadSwitch(bool quiet_if_silent);
  // Takes a read's outcome: the image and its origin, the rows not read
  // consistently; says what the user must know.
  void AcceptRead(const core::ReadOutcome& read, const core::LinkCheck& check, bool at_start);
  // Why a read's values as a whole cannot be trusted (a link too noisy, a
  // checksum that does not add up); empty when they can.
  static QString ReadDoubt(const core::ReadOutcome& read);
  void OnPortChosen();
  void OnSaveToFile();
  void OnLoadFromFile();
  // The review before a write; true when the user confirmed `to_write`.
  bool ReviewChanges(const core::RegisterImage& to_write, const QString& confirm_text);
  // What the switch held when read (or last committed) against `image`.
  std::vector<std::string> ChangesFromSwitch(const core::RegisterImage& image) const;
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
  // The configuration being edited and the link it goes out on; declared
  // before the pages, which hold references to them.
  core::RegisterImage image_;
  core::SerialLink link_;
  // The sheet is declared before its pages: members are destroyed in reverse,
  // so the pages leave the sheet before it goes.
  tk::PropertySheet sheet_;
  pages::CPortConfig link_setup_;
  pages::PortQoS port_qos_;
  pages::CParallelPortMenu lpt_setup_;
  pages::CFilesPage files_;
  CSavingDialog saving_;
  QIcon icon_;
  core::RegisterImage edits_before_defaults_;
  ImageOrigin origin_ = ImageOrigin::kNoSwitch;
  // The image as last read from (or committed to) the switch, and the rows
  // of that read that two reads never agreed on.
  core::RegisterImage as_read_;
  bool have_switch_read_ = false;  // as_read_ holds what a switch gave
  core::RowSet unsure_;
  // Set while as_read_ came from a read that cannot be trusted as a whole:
  // nothing of it is written back until a new read is.
  QString read_doubt_;
  std::string loaded_file_;
  // Runs once after user input settles, to show unsaved changes in the title.
  QTimer modified_check_;
  std::string stop_report_;
  QSocketNotifier* stop_notifier_ = nullptr;
  // Declared last, destroyed first: a wait still sleeping at exit is
  // cancelled and joined before the saving dialog goes.
  tk::WaitThread wait_thread_;
};

}  // namespace app
