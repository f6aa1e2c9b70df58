// Screenshot tour: runs the utility on the emulated switch, walks through
// every screen as a user would and saves a PNG of each into a folder.
//   screenshot_tour OUTDIR     (run under a real display, e.g. Xvfb)
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <QtTest/QTest>

#include <cstdio>
#include <memory>

#include "app/main_dialog.h"
#include "pages/files_page.h"
#include "core/port_io.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"
#include "tests/support/user_script.h"

using testing_support::ClickOk;
using testing_support::IsWidget;
using testing_support::MessageBoxCaptioned;
using testing_support::TitledDialog;
using testing_support::UserScript;

namespace {

// Set once in main before the script runs; Save and the script steps build their paths from it.
QString out_dir;

// The wait keeps the event loop running so pending repaints finish first. grab() renders the whole
// top-level window holding `w`, without the desktop around it. A failed save is only printed and
// leaves the exit status alone.
void Save(QWidget* w, const QString& name) {
  QTest::qWait(150);
  const QString path = out_dir + "/" + name + ".png";
  const bool ok = w->window()->grab().save(path);
  std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
}

// FindControl searches only the direct children of `root`, so a control on a page needs that page
// as root, not the dialog.
void Click(QWidget* root, int id) { QTest::mouseClick(tk::FindControl(root, id), Qt::LeftButton); }

// Gives up after 5 seconds with false; the steps below ignore that and take their picture anyway.
bool WaitForText(QWidget* root, int id, const QString& text) {
  return QTest::qWaitFor([&] { return tk::ControlText(root, id) == text; }, 5000);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the argument check because QApplication removes the options it knows from argc
  // and argv.
  QApplication qt(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: screenshot_tour OUTDIR\n");
    return 2;
  }
  out_dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out_dir);

  // The switch outlives the dialog, which owns the port on its cable.
  emu::EmulatedSwitch device;
  app::MainDialogOptions options;
  options.title_suffix = QStringLiteral(" - emulated switch, no hardware");
  app::CMainDialog dialog(std::make_unique<emu::EmulatedPort>(device), options);

  UserScript user;
  user.When(MessageBoxCaptioned("Note"), [](QWidget* note) {
    Save(note, "01-startup-note");
    // The whole display: where the note opens before the main window shows.
    QProcess::execute("import", {"-window", "root", out_dir + "/01-display.png"});
    ClickOk(note);
  });
  // Four steps match the main dialog, each with other actions, so the order of the When calls
  // matters.
  user.When(IsWidget(&dialog), [&](QWidget*) {
    Save(&dialog, "02-main-link-setup");
    QProcess::execute("import", {"-window", "root", out_dir + "/02-display.png"});
    dialog.sheet().setCurrentIndex(1);
    Save(&dialog, "03-port-qos");
    dialog.sheet().setCurrentIndex(2);
    Save(&dialog, "04-lpt-setup");
    Click(&dialog.lpt_setup(), 1004);
    WaitForText(&dialog.lpt_setup(), 1055, "Done.");
    Save(&dialog, "05-lpt-test-pass");
    device.SetAbsent(true);
    Click(&dialog.lpt_setup(), 1004);
    // Watches 1054, since 1055 was the one awaited in the passing run.
    WaitForText(&dialog.lpt_setup(), 1054, "Done.");
    Save(&dialog, "06-lpt-test-fail");
    device.SetAbsent(false);
    dialog.sheet().setCurrentIndex(0);
    Click(&dialog.link_setup(), 1147);  // an edit for the review: port 13's flow control
    Click(&dialog, 1177);
  });
  user.When(TitledDialog("Port Based VLAN"), [](QWidget* vlan) {
    Save(vlan, "07-vlan");
    Click(vlan, 2);
  });
  // This 1004 is the dialog's own button, not the control of the same number clicked on the LPT
  // page.
  user.When(IsWidget(&dialog), [&](QWidget*) { Click(&dialog, 1004); });
  user.When(TitledDialog("Trunking"), [](QWidget* trunk) {
    Save(trunk, "08-trunking");
    Click(trunk, 1017);  // group 1: "Port 3 and 15"
    Click(trunk, 2);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    dialog.sheet().setCurrentIndex(3);
    Click(&dialog.files(), pages::CFilesPage::kIdSaveToFile);
  });
  user.When([](QWidget* w) { return qobject_cast<QFileDialog*>(w) != nullptr; }, [](QWidget* w) {
    Save(w, "11-file-dialog");
    auto* name = w->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    // Selected text is replaced by the typing, so a name already in the field does not mix with
    // the path.
    name->selectAll();
    QTest::keyClicks(name, out_dir + "/tour.conf");
    QTest::keyClick(name, Qt::Key_Return);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    Save(&dialog, "12-files");
    Click(&dialog, 1);
  });
  user.When(testing_support::ReviewShown(), [](QWidget* review) {
    Save(review, "13-review");
    testing_support::ConfirmReview(review);
  });
  // Presses nothing, only takes the picture. File numbers do not follow the step order: 09 comes
  // after 13.
  user.When(TitledDialog("Dialog"), [](QWidget* saving) { Save(saving, "09-saving"); });
  user.When(MessageBoxCaptioned("Message"), [](QWidget* box) {
    Save(box, "14-save-completed");
    ClickOk(box);
  });
  dialog.RunModal();
  // 1 means the script did not finish; 2 above means the folder argument was absent.
  return user.Done() ? 0 : 1;
}
