// A save from the window that reverts unless it is kept, through the real
// widgets on the emulated switch: the choice on the review, the countdown,
// and which of the user's actions keep the new settings (only Keep) and
// which save the old ones back.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/command_line.h"
#include "app/confirmed_change.h"
#include "app/keep_dialog.h"
#include "app/main_dialog.h"
#include "app/review_dialog.h"
#include "app/templates.h"
#include "core/port_settings.h"
#include "core/register_image.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"
#include "tests/app/app_test_support.h"
#include "tests/app/temp_dir.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/user_script.h"

namespace app {
namespace {

using app_test::Click;
using app_test::MessageSaying;
using app_test::StartThen;
using testing_support::ClickOk;
using testing_support::IsWidget;
using testing_support::MessageBoxCaptioned;
using testing_support::MessageText;
using testing_support::ReviewShown;
using testing_support::TitledDialog;
using testing_support::UserScript;

constexpr int kLinkSpeedPort13 = 1017;
constexpr std::uint8_t kPort13Before = 0xC0;  // register 0x002: 100M/Full, flow control on
constexpr std::uint8_t kPort13After = 0xC2;   // 100M/Half

// Port 13's link speed one step up, then Save with the review's choice to
// revert unless kept ticked.
void ChangeAndSaveRevertingUnlessKept(CMainDialog& dialog, UserScript& user) {
  StartThen(dialog, user, [&](QWidget*) {
    QWidget* speed = tk::FindControl(&dialog.link_setup(), kLinkSpeedPort13);
    ASSERT_NE(speed, nullptr);
    speed->setFocus();
    QTest::keyClick(speed, Qt::Key_Up);  // 100M/Full to 100M/Half
    Click(&dialog, kIdSave);
  });
  user.When(ReviewShown(), [](QWidget* w) {
    auto* review = dynamic_cast<CReviewDialog*>(w);
    ASSERT_NE(review, nullptr);
    ASSERT_NE(review->revert_box(), nullptr) << "the review offers the choice against a switch that was read";
    EXPECT_FALSE(review->revert_box()->isChecked()) << "off unless chosen";
    QTest::mouseClick(review->revert_box(), Qt::LeftButton);
    ASSERT_TRUE(review->revert_box()->isChecked());
    QTest::keyClick(w, Qt::Key_Return);
  });
}

struct Answer {
  const char* what;
  // What the user does to the countdown; empty: nothing, until it ends.
  std::function<void(CKeepDialog*)> act;
  bool keeps;
};

TEST(KeepDialogTest, OnlyKeepKeepsAndEverythingElseSavesTheOldSettingsBack) {
  const Answer answers[] = {
      {"Keep", [](CKeepDialog* k) { QTest::mouseClick(k->keep_button(), Qt::LeftButton); }, true},
      {"the time running out", {}, false},
      {"Revert Now", [](CKeepDialog* k) { QTest::mouseClick(k->revert_button(), Qt::LeftButton); }, false},
      {"Escape", [](CKeepDialog* k) { QTest::keyClick(k, Qt::Key_Escape); }, false},
      {"Enter", [](CKeepDialog* k) { QTest::keyClick(k, Qt::Key_Return); }, false},
      {"Space on the focused button", [](CKeepDialog* k) { QTest::keyClick(k->focusWidget(), Qt::Key_Space); },
       false},
      {"the close box", [](CKeepDialog* k) { k->close(); }, false},
  };
  for (const Answer& answer : answers) {
    SCOPED_TRACE(answer.what);
    emu::EmulatedSwitch device;
    emu::EmulatedPort port(device);
    MainDialogOptions options = app_test::FastOptions();
    // Long enough that a key that did nothing is seen at once, not hidden
    // behind the countdown's own end.
    options.keep_within = answer.act ? std::chrono::seconds(60) : std::chrono::seconds(1);
    CMainDialog dialog(port, options);
    UserScript user;
    ChangeAndSaveRevertingUnlessKept(dialog, user);
    user.When(TitledDialog("Keep Settings"), [&](QWidget* w) {
      auto* keep = dynamic_cast<CKeepDialog*>(w);
      ASSERT_NE(keep, nullptr);
      EXPECT_EQ(device.Register(0x002), kPort13After) << "the save completed before the question";
      if (answer.act) {
        EXPECT_EQ(keep->question()->text(), "Keep these settings? They revert in 60 s");
        EXPECT_TRUE(keep->revert_button()->isDefault());
        EXPECT_FALSE(keep->keep_button()->isDefault());
        answer.act(keep);
        EXPECT_FALSE(keep->isVisible()) << "the answer ended the question at once";
      }
    });
    if (answer.keeps) {
      user.When(MessageBoxCaptioned("Message"), [](QWidget* box) {
        EXPECT_EQ(MessageText(box), "Save completed");
        ClickOk(box);
      });
      EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
      EXPECT_EQ(device.Register(0x002), kPort13After);
    } else {
      user.When(MessageSaying("saved back"), [](QWidget* box) {
        EXPECT_EQ(MessageText(box), "The settings the switch held before the save were saved back.");
        ClickOk(box);
      });
      // The window stays, showing the settings the switch holds again.
      user.When(IsWidget(&dialog), [&](QWidget*) {
        EXPECT_EQ(device.Register(0x002), kPort13Before);
        EXPECT_EQ(dialog.image()[core::RowOfRegister(0x002)].value, kPort13Before);
        EXPECT_FALSE(dialog.isWindowModified());
        Click(&dialog, kIdCancel);
      });
      EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
    }
    EXPECT_TRUE(user.Done()) << user.StepsLeft() << " steps left";
  }
}

// Without the choice ticked a save is as it always was: no question after.
TEST(KeepDialogTest, AnUntickedReviewSavesWithoutTheQuestion) {
  emu::EmulatedSwitch device;
  emu::EmulatedPort port(device);
  CMainDialog dialog(port, app_test::FastOptions());
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) {
    QWidget* speed = tk::FindControl(&dialog.link_setup(), kLinkSpeedPort13);
    ASSERT_NE(speed, nullptr);
    speed->setFocus();
    QTest::keyClick(speed, Qt::Key_Up);
    Click(&dialog, kIdSave);
  });
  user.When(ReviewShown(), testing_support::ConfirmReview);
  user.When(MessageBoxCaptioned("Message"), [](QWidget* box) {
    EXPECT_EQ(MessageText(box), "Save completed");
    ClickOk(box);
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
  EXPECT_TRUE(user.Done());
  EXPECT_EQ(device.Register(0x002), kPort13After);
}

// A change made on the command line waits to be confirmed on the window's
// port: the window's Save is refused with the reason and writes nothing.
TEST(KeepDialogTest, ASaveWhileAChangeWaitsOnThePortIsRefused) {
  app_test::TempDir dir;
  ASSERT_EQ(setenv("XDG_STATE_HOME", (dir / "xdg").c_str(), 1), 0);
  CommandLine line;
  line.emulate = true;
  line.emulate_state = dir / "emulated-switch.conf";
  PendingRecord record;
  record.id = "1-1";
  record.port_key = PortKeyOf(line);
  record.port_name = "the emulated switch";
  record.emulate = true;
  record.emulate_state = line.emulate_state;
  record.deadline_ms = 4102444800000;
  record.change = "restore of new.conf";
  record.started_by = "tech over ssh";
  std::string problem;
  ASSERT_TRUE(PendingStore::ForUser().Create(record, core::FactoryDefaultImage(), problem)) << problem;

  emu::EmulatedSwitch device;
  emu::EmulatedPort port(device);
  MainDialogOptions options = app_test::FastOptions();
  AddPendingChangeChecks(options, line);
  CMainDialog dialog(port, options);
  UserScript user;
  user.When(MessageBoxCaptioned("Note"), ClickOk);
  // No process holds the record's watch lock, so the start offers to
  // revert; not now.
  user.When(MessageBoxCaptioned("Change Not Confirmed"), [](QWidget* box) {
    app_test::ClickButtonNamed(box, QStringLiteral("Not Now"));
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    device.ClearTransfers();
    Click(&dialog, kIdSave);
  });
  user.When(MessageBoxCaptioned("Save Refused"), [](QWidget* box) {
    EXPECT_TRUE(MessageText(box).startsWith("Nothing was written: the restore of new.conf on the emulated switch "
                                            "(started by tech over ssh) waits to be confirmed"))
        << MessageText(box).toStdString();
    ClickOk(box);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    for (const emu::Transfer& t : device.transfers()) EXPECT_NE(t.direction, emu::Direction::kWrite);
    Click(&dialog, kIdCancel);
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
  EXPECT_TRUE(user.Done());
  unsetenv("XDG_STATE_HOME");
}

// The computer was off at the deadline of a change made on the command
// line: the window's start says so and saves the old settings back when
// asked to.
TEST(KeepDialogTest, AChangeNobodyRevertedIsOfferedAtStartAndSavedBack) {
  app_test::TempDir dir;
  ASSERT_EQ(setenv("XDG_STATE_HOME", (dir / "xdg").c_str(), 1), 0);
  CommandLine line;
  line.emulate = true;
  line.emulate_state = dir / "emulated-switch.conf";
  PendingRecord record;
  record.id = "1-1";
  record.port_key = PortKeyOf(line);
  record.port_name = "the emulated switch";
  record.emulate = true;
  record.emulate_state = line.emulate_state;
  record.deadline_ms = 1000;
  record.change = "restore of new.conf";
  record.started_by = "tech over ssh";
  core::RegisterImage kept = core::FactoryDefaultImage();
  core::SetPortLinkMode(kept, core::PortSlot(13), core::LinkMode::Mode100Half);
  std::string problem;
  ASSERT_TRUE(PendingStore::ForUser().Create(record, kept, problem)) << problem;

  emu::EmulatedSwitch device;
  emu::EmulatedPort port(device);
  MainDialogOptions options = app_test::FastOptions();
  AddPendingChangeChecks(options, line);
  CMainDialog dialog(port, options);
  UserScript user;
  user.When(MessageBoxCaptioned("Note"), ClickOk);
  user.When(MessageBoxCaptioned("Change Not Confirmed"), [](QWidget* box) {
    EXPECT_TRUE(MessageText(box).contains("its deadline passed at")) << MessageText(box).toStdString();
    EXPECT_TRUE(MessageText(box).contains("cancel' saves the old settings back now")) << MessageText(box).toStdString();
    app_test::ClickButtonNamed(box, QStringLiteral("Revert Now"));
  });
  user.When(MessageBoxCaptioned("Message"), [](QWidget* box) {
    EXPECT_TRUE(MessageText(box).startsWith("Saved back the settings the emulated switch held before the restore of "
                                            "new.conf"))
        << MessageText(box).toStdString();
    ClickOk(box);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    EXPECT_EQ(device.Register(0x002), kPort13After);
    EXPECT_EQ(dialog.image()[core::RowOfRegister(0x002)].value, kPort13After) << "the window shows what it holds";
    EXPECT_FALSE(PendingStore::ForUser().Read(record.port_key).has_value());
    Click(&dialog, kIdCancel);
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
  EXPECT_TRUE(user.Done()) << user.StepsLeft() << " steps left";
  unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace app
