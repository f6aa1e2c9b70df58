// The window's review of changes, its Files page and its unsaved-changes
// state, through the real widgets on the emulated switch.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QtTest/QTest>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/main_dialog.h"
#include "app/templates.h"
#include "core/config_file.h"
#include "core/register_image.h"
#include "dialogs/vlan_template.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"
#include "pages/files_page.h"
#include "tests/app/app_test_support.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/user_script.h"

namespace app {
namespace {

using app_test::StartThen;
using emu::Direction;
using testing_support::ClickOk;
using testing_support::ConfirmReview;
using testing_support::IsWidget;
using testing_support::MessageBoxCaptioned;
using testing_support::MessageText;
using testing_support::ReviewShown;
using testing_support::UserScript;
using Files = pages::CFilesPage;

// Drives the real main dialog as a user would and checks what reaches an emulated switch. Each
// test queues steps on a UserScript, pairing a window to wait for with what to do there, and
// RunModal then plays them, so every step must be queued before it, in the order the windows
// appear. Edits change the dialog's image, Save puts up a review of the differences from the
// switch, and registers are written once that review is confirmed. After RunModal returns,
// user.Done() shows that no step was left over, and the registers show the result.
constexpr int kLinkSpeedPort13 = 1017;
constexpr int kLinkFlowPort13 = 1147;
constexpr int kQosPort2 = 1126;
constexpr int kFilesPage = 3;
// The same number as kLinkSpeedPort13 is no clash: an id is looked up under the root widget passed
// with it, here the Trunking dialog and there the link setup page.
constexpr int kTrunkGroup1Port3And15 = 1017;

using app_test::Click;
using app_test::ClickButtonNamed;

// A key on a closed combo box, as a user steps through its entries.
void KeyOn(QWidget* root, int id, Qt::Key key) {
  // A fatal assertion leaves this helper alone, so the calling step carries on after a missing
  // control, with the failure recorded.
  QWidget* control = tk::FindControl(root, id);
  ASSERT_NE(control, nullptr) << id;
  control->setFocus();
  QTest::keyClick(control, key);
}

// What the review shows: its heading and its lines.
struct Review {
  // The texts of all labels run together with no separator, which is why the tests compare only
  // its start.
  QString heading;
  std::vector<std::string> lines;
};

Review ReadReview(QWidget* w) {
  Review r;
  for (QLabel* label : w->findChildren<QLabel*>()) r.heading += label->text();
  // A review without a list widget gives no lines, the same result as an empty list.
  if (auto* list = w->findChild<QListWidget*>()) {
    for (int i = 0; i < list->count(); ++i) r.lines.push_back(list->item(i)->text().toStdString());
  }
  return r;
}

UserScript::Match FileDialogShown() {
  return [](QWidget* w) { return qobject_cast<QFileDialog*>(w) != nullptr; };
}

// Answers the desktop's file dialog with `path`, as a user typing it in.
UserScript::Act ChooseFile(const std::string& path) {
  // The path is captured by value because the act runs later, inside RunModal, when the caller's
  // argument may be gone.
  return [path](QWidget* w) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dialog, nullptr);
    // This is the object name Qt's own file dialog gives its name field, so the step depends on
    // that dialog and not a native one.
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    // Typing then replaces a suggested name instead of adding to it.
    name->selectAll();
    QTest::keyClicks(name, QString::fromStdString(path));
    QTest::keyClick(name, Qt::Key_Return);
  };
}

MainDialogOptions Fast() { return app_test::FastOptions(); }

// Gives each test a fresh switch and a directory of its own, so no register value or file carries
// over from one test to the next.
class ReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trebo-review-test-XXXXXX";
    // mkdtemp replaces the X characters inside the array itself, so the array must be writable and
    // is copied to dir_ only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  // Counts the writes still in the transfer log, so after ClearTransfers it covers only what
  // followed.
  int Writes() const {
    int n = 0;
    for (const emu::Transfer& t : switch_.transfers()) n += t.direction == Direction::kWrite;
    return n;
  }
  std::string dir_;
  // Must stay above port_, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  emu::EmulatedSwitch switch_;
  emu::EmulatedPort port_{switch_};
};

// Makes five edits across two pages and two dialogs, then saves twice: the first review is left
// with Escape and must cause no transfers, the second is confirmed and must write all five.
TEST_F(ReviewTest, ReviewListsExactlyTheChangesAndGoingBackWritesNothing) {
  CMainDialog dialog(port_, Fast());
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) {
    EXPECT_FALSE(dialog.isWindowModified());
    KeyOn(&dialog.link_setup(), kLinkSpeedPort13, Qt::Key_Up);  // 100M/Full to 100M/Half
    Click(&dialog.link_setup(), kLinkFlowPort13);               // flow control off
    dialog.sheet().SetActivePage(1);
    KeyOn(&dialog.port_qos(), kQosPort2, Qt::Key_Down);  // QoS 0 to 1
    Click(&dialog, kIdVlan);
  });
  user.When(testing_support::TitledDialog("Port Based VLAN"), [](QWidget* vlan) {
    auto* origins = tk::FindControlAs<QComboBox>(vlan, dialogs::kIdOriginList);
    ASSERT_NE(origins, nullptr);
    origins->setFocus();
    // Six steps down from port 1 reach port 7; the check below stops the step if the list starts
    // elsewhere.
    for (int step = 0; step < 6; ++step) QTest::keyClick(origins, Qt::Key_Down);  // origin port 7
    ASSERT_EQ(origins->currentText(), "7");
    Click(vlan, dialogs::DestinationBoxOfSlot(core::PortSlot(1)));  // port 7 no longer sends to port 1
    Click(vlan, dialogs::kIdVlanOk);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) { Click(&dialog, kIdTrunking); });
  user.When(testing_support::TitledDialog("Trunking"), [](QWidget* trunk) {
    Click(trunk, kTrunkGroup1Port3And15);
    Click(trunk, 1);  // OK
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    // Emptied just before Save, so the later checks see only the transfers that the click and the
    // review cause.
    switch_.ClearTransfers();
    Click(&dialog, kIdSave);
  });
  // The steps capture this by reference, so it has to live until RunModal returns.
  const std::vector<std::string> expected = {
      "Port 2: QoS 0 to 1",
      "Port 13: Link Speed 100M/Full to 100M/Half",
      "Port 13: Flow Control on to off",
      "Port 7 no longer sends to Port 1",
      "Trunk group 1: None to Port 3 and 15",
  };
  user.When(ReviewShown(), [&](QWidget* w) {
    const Review review = ReadReview(w);
    EXPECT_TRUE(review.heading.startsWith("5 settings will change on the switch on LPT1 (0x378)"))
        << review.heading.toStdString();
    // Both lists are sorted as copies, so the test fixes which lines appear but not their order.
    std::vector<std::string> lines = review.lines;
    std::vector<std::string> want = expected;
    std::sort(lines.begin(), lines.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);
    QTest::keyClick(w, Qt::Key_Escape);  // back, nothing written
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    EXPECT_EQ(Writes(), 0);
    EXPECT_TRUE(switch_.transfers().empty()) << "the review itself reads nothing either";
    // Going back keeps the edits, so the next Save has the same five to review.
    EXPECT_TRUE(dialog.isWindowModified());
    Click(&dialog, kIdSave);
  });
  user.When(ReviewShown(), ConfirmReview);
  user.When(MessageBoxCaptioned("Message"), [](QWidget* box) {
    EXPECT_EQ(MessageText(box), "Save completed");
    ClickOk(box);
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
  EXPECT_TRUE(user.Done());
  EXPECT_EQ(switch_.Register(0x002), 0xC3);         // 100M/Half (0x02), flow control off (0x01)
  EXPECT_EQ(switch_.Register(0x132) & 0x01, 0x00);  // port 7's group (slot 12) without port 1
  EXPECT_EQ(switch_.Register(0x20B) & 0x03, 0x01);  // trunk group 1: port 3 and 15
  // The masks leave the other bits unchecked: 0x38 wants bits 3 to 5 all set, and 0x30 on the next
  // line wants bit 4 set and bit 5 clear.
  EXPECT_EQ(switch_.Register(0x10D) & 0x38, 0x38);
  EXPECT_EQ(switch_.Register(0x005) & 0x30, 0x10);
}

// Starts from a switch with two settings off their defaults. Backing out of the defaults must
// leave image and switch alone, so the plain Save that follows finds nothing to change.
TEST_F(ReviewTest, DefaultAndSaveReviewsTheDefaultsAndNothingChangesIsSaidAsSuch) {
  switch_.SetRegister(0x203, 0x01);  // trunk group 0: port 1 and 13
  switch_.SetRegister(0x325, 0x77);
  // Comes after both register changes so that the stored checksum covers them.
  switch_.StoreChecksum();
  CMainDialog dialog(port_, Fast());
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) { Click(&dialog, kIdDefaultAndSave); });
  user.When(ReviewShown(), [&](QWidget* w) {
    const Review review = ReadReview(w);
    // The order counts here, unlike in the first test. Register 0x325 is listed by its address and
    // raw values.
    EXPECT_EQ(review.lines,
              (std::vector<std::string>{"Trunk group 0: Port 1 and 13 to None", "Register 0x325: 0x77 to 0x08"}));
    ClickButtonNamed(w, QStringLiteral("Go Back"));
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    EXPECT_EQ(Writes(), 0);
    EXPECT_EQ(dialog.image()[core::RowOfRegister(0x203)].value, 0x01) << "the image keeps the switch's settings";
    EXPECT_FALSE(dialog.isWindowModified());
    Click(&dialog, kIdSave);
  });
  user.When(ReviewShown(), [&](QWidget* w) {
    const Review review = ReadReview(w);
    EXPECT_TRUE(review.heading.startsWith("Nothing changes: the switch on LPT1 (0x378) already holds these settings."))
        << review.heading.toStdString();
    EXPECT_TRUE(review.lines.empty());
    // A review with nothing to change can still be confirmed, and a message box still follows.
    ConfirmReview(w);
  });
  user.When(MessageBoxCaptioned("Message"), ClickOk);
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
  EXPECT_TRUE(user.Done());
  EXPECT_EQ(switch_.Register(0x203), 0x01);
}

// Saves an edited image, undoes the edit, loads the file back, then tries a damaged file. The
// image must equal at_save after both loads, and Save must then write it to the switch.
TEST_F(ReviewTest, FileSavedFromTheWindowLoadsBackAndADamagedOneChangesNothing) {
  const std::string saved = dir_ + "/kept.conf";
  const std::string damaged = dir_ + "/damaged.conf";
  CMainDialog dialog(port_, Fast());
  UserScript user;
  core::RegisterImage at_save;
  StartThen(dialog, user, [&](QWidget*) {
    Click(&dialog.link_setup(), kLinkFlowPort13);
    dialog.sheet().SetActivePage(kFilesPage);
    // Taken after the edit and before the file is written, so it is the reference for every later
    // comparison.
    at_save = dialog.image();
    Click(&dialog.files(), Files::kIdSaveToFile);
  });
  user.When(FileDialogShown(), ChooseFile(saved));
  user.When(IsWidget(&dialog), [&](QWidget*) {
    EXPECT_EQ(tk::ControlText(&dialog.files(), Files::kIdResult),
              QString::fromStdString("Saved the settings shown to " + saved + "."));
    core::RegisterImage from_file;
    // The returned optional holds a value on failure, so an empty one means the file was read.
    ASSERT_FALSE(core::ReadConfigurationFile(saved, from_file).has_value());
    for (int row = 0; row <= core::kLastRegisterRow; ++row) EXPECT_EQ(from_file[row].value, at_save[row].value) << row;
    // Changed again in the window, then the file loaded back.
    Click(&dialog.link_setup(), kLinkFlowPort13);
    // The click above turned flow control on again, so the image differs from the file and the
    // load has something to restore.
    Click(&dialog.files(), Files::kIdLoadFromFile);
  });
  user.When(FileDialogShown(), ChooseFile(saved));
  user.When(IsWidget(&dialog), [&](QWidget*) {
    for (int row = 0; row <= core::kLastRegisterRow; ++row) EXPECT_EQ(dialog.image()[row].value, at_save[row].value);
    EXPECT_EQ(dialog.origin(), ImageOrigin::kFile);
    EXPECT_FALSE(tk::Button(&dialog.link_setup(), kLinkFlowPort13).Checked()) << "the pages show the file";
    EXPECT_EQ(tk::ControlText(&dialog.files(), Files::kIdOrigin), QString::fromStdString("Loaded from " + saved + "."));
    EXPECT_TRUE(dialog.isWindowModified());
    std::ofstream(damaged) << "trebo-utility-configuration 1\n0x000 0xZZ\n";
    Click(&dialog.files(), Files::kIdLoadFromFile);
  });
  user.When(FileDialogShown(), ChooseFile(damaged));
  user.When(MessageBoxCaptioned("File Not Loaded"), [&](QWidget* box) {
    EXPECT_TRUE(MessageText(box).startsWith(
        QString::fromStdString("The file was not loaded; the settings shown are unchanged.\n\n" + damaged + ":2: ")))
        << MessageText(box).toStdString();
    for (int row = 0; row <= core::kLastRegisterRow; ++row) EXPECT_EQ(dialog.image()[row].value, at_save[row].value);
    ClickOk(box);
  });
  // The loaded file is what Save writes, with its read-back.
  user.When(IsWidget(&dialog), [&](QWidget*) { Click(&dialog, kIdSave); });
  user.When(ReviewShown(), [&](QWidget* w) {
    // The review compares with the switch, not with the file, so of the whole loaded image only
    // one line remains.
    EXPECT_EQ(ReadReview(w).lines, (std::vector<std::string>{"Port 13: Flow Control on to off"}));
    ConfirmReview(w);
  });
  user.When(MessageBoxCaptioned("Message"), [](QWidget* box) {
    EXPECT_EQ(MessageText(box), "Save completed");
    ClickOk(box);
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
  EXPECT_TRUE(user.Done());
  // Only flow control changed, so bit 0x02, set by the speed change in the first test, stays
  // clear: 0xC1 against 0xC3.
  EXPECT_EQ(switch_.Register(0x002), 0xC1);
}

// Escape must ask while an edit is pending, and close at once when the edit has been undone.
TEST_F(ReviewTest, UnsavedChangesShowInTheTitleAndClosingAsksFirst) {
  CMainDialog dialog(port_, Fast());
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) {
    Click(&dialog.link_setup(), kLinkFlowPort13);
    // Lets the event loop run before the flag is read, so the update need not happen within the
    // click itself.
    QTest::qWait(20);
    EXPECT_TRUE(dialog.isWindowModified());
    QTest::keyClick(&dialog, Qt::Key_Escape);
  });
  user.When(MessageBoxCaptioned("Unsaved Changes"), [&](QWidget* box) {
    EXPECT_EQ(MessageText(box),
              "You have unsaved changes: 1 setting the switch does not hold yet. Close without saving them?");
    QTest::keyClick(box, Qt::Key_Return);  // the default is to go back
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    EXPECT_TRUE(dialog.isVisible());
    Click(&dialog.link_setup(), kLinkFlowPort13);  // back as the switch has it
    QTest::qWait(20);
    EXPECT_FALSE(dialog.isWindowModified());
    // Started just before the closing key, so the empty trace at the end shows that closing did
    // not touch the port.
    port_.StartTrace();
    QTest::keyClick(&dialog, Qt::Key_Escape);  // closes without asking
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
  EXPECT_TRUE(user.Done());
  EXPECT_TRUE(port_.trace().empty());
}

}  // namespace
}  // namespace app
