// The main dialog: start-up, the property sheet with its three pages, the
// dialog buttons and the save sequence.
#pragma once

#include <QIcon>
#include <QString>

#include <array>
#include <chrono>
#include <memory>

#include "core/config_transfer.h"
#include "core/register_image.h"
#include "core/serial_link.h"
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

struct MainDialogOptions {
  // Between the two commit writes; tests shorten it.
  std::chrono::milliseconds commit_wait{core::CommitWaitMs};
  // Shown in the title so an emulated switch is never taken for a real one.
  QString title_suffix;
};

inline constexpr const char* kStartupNote =
    "Please select \"LPT Setup\" and click on \"Parallel Port Testing\"\n"
    "before changing the settings. The Utility can not save settings\n"
    "to the Switch if the parallel port fails the tests!\n";

class CMainDialog : public tk::Dialog {
 public:
  // The dialog owns its link, on `port`, and its register image.
  explicit CMainDialog(std::unique_ptr<core::PortIo> port, MainDialogOptions options = {});
  ~CMainDialog() override;

  // Save: the save sequence with "Save completed".
  void SaveConfiguration();
  // Default & Save: factory defaults, the two page reloads, the save
  // sequence with "Save Default completed".
  void SaveFactoryDefaults();

  core::RegisterImage& image() { return image_; }
  core::SerialLink& link() { return link_; }
  tk::PropertySheet& sheet() { return sheet_; }
  pages::CPortConfig& link_setup() { return link_setup_; }
  pages::PortQoS& port_qos() { return port_qos_; }
  pages::CParallelPortMenu& lpt_setup() { return lpt_setup_; }
  CSavingDialog& saving_dialog() { return saving_; }

 protected:
  void OnInitDialog() override;
  void OnOK() override;  // Save is control 1, the default button

 private:
  void ReloadPages();
  enum class SaveOutcome {
    kCompleted,    // the switch took it; the dialog is ending
    kNotWritten,   // stopped before the commit: the switch kept its settings
    kUnconfirmed,  // written and committed, but the switch did not answer after
  };
  SaveOutcome RunSaveSequence(const QString& completed_text);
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
  CSavingDialog saving_;
  QIcon icon_;
  core::RegisterImage edits_before_defaults_;
  // Declared last, destroyed first: a wait still sleeping at exit is
  // cancelled and joined before the saving dialog goes.
  tk::WaitThread wait_thread_;
};

}  // namespace app
