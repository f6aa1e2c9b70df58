// The main dialog and the saving dialog.
#include "app/main_dialog.h"

#include <QAbstractButton>
#include <QPoint>
#include <QRect>

#include "app/app_icon.h"
#include "app/templates.h"
#include "core/register_image.h"
#include "dialogs/trunk_dialog.h"
#include "dialogs/vlan_dialog.h"

namespace app {

CSavingDialog::CSavingDialog(QWidget* parent) : tk::Dialog(kSavingDialogTemplate, parent) {}

CMainDialog::CMainDialog(std::unique_ptr<core::PortIo> port, MainDialogOptions options)
    : tk::Dialog(kMainDialogTemplate, nullptr),
      options_(std::move(options)),
      link_(std::move(port)),
      sheet_(this),
      link_setup_(image_),
      port_qos_(image_),
      lpt_setup_(link_),
      saving_(this),
      icon_(ApplicationIcon()) {
  sheet_.hide();
}

CMainDialog::~CMainDialog() = default;

void CMainDialog::OnInitDialog() {
  tk::MessageBox(this, QString::fromUtf8(kStartupNote), QStringLiteral("Note"));
  tk::Dialog::OnInitDialog();
  setWindowIcon(icon_);
  if (!options_.title_suffix.isEmpty()) {
    setWindowTitle(QString::fromUtf8(dialog_template().caption) + options_.title_suffix);
  }

  core::LoadConfiguration(link_, image_);
  // The link itself cannot tell whether a switch listened; say so once
  // rather than show values that never came from one.
  const core::LinkCheck check = core::CheckLink(link_);
  if (!check.ok()) {
    tk::MessageBox(this,
                   QStringLiteral("No switch answered the start-up read, so the settings shown are not the "
                                  "switch's.\n\n") +
                       QString::fromStdString(check.message),
                   QStringLiteral("Message"));
  }

  sheet_.AddPage(&link_setup_);
  sheet_.AddPage(&port_qos_);
  sheet_.AddPage(&lpt_setup_);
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
}

void CMainDialog::OnTrunking() {
  dialogs::CTrunkDialog dialog(this, image_);
  dialog.RunModal();
}

void CMainDialog::ReloadPages() {
  link_setup_.LoadFromImage();
  port_qos_.LoadFromImage();
}

void CMainDialog::SaveConfiguration() { RunSaveSequence(QStringLiteral("Save completed")); }

void CMainDialog::SaveFactoryDefaults() {
  // Kept so that a failed save gives the user's own settings back.
  edits_before_defaults_ = image_;
  image_.LoadFactoryDefaults();
  ReloadPages();
  // Only a save that wrote nothing gives the edits back: once the defaults
  // went out, the pages keep showing what the switch was sent.
  if (RunSaveSequence(QStringLiteral("Save Default completed")) == SaveOutcome::kNotWritten) {
    image_ = edits_before_defaults_;
    ReloadPages();
  }
}

CMainDialog::SaveOutcome CMainDialog::RunSaveSequence(const QString& completed_text) {
  // A save that cannot have reached a switch says what failed and keeps the
  // program, and every edit, for another try.
  const auto report_failure = [this](const QString& what, const core::LinkCheck& check) {
    tk::MessageBox(this, what + QStringLiteral("\n\n") + QString::fromStdString(check.message),
                   QStringLiteral("Message"));
  };

  const core::LinkCheck begun = core::BeginSave(link_, image_);
  if (!begun.ok()) {
    report_failure(QStringLiteral("The settings were not saved."), begun);
    return SaveOutcome::kNotWritten;
  }
  wait_thread_.Start(options_.commit_wait, saving_.MakeEndRequest(tk::kResultOk));
  saving_.RunModal();
  const core::LinkCheck finished = core::FinishSave(link_);
  if (!finished.ok()) {
    report_failure(QStringLiteral("The settings were written, but the switch did not confirm them after the "
                                  "commit. Save again once the problem is solved."),
                   finished);
    return SaveOutcome::kUnconfirmed;
  }
  tk::MessageBox(this, completed_text, QStringLiteral("Message"));
  EndDialog(tk::kResultOk);
  return SaveOutcome::kCompleted;
}

}  // namespace app
