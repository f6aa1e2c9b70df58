// The main dialog end to end on the emulated switch: start-up order, Save,
// Default & Save, Cancel, the saving dialog's early close and the failures
// a save must not hide.
#include "app/main_dialog.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QMessageBox>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "app/templates.h"
#include "tests/app/app_test_support.h"
#include "pages/lpt_setup_page.h"
#include "core/port_io.h"
#include "core/register_image.h"
#include "core/serial_link.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/user_script.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;
using emu::Direction;
using app_test::StartThen;
using testing_support::ClickOk;
using testing_support::ConfirmReview;
using testing_support::ReviewShown;
using testing_support::IsWidget;
using testing_support::MessageBoxCaptioned;
using testing_support::MessageText;
using testing_support::TitledDialog;
using testing_support::UserScript;

constexpr int kLinkFlowPort13 = 1147;  // "Flow Control" box beside "Port 13": register 0x002


// Each test gets a fresh emulated switch, a port on top of it and quick dialog options. A test
// lines up the user's steps in a UserScript before it calls RunModal, because RunModal does not
// return until the window has ended; the steps then act and check from inside that call, and what
// is checked after it is the final state of the switch.
class MainDialogTest : public ::testing::Test {
 protected:
  // The start-up note dismissed, then `act` on the shown main window.
  static void Click(QWidget* root, int id) { app_test::Click(root, id); }

  // Picks the write transfers out of the switch's log, in the order the switch decoded them. The
  // result is a copy, so a test that wants the writes of one save has to call ClearTransfers just
  // before that save, or the writes of an earlier one are counted too.
  std::vector<emu::Transfer> Writes() const {
    std::vector<emu::Transfer> writes;
    for (const emu::Transfer& t : switch_.transfers()) {
      if (t.direction == Direction::kWrite) writes.push_back(t);
    }
    return writes;
  }

  // The switch received one save: 254 image rows in row order with the
  // checksum register last, then 0x01 and 0x00 to the commit register.
  void ExpectOneSave(const core::RegisterImage& image, std::uint8_t checksum) {
    // 254 image rows and two commit writes make 256. The check is fatal because the fixed indexes
    // below would otherwise run past the end of a shorter list. It ends this helper and not the
    // test that called it.
    const std::vector<emu::Transfer> writes = Writes();
    ASSERT_EQ(writes.size(), 256u);
    // The row counter goes through the whole image while i advances on transferred rows alone, so
    // a skipped row shifts the image index against the write index and the two must be kept apart.
    int i = 0;
    for (int row = 0; row < core::kRegisterRows; ++row) {
      if (!core::IsTransferredRow(row)) continue;
      EXPECT_EQ(writes[i].address, core::RegisterAddressTable[row]) << "write " << i;
      EXPECT_EQ(writes[i].value, image[row].value) << "write " << i;
      ++i;
    }
    // The rows fill writes 0 to 253, so 253 is the last image row sent, the checksum. Writes 254
    // and 255 are the pair on the commit register: 0x01 arms the commit and 0x00 applies it.
    EXPECT_EQ(writes[253].address, 0x60B);
    EXPECT_EQ(writes[253].value, checksum);
    EXPECT_EQ(writes[254].address, 0xF00);
    EXPECT_EQ(writes[254].value, 0x01);
    EXPECT_EQ(writes[255].address, 0xF00);
    EXPECT_EQ(writes[255].value, 0x00);
    // A right list of values is not enough: the switch must also have seen one commit with a
    // matching checksum, and have counted neither a protocol error nor a line change that came too
    // fast.
    ASSERT_EQ(switch_.commits().size(), 1u);
    EXPECT_TRUE(switch_.commits()[0].checksum_ok);
    EXPECT_EQ(switch_.protocol_errors(), 0u);
    EXPECT_EQ(switch_.too_fast_changes(), 0u);
  }

  // The switch is declared before the port because the port is built from it. Members are
  // destroyed in reverse order, so the port goes first and is not left referring to a switch that
  // is gone.
  emu::EmulatedSwitch switch_;
  emu::EmulatedPort port_{switch_};
  // For tests that do not measure the commit. A test that needs the real three-second wait builds
  // its dialog from the port alone and leaves these out.
  MainDialogOptions fast_ = app_test::FastOptions();
};

// Follows the start-up in order: at the note the transfer log must still be empty and the window
// hidden, and by the time the window shows, the log must hold the complete read.
TEST_F(MainDialogTest, NoteComesFirstThenTheReadThenTheWindow) {
  // The register is changed behind the dialog's back, so the checksum is stored again before the
  // dialog reads the switch.
  switch_.SetRegister(0x002, 0xC1);  // port 13: flow control off
  switch_.StoreChecksum();
  CMainDialog dialog(port_, fast_);
  UserScript user;
  bool note_checked = false;
  user.When(MessageBoxCaptioned("Note"), [&](QWidget* note) {
    EXPECT_EQ(MessageText(note), QString::fromUtf8(kStartupNote));
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(switch_.transfers().empty()) << "read before the note was dismissed";
    note_checked = true;
    ClickOk(note);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    int reads = 0;
    for (const emu::Transfer& t : switch_.transfers()) reads += t.direction == Direction::kRead ? 1 : 0;
    // 254 rows twice (the second read confirms the first), then the
    // identity check.
    EXPECT_EQ(reads, 2 * 254 + 1);
    // The first sweep takes log entries 0 to 253 and the second 254 to 507, each from register
    // 0x000 to the checksum register 0x60B. The identity read of 0xFFF is entry 508, which makes
    // 509 reads.
    EXPECT_EQ(switch_.transfers()[0].address, 0x000);
    EXPECT_EQ(switch_.transfers()[253].address, 0x60B);
    EXPECT_EQ(switch_.transfers()[254].address, 0x000);
    EXPECT_EQ(switch_.transfers()[507].address, 0x60B);
    EXPECT_EQ(switch_.transfers()[508].address, 0xFFF);
    EXPECT_EQ(dialog.origin(), ImageOrigin::kSwitch);
    EXPECT_TRUE(dialog.unsure_rows().none());
    // The [*] is Qt's placeholder for the modified mark. windowTitle() returns it literally, and
    // whether a mark is drawn in its place depends on isWindowModified(), checked below.
    EXPECT_EQ(dialog.windowTitle(), "Trebo Utility V1.1[*]");
    EXPECT_EQ(dialog.windowType(), Qt::Window) << "a normal top-level window, not a dialog";
    EXPECT_FALSE(dialog.isWindowModified());
    EXPECT_EQ(dialog.sheet().currentIndex(), 0);
    EXPECT_EQ(dialog.sheet().tabText(0), "Link Setup");
    EXPECT_EQ(dialog.sheet().tabText(1), "Port QoS");
    EXPECT_EQ(dialog.sheet().tabText(2), "LPT Setup");
    for (int page = 0; page < 3; ++page) EXPECT_TRUE(dialog.sheet().PageAt(page)->IsCreated()) << page;
    // The pages show what was read: port 13's box is unchecked.
    EXPECT_FALSE(tk::Button(&dialog.link_setup(), kLinkFlowPort13).Checked());
    // A box whose register was left alone is still checked, so the clear box above comes from the
    // value 0xC1 and not from a page that was never filled.
    EXPECT_TRUE(tk::Button(&dialog.link_setup(), 1146).Checked());
    EXPECT_EQ(dialog.image()[253].value, 0);
    EXPECT_EQ(dialog.image()[254].value, 0);
    Click(&dialog, kIdCancel);
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
  EXPECT_TRUE(note_checked);
  EXPECT_TRUE(user.Done());
}

TEST_F(MainDialogTest, PagesAreShownLastFirstAndShowWhatWasRead) {
  switch_.SetRegister(0x10D, 0xBF);  // port 2 QoS option "1"
  switch_.StoreChecksum();
  std::vector<int> order;  // outlives the dialog, whose sheet still signals as it goes
  CMainDialog dialog(port_, fast_);
  // Connected after the dialog is built and before RunModal, so page changes during the start-up
  // are recorded. The connection has no context object and lasts as long as the sheet, which is
  // why the vector has to outlive the dialog.
  QObject::connect(&dialog.sheet(), &QTabWidget::currentChanged, [&order](int page) { order.push_back(page); });
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) {
    // The sheet shows its first page when it is made; then each page is made
    // active once, last first, and Link Setup stays in front.
    ASSERT_GE(order.size(), 3u);
    // The last three entries are compared because others may come before them. The size check
    // above keeps end() - 3 inside the vector.
    EXPECT_EQ(std::vector<int>(order.end() - 3, order.end()), (std::vector<int>{2, 1, 0}));
    for (int page = 0; page < 3; ++page) EXPECT_TRUE(dialog.sheet().PageAt(page)->IsCreated()) << page;
    EXPECT_EQ(dialog.sheet().currentIndex(), 0);
    // The value 0xBF put in register 0x10D shows as selection 1 in the list of port 2, while
    // another list on the page stays at 0, so the option reached the list it belongs to.
    EXPECT_EQ(tk::ComboBox(&dialog.port_qos(), 1126).Selection(), 1);
    EXPECT_EQ(tk::ComboBox(&dialog.port_qos(), 1122).Selection(), 0);
    using Lpt = pages::CParallelPortMenu;
    EXPECT_EQ(tk::ComboBox(&dialog.lpt_setup(), Lpt::kIdPortList).Text(), "LPT1");
    EXPECT_EQ(tk::ControlText(&dialog.lpt_setup(), Lpt::kIdAddress), "0x378");
    Click(&dialog, kIdCancel);
  });
  dialog.RunModal();
  EXPECT_TRUE(user.Done());
}

// With a field or a list in focus, Enter acts as the Save button; with the VLAN button in focus,
// it presses that button instead. The result code, the VLAN window and the write log must all
// agree on which of the two happened.
TEST_F(MainDialogTest, EnterSavesUnlessAPushButtonHasTheFocus) {
  using Lpt = pages::CParallelPortMenu;
  struct Case {
    const char* name;
    std::function<QWidget*(CMainDialog&)> focus;
    bool saves;
  };
  // The LPT Setup cases bring page 2 to the front before they look up the control, because a
  // widget on a hidden page cannot take the keyboard focus.
  const Case cases[] = {
      {"address field", [](CMainDialog& d) { d.sheet().SetActivePage(2); return tk::FindControl(&d.lpt_setup(), Lpt::kIdAddress); }, true},
      {"port list", [](CMainDialog& d) { d.sheet().SetActivePage(2); return tk::FindControl(&d.lpt_setup(), Lpt::kIdPortList); }, true},
      {"link speed list", [](CMainDialog& d) { return tk::FindControl(&d.link_setup(), 1014); }, true},
      {"VLAN button", [](CMainDialog& d) { return tk::FindControl(&d, kIdVlan); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the fixture's switch. Without this, the writes saved by one case would still
    // be in the log when a later case checks that nothing was written.
    switch_.ClearTransfers();
    CMainDialog dialog(port_, fast_);
    UserScript user;
    bool vlan_opened = false;
    StartThen(dialog, user, [&](QWidget*) {
      QWidget* target = c.focus(dialog);
      ASSERT_NE(target, nullptr);
      target->setFocus();
      // The key goes to the widget that really has the focus, as a real key press would. That can
      // differ from the target, since setFocus passes the focus on to a focus proxy if the widget
      // has one.
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    if (c.saves) {
      user.When(ReviewShown(), ConfirmReview);  // Enter once more confirms the review
      user.When(MessageBoxCaptioned("Message"), [](QWidget* box) {
        EXPECT_EQ(MessageText(box), "Save completed");
        ClickOk(box);
      });
    } else {
      user.When(TitledDialog("Port Based VLAN"), [&](QWidget* vlan) {
        vlan_opened = true;
        Click(vlan, 2);
      });
      // Closing the VLAN window brings the main window back with nothing saved, so the script has
      // to end it with Cancel, and the expected result is kResultCancel.
      user.When(IsWidget(&dialog), [&](QWidget*) { Click(&dialog, kIdCancel); });
    }
    EXPECT_EQ(dialog.RunModal(), c.saves ? tk::kResultOk : tk::kResultCancel);
    EXPECT_TRUE(user.Done());
    EXPECT_EQ(vlan_opened, !c.saves);
    EXPECT_EQ(Writes().empty(), !c.saves);
  }
}

// Ctrl+Tab, Ctrl+Shift+Tab, Ctrl+PageDown and Ctrl+PageUp change pages by
// real key events from wherever the focus is: Save as at start, a button
// below the sheet, a list box on a page (whose value stays), the tabs.
TEST_F(MainDialogTest, CtrlTabAndCtrlPageKeysChangePagesFromAnywhereAndLeaveListsAlone) {
  constexpr int kQosPort2 = 1126;  // Port QoS: the option list of "Port 2"
  struct Case {
    const char* name;
    std::function<QWidget*(CMainDialog&)> focus;  // nullptr: the focus as the window opened
    int start_page;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    int page_after;
  };
  const auto save = [](CMainDialog&) -> QWidget* { return nullptr; };
  const auto vlan = [](CMainDialog& d) { return tk::FindControl(&d, kIdVlan); };
  const auto qos_list = [](CMainDialog& d) { return tk::FindControl(&d.port_qos(), kQosPort2); };
  const auto tabs = [](CMainDialog& d) -> QWidget* { return d.sheet().tabBar(); };
  // The pages form a ring of four: one step back from page 0 gives 3, and one step on from page 3
  // gives 0. Shift+Tab is written as Key_Backtab because that is the key Qt reports for it.
  const Case cases[] = {
      {"Ctrl+Tab on Save at start", save, 0, Qt::Key_Tab, Qt::ControlModifier, 1},
      {"Ctrl+PageDown on Save at start", save, 0, Qt::Key_PageDown, Qt::ControlModifier, 1},
      {"Ctrl+Shift+Tab on Save at start", save, 0, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, 3},
      {"Ctrl+PageUp on VLAN", vlan, 2, Qt::Key_PageUp, Qt::ControlModifier, 1},
      {"Ctrl+Tab on the last page wraps", vlan, 3, Qt::Key_Tab, Qt::ControlModifier, 0},
      {"Ctrl+PageDown in a list box", qos_list, 1, Qt::Key_PageDown, Qt::ControlModifier, 2},
      {"Ctrl+PageUp in a list box", qos_list, 1, Qt::Key_PageUp, Qt::ControlModifier, 0},
      {"Ctrl+Tab in a list box", qos_list, 1, Qt::Key_Tab, Qt::ControlModifier, 2},
      {"Ctrl+Tab on the tabs", tabs, 1, Qt::Key_Tab, Qt::ControlModifier, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMainDialog dialog(port_, fast_);
    UserScript user;
    StartThen(dialog, user, [&](QWidget*) {
      // The application has a focus widget only while one of its windows is active, so the window
      // is activated and waited for before the focus is set or read.
      dialog.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
      // The page is changed before the focus is set, so that the target is visible when it is
      // asked to take it. A case that starts on page 0 skips the call, which leaves the focus as
      // the window opened it.
      if (c.start_page != 0) dialog.sheet().SetActivePage(c.start_page);
      if (QWidget* target = c.focus(dialog)) {
        target->setFocus(Qt::OtherFocusReason);
      } else {
        EXPECT_EQ(QApplication::focusWidget(), tk::FindControl(&dialog, kIdSave)) << "the focus at start";
      }
      QWidget* focused = QApplication::focusWidget();
      ASSERT_NE(focused, nullptr);
      // A list box has its own use for PageUp and PageDown, which move its selection. The
      // selection and the whole image are noted here so that a key which reached the list as well
      // as the sheet shows up as a change.
      const int qos_before = tk::ComboBox(&dialog.port_qos(), kQosPort2).Selection();
      const core::RegisterImage before = dialog.image();
      QTest::keyClick(focused, c.key, c.mods);
      EXPECT_EQ(dialog.sheet().ActivePageIndex(), c.page_after);
      EXPECT_EQ(tk::ComboBox(&dialog.port_qos(), kQosPort2).Selection(), qos_before);
      for (int row = 0; row < core::kRegisterRows; ++row) EXPECT_EQ(dialog.image()[row].value, before[row].value) << row;
      EXPECT_FALSE(dialog.HasUnsavedChanges());
      // A focus below the sheet stays there; one on a page that went away
      // goes to the tabs.
      QWidget* now = QApplication::focusWidget();
      // The tab bar is itself a child of the sheet, so the case that starts on the tabs takes the
      // first branch too and expects the focus to stay where it was.
      if (dialog.sheet().isAncestorOf(focused)) {
        EXPECT_EQ(now, dialog.sheet().tabBar());
      } else {
        EXPECT_EQ(now, focused);
      }
      Click(&dialog, kIdCancel);
    });
    dialog.RunModal();
    EXPECT_TRUE(user.Done());
  }
}

// Arms the port test and saves at once. The test must be disarmed before the save uses the port,
// since a transfer of its own between the two commit writes would mix with the commit; the log is
// counted at the end to show that none did.
TEST_F(MainDialogTest, PortTestPendingWhenASaveBeginsIsStoppedFirst) {
  using Lpt = pages::CParallelPortMenu;
  CMainDialog dialog(port_);  // three seconds: the test's one-second tick would fall inside
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) {
    // The log starts empty here, so the total counted at the end belongs to the save and takes in
    // anything the port test might have sent.
    switch_.ClearTransfers();
    dialog.sheet().SetActivePage(2);
    Click(&dialog.lpt_setup(), Lpt::kIdTestButton);
    ASSERT_TRUE(dialog.lpt_setup().IsTestArmed());
    Click(&dialog, kIdSave);
  });
  user.When(ReviewShown(), ConfirmReview);
  user.When(MessageBoxCaptioned("Message"), [&](QWidget* box) {
    EXPECT_EQ(MessageText(box), "Save completed");
    EXPECT_FALSE(dialog.lpt_setup().IsTestArmed());
    // The stopped test says why it stopped, and the result field is empty, so no half-finished
    // result is left standing beside the message.
    EXPECT_EQ(tk::ControlText(&dialog.lpt_setup(), Lpt::kIdReadStatus), "Test stopped: the settings are being saved.");
    EXPECT_EQ(tk::ControlText(&dialog.lpt_setup(), Lpt::kIdReadResult), "");
    ClickOk(box);
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
  ASSERT_EQ(switch_.commits().size(), 1u);
  EXPECT_TRUE(switch_.commits()[0].checksum_ok);
  // Nothing but the save's own transfers: the identity check, the write
  // pass, its two read-back sweeps, the commit writes each with its two
  // reads of the commit register, the identity check, every register read
  // once more.
  const auto& t = switch_.transfers();
  // Both indexes start at the end of the log as a mark for not found. If neither commit write is
  // there, they stay equal and the fatal check below fails before any subtraction.
  std::size_t armed = t.size(), applied = t.size();
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].address == 0xF00 && t[i].direction == Direction::kWrite) (t[i].value == 0x01 ? armed : applied) = i;
  }
  ASSERT_LT(armed, applied);
  // With the arm at index k, its two reads are k + 1 and k + 2 and the applying write is k + 3, so
  // the difference is 3.
  EXPECT_EQ(applied - armed, 3u) << "a transfer between the two commit writes besides the arm's two reads";
  // 1 identity check, 3 × 254 = 762 for the write pass and its two read-back sweeps, 6 for the
  // commit, 1 identity check and 254 final reads make 1024. A single extra transfer breaks the
  // sum.
  EXPECT_EQ(t.size(), 1u + 3 * 254 + 6 + 1 + 254);
  // Registers 0x000 to 0x023 are compared one by one with the image, so the port test left none of
  // these 36 with a value other than the one saved.
  for (std::uint16_t reg = 0x000; reg <= 0x023; ++reg) {
    EXPECT_EQ(switch_.Register(reg), dialog.image()[core::RowOfRegister(reg)].value) << reg;
  }
}

TEST_F(MainDialogTest, LayoutFollowsTemplate102) {
  CMainDialog dialog(port_, fast_);
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) {
    // Template positions are in dialog units, which depend on the font. The expected pixels are
    // worked out from the dialog's own font, so the test holds whatever font the machine provides.
    const tk::DialogUnits units(dialog.font());
    struct Case {
      int id, x, y, cx, cy;
      const char* text;
    };
    // The double ampersand is Qt's way to write a literal one in a button's text, where a single
    // one would mark a shortcut letter. text() returns it still doubled.
    const Case cases[] = {{kIdSave, 23, 276, 50, 14, "Save"},
                          {kIdCancel, 91, 276, 50, 14, "Cancel"},
                          {kIdDefaultAndSave, 171, 277, 59, 14, "Default && Save"},
                          {kIdTrunking, 249, 277, 50, 14, "Trunking"},
                          {kIdVlan, 317, 277, 50, 14, "VLAN"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      auto* button = tk::FindControlAs<QAbstractButton>(&dialog, c.id);
      ASSERT_NE(button, nullptr);
      EXPECT_EQ(button->geometry(), units.Rect(c.x, c.y, c.cx, c.cy));
      EXPECT_EQ(button->text(), c.text);
      EXPECT_TRUE(button->isVisible());
    }
    EXPECT_EQ(dialog.size(), QSize(units.X(392), units.Y(300)));
    QWidget* frame = tk::FindControl(&dialog, kIdSheetFrame);
    ASSERT_NE(frame, nullptr);
    EXPECT_FALSE(frame->isVisible());
    // The frame from the template is hidden and serves to mark the place: the sheet sits 7 pixels
    // to the left of and above the frame's top-left corner. A change to the frame's rectangle
    // moves the sheet with it.
    EXPECT_EQ(dialog.sheet().pos(), units.Rect(12, 4, 370, 268).topLeft() - QPoint(7, 7));
    EXPECT_TRUE(dialog.windowIcon().availableSizes().contains(QSize(32, 32)));
    EXPECT_TRUE(dialog.windowIcon().availableSizes().contains(QSize(16, 16)));
    Click(&dialog, kIdCancel);
  });
  dialog.RunModal();
}

TEST_F(MainDialogTest, SaveWritesTheImageCommitsForThreeSecondsAndEnds) {
  CMainDialog dialog(port_);  // the real three-second commit wait
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) {
    // Drops the start-up reads, so that the first entry of the log is the first transfer of the
    // save. The checks on front() and back() after the run depend on this.
    switch_.ClearTransfers();
    // The click puts the change in the dialog's image at once, 0xC0 to 0xC1 by setting bit 0,
    // while the switch still has its old value until the save.
    Click(&dialog.link_setup(), kLinkFlowPort13);  // flow control off on port 13
    EXPECT_EQ(dialog.image()[core::RowOfRegister(0x002)].value, 0xC1);
    Click(&dialog, kIdSave);
  });
  user.When(ReviewShown(), ConfirmReview);
  std::optional<Clock::time_point> saving_shown;
  user.When(TitledDialog("Dialog"), [&](QWidget* saving) {
    saving_shown = Clock::now();
    EXPECT_EQ(saving, &dialog.saving_dialog());
  });
  user.When(MessageBoxCaptioned("Message"), [&](QWidget* box) {
    EXPECT_EQ(MessageText(box), "Save completed");
    EXPECT_EQ(qobject_cast<QMessageBox*>(box)->icon(), QMessageBox::NoIcon);
    // The saving dialog must be gone before the message comes up, so the user is not left with two
    // windows at once.
    EXPECT_FALSE(dialog.saving_dialog().isVisible());
    ClickOk(box);
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
  ASSERT_TRUE(user.Done());
  // Identity check, the write pass and the commit, identity check again,
  // then every register read once more, the checksum register last.
  dialog.image().StoreChecksum();
  // The checksum has just been worked out again from the image, so the expected value is not
  // simply the one the save sent.
  ExpectOneSave(dialog.image(), dialog.image()[core::ChecksumRow].value);
  EXPECT_EQ(switch_.Register(0x002), 0xC1);
  const emu::Commit& commit = switch_.commits()[0];
  // The time between the write of 0x01 and the write of 0x00, as the switch saw it, must be at
  // least the full commit wait.
  EXPECT_GE(commit.applied - commit.armed, std::chrono::milliseconds(core::CommitWaitMs));
  EXPECT_EQ(switch_.transfers().front().address, 0xFFF);
  EXPECT_EQ(switch_.transfers().back().address, 0x60B);
  EXPECT_EQ(switch_.transfers().back().direction, Direction::kRead);
}

// A commit the switch took but will not keep (an emulated switch that could
// not store it) is never told as "Save completed"; the window stays open.
TEST_F(MainDialogTest, ACommitTheSwitchWillNotKeepIsNotCompleted) {
  MainDialogOptions options = fast_;
  // Stands in for a switch that takes a commit and cannot store it. The text returned here becomes
  // the end of the message the user sees, after "but" and before the full stop, so it has to read
  // as part of that sentence.
  options.commit_not_kept = [] { return std::string("the emulated switch could not keep it: disk full"); };
  CMainDialog dialog(port_, options);
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) {
    Click(&dialog.link_setup(), kLinkFlowPort13);
    Click(&dialog, kIdSave);
  });
  user.When(ReviewShown(), ConfirmReview);
  user.When(MessageBoxCaptioned("Save Not Kept"), [&](QWidget* box) {
    EXPECT_EQ(qobject_cast<QMessageBox*>(box)->icon(), QMessageBox::Warning);
    EXPECT_EQ(MessageText(box), "The settings were written, read back and committed, but the emulated switch could "
                                "not keep it: disk full.");
    // The commit did reach the switch, so the warning is about keeping it and not about a write
    // that failed.
    EXPECT_EQ(switch_.commits().size(), 1u);
    ClickOk(box);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) { Click(&dialog, kIdCancel); });
  dialog.RunModal();
  ASSERT_TRUE(user.Done());
}

// A check box in focus does not use up Enter as a push button does, so the key goes on to the
// default button and starts the save. The box itself keeps its state.
TEST_F(MainDialogTest, EnterOnACheckBoxSaves) {
  CMainDialog dialog(port_, fast_);
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) {
    QWidget* box = tk::FindControl(&dialog.link_setup(), kLinkFlowPort13);
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Return);
  });
  user.When(ReviewShown(), ConfirmReview);
  user.When(MessageBoxCaptioned("Message"), [&](QWidget* box) {
    EXPECT_EQ(MessageText(box), "Save completed");
    ClickOk(box);
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
  EXPECT_EQ(switch_.commits().size(), 1u);
}

TEST_F(MainDialogTest, DefaultAndSaveWritesFactoryValuesAndReloadsThePages) {
  switch_.SetRegister(0x002, 0xC7);  // port 13 at 10M/Half, flow control off
  switch_.SetRegister(0x109, 0xBF);  // port 13 QoS option "1"
  switch_.SetRegister(0x325, 0x77);  // a register no page shows
  switch_.StoreChecksum();
  CMainDialog dialog(port_, fast_);
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) {
    switch_.ClearTransfers();
    // Register value 0xC7 shows as entry 0 of the speed list. After the defaults are loaded the
    // same list must show entry 2, which is the factory value 0xC0, so the two checks together
    // prove the reload.
    EXPECT_EQ(tk::ComboBox(&dialog.link_setup(), 1017).Selection(), 0);
    Click(&dialog, kIdDefaultAndSave);
  });
  user.When(ReviewShown(), ConfirmReview);
  user.When(MessageBoxCaptioned("Message"), [&](QWidget* box) {
    EXPECT_EQ(MessageText(box), "Save Default completed");
    // Both pages were reloaded before the write.
    EXPECT_EQ(tk::ComboBox(&dialog.link_setup(), 1017).Selection(), 2);
    EXPECT_TRUE(tk::Button(&dialog.link_setup(), kLinkFlowPort13).Checked());
    EXPECT_EQ(tk::ComboBox(&dialog.port_qos(), 1125).Selection(), 0);
    ClickOk(box);
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
  // The image must equal the factory table row by row. The checksum row is left out because it is
  // calculated from the other rows; its value, 0x90 for the factory settings, is checked on the
  // wire just below.
  for (int row = 0; row < core::kRegisterRows; ++row) {
    if (row == core::ChecksumRow) continue;
    EXPECT_EQ(dialog.image()[row].value, core::DefaultRegisterValues[row]) << row;
  }
  ExpectOneSave(dialog.image(), 0x90);
  // No page shows this register, yet it went from 0x77 to 0x08: Default & Save replaces the
  // complete image and not just the settings a user can see.
  EXPECT_EQ(switch_.Register(0x325), 0x08);
}

TEST_F(MainDialogTest, CancelEscapeAndCloseBoxEndWithoutAPortAccess) {
  const std::pair<const char*, std::function<void(CMainDialog&)>> ways[] = {
      {"Cancel", [](CMainDialog& d) { Click(&d, kIdCancel); }},
      {"Escape", [](CMainDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
      {"close box", [](CMainDialog& d) { d.close(); }},
  };
  for (const auto& [name, act] : ways) {
    SCOPED_TRACE(name);
    CMainDialog dialog(port_, fast_);
    UserScript user;
    StartThen(dialog, user, [&](QWidget*) {
      // The trace starts after the start-up read, which needs the port, and is looked at after
      // RunModal has returned, so it covers the closing itself. It is taken at the port, below the
      // switch's decoded transfers, so even an access that forms no complete transfer would show.
      port_.StartTrace();
      act(dialog);
    });
    EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
    EXPECT_TRUE(port_.trace().empty());
    // The port is shared by the three cases, so the trace is stopped and emptied before the next
    // dialog makes its own start-up read.
    port_.StopTrace();
    port_.ClearTrace();
  }
}

// Escape in the saving dialog ends the commit wait early. The commit is then applied at once, the
// user is told that it was too short, and the window stays open for a second save, which must run
// its full time.
TEST_F(MainDialogTest, EarlyCloseCommitsAtOnceSaysItWasCutShortAndStaysOpen) {
  CMainDialog dialog(port_);  // three seconds
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) { Click(&dialog, kIdSave); });
  user.When(ReviewShown(), ConfirmReview);
  Clock::time_point closed;
  user.When(TitledDialog("Dialog"), [&](QWidget* saving) {
    // The short wait lets the commit get under way, so that Escape cuts a running commit.
    QTest::qWait(100);
    // Taken just before the key is sent. Checking that the commit was applied no earlier than this
    // ties its end to the key press, and the check against the full wait shows that it came too
    // soon.
    closed = Clock::now();
    QTest::keyClick(saving, Qt::Key_Escape);
  });
  user.When(MessageBoxCaptioned("Commit Cut Short"), [&](QWidget* box) {
    ASSERT_EQ(switch_.commits().size(), 1u);
    const emu::Commit& commit = switch_.commits()[0];
    EXPECT_LT(commit.applied - commit.armed, std::chrono::milliseconds(core::CommitWaitMs));
    EXPECT_GE(commit.applied, closed);
    // Past the wait thread's three seconds the box is still up, and so is
    // the main dialog.
    QTest::qWait(core::CommitWaitMs + 300);
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(MessageText(box).startsWith("The commit was cut short: it lasted ")) << MessageText(box).toStdString();
    EXPECT_TRUE(MessageText(box).contains(" ms of 3000, so the switch may not keep the new settings."));
    ClickOk(box);
  });
  // Still open with the edits, to save again: this time to the end.
  user.When(IsWidget(&dialog), [&](QWidget*) { Click(&dialog, kIdSave); });
  user.When(ReviewShown(), ConfirmReview);
  user.When(MessageBoxCaptioned("Message"), [&](QWidget* box) {
    EXPECT_EQ(MessageText(box), "Save completed");
    ClickOk(box);
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
  EXPECT_TRUE(user.Done());
  ASSERT_EQ(switch_.commits().size(), 2u);
  // Commit 0 is the one cut short and commit 1 the repeated save, and it is the second that must
  // have lasted the full wait.
  EXPECT_GE(switch_.commits()[1].applied - switch_.commits()[1].armed, std::chrono::milliseconds(core::CommitWaitMs));
}

TEST_F(MainDialogTest, ExitWhileTheWaitThreadSleepsIsClean) {
  // Held in an optional so that the test chooses the moment of destruction and can time it. A
  // plain local would go at the end of the scope, after the last check.
  std::optional<CMainDialog> dialog;
  dialog.emplace(port_);
  UserScript user;
  StartThen(*dialog, user, [&](QWidget*) { Click(&*dialog, kIdSave); });
  user.When(ReviewShown(), ConfirmReview);
  user.When(TitledDialog("Dialog"), [](QWidget* saving) { saving->close(); });
  user.When(MessageBoxCaptioned("Commit Cut Short"), ClickOk);
  user.When(IsWidget(&*dialog), [&](QWidget*) { Click(&*dialog, kIdCancel); });
  EXPECT_EQ(dialog->RunModal(), tk::kResultCancel);
  const Clock::time_point before = Clock::now();
  dialog.reset();  // the wait thread still sleeps: cancelled and joined
  // Gives the event loop a moment after the dialog is gone, so that an event still on its way from
  // the wait thread would be handled here, inside the test. These 50 ms count towards the limit
  // below, which is the full commit wait.
  QTest::qWait(50);
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(core::CommitWaitMs));
}

// A backend that fails part-way, as a ppdev ioctl can.
class FailingPort final : public core::PortIo {
 public:
  explicit FailingPort(core::PortIo& inner) : inner_(inner) {}
  void Write(std::uint16_t address, std::uint8_t value) override {
    // The count moves while a limit is set, and it is compared before it goes up: FailAfter(16)
    // lets writes 0 to 15 through and the 17th fails. That one and those after it record the fault
    // and do not reach the inner port.
    if (fail_after_ >= 0 && writes_++ >= fail_after_) {
      RecordFault("PPWDATA failed on /dev/parport0: Input/output error");
      return;
    }
    inner_.Write(address, value);
  }
  std::uint8_t Read(std::uint16_t address) override { return inner_.Read(address); }
  std::uint16_t LptBase(unsigned index) override { return inner_.LptBase(index); }
  std::string Name() const override { return "ppdev"; }
  // Starts the count afresh, so the limit is counted from this call and not from the port's first
  // write. A negative number turns the failures off again, and 0 fails the very next write.
  void FailAfter(long writes) {
    writes_ = 0;
    fail_after_ = writes;
  }

 private:
  // A reference and not a copy, so the wrapped port has to live longer than this one. The tests
  // use the fixture's port, which does.
  core::PortIo& inner_;
  long writes_ = 0;
  long fail_after_ = -1;
};

// Starts, tries to save and expects the failure message with the program
// still running and the image as the user left it; then saves for real.
class SaveFailureTest : public MainDialogTest {
 protected:
  // The link is broken after the start-up read, so the dialog begins with good data and it is the
  // save that fails. The steps are queued first and run inside RunModal below, while everything
  // they capture by reference is still alive. The defaults flag picks the button for the first
  // attempt; the second attempt is a plain Save.
  void RunFailingSave(CMainDialog& dialog, UserScript& user, const QString& expected_reason,
                      const std::function<void()>& break_link, const std::function<void()>& repair_link,
                      bool defaults = false, const QString& opening = QStringLiteral("The settings were not saved."),
                      const QString& caption = QStringLiteral("Save Failed")) {
    StartThen(dialog, user, [&, break_link, defaults](QWidget*) {
      Click(&dialog.link_setup(), kLinkFlowPort13);
      break_link();
      switch_.ClearTransfers();
      Click(&dialog, defaults ? kIdDefaultAndSave : kIdSave);
    });
    user.When(ReviewShown(), ConfirmReview);
    user.When(MessageBoxCaptioned(caption), [&, expected_reason, repair_link, opening](QWidget* box) {
      EXPECT_EQ(qobject_cast<QMessageBox*>(box)->icon(), QMessageBox::Warning);
      EXPECT_TRUE(MessageText(box).startsWith(opening)) << MessageText(box).toStdString();
      EXPECT_TRUE(MessageText(box).contains(expected_reason)) << MessageText(box).toStdString();
      EXPECT_TRUE(switch_.commits().empty());
      // Fewer than 254 writes and no commit: the save must give up at the fault and not send the
      // rest of the image.
      EXPECT_LT(Writes().size(), 254u) << "the write pass went on after the failure";
      // The link is repaired before the box is closed, because the step after this one saves again
      // as soon as the main window is back.
      repair_link();
      ClickOk(box);
    });
    user.When(IsWidget(&dialog), [&](QWidget*) {
      // Still open, the edit kept, the pages showing it.
      EXPECT_EQ(dialog.image()[core::RowOfRegister(0x002)].value, 0xC1);
      EXPECT_FALSE(tk::Button(&dialog.link_setup(), kLinkFlowPort13).Checked());
      switch_.ClearTransfers();
      Click(&dialog, kIdSave);
    });
    user.When(ReviewShown(), ConfirmReview);
    user.When(MessageBoxCaptioned("Message"), [](QWidget* box) {
      EXPECT_EQ(MessageText(box), "Save completed");
      ClickOk(box);
    });
    EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
    EXPECT_TRUE(user.Done());
    EXPECT_EQ(switch_.Register(0x002), 0xC1);
    // The failed attempt and the repeated one together leave a single commit, so the first did not
    // commit anything.
    EXPECT_EQ(switch_.commits().size(), 1u);
  }
};

TEST_F(SaveFailureTest, NoSwitchOnTheCable) {
  CMainDialog dialog(port_, fast_);
  UserScript user;
  // The link check says what to do; the window says where.
  RunFailingSave(
      dialog, user, "then run the port test.\n\nThe port test is on the LPT Setup page.",
      [&] { switch_.SetAbsent(true); }, [&] { switch_.SetAbsent(false); });
}

TEST_F(SaveFailureTest, NoPortSelected) {
  CMainDialog dialog(port_, fast_);
  UserScript user;
  RunFailingSave(
      dialog, user, "LPT1 is not a parallel port this computer lists (it has no address: \"N/A\"). Choose the port "
      "the switch is connected to and try again.\n\nThe port is chosen on the LPT Setup page.",
      [&] { dialog.link().SetLptBaseAddress(0); },
      [&] { dialog.link().SetLptBaseAddress(0x378); });
}

// Default & Save puts the factory values in the image before it writes. When the switch does not
// answer, the image and the pages must go back to the user's edit, 0xC1 in register 0x002, and the
// Save that follows writes that edit and not the defaults.
TEST_F(SaveFailureTest, DefaultAndSaveFailureGivesTheEditsBack) {
  CMainDialog dialog(port_, fast_);
  UserScript user;
  RunFailingSave(
      dialog, user, "did not answer", [&] { switch_.SetAbsent(true); }, [&] { switch_.SetAbsent(false); }, true);
}

TEST_F(SaveFailureTest, BackendFailsDuringTheWritePass) {
  // Declared before the dialog, which talks to the switch through it, so it is destroyed after the
  // dialog.
  FailingPort failing(port_);
  CMainDialog dialog(failing, fast_);
  UserScript user;
  // The link writes only what moves a line, so how many writes come before
  // row 100 depends on the values: the fault is placed from the 99th
  // decoded write, which has at most 6 writes left before row 100 begins.
  const auto fail_in_row_100 = [&] {
    // The hook sees the transfers the switch has decoded, whereas FailAfter counts raw port
    // writes, so the hook is what ties the fault to a row. Its counter starts at 0 with this save,
    // takes writes alone, and each value is passed on unchanged.
    switch_.SetRegisterHook([&, decoded = 0](Direction d, std::uint16_t, std::uint8_t v) mutable {
      // At most 6 of the 16 port writes still allowed finish row 99, and the rest go into row 100,
      // which is cut off before the switch has it. That gives the 99 registers in the message. The
      // counter equals 99 once, so the limit is not set again later.
      if (d == Direction::kWrite && ++decoded == 99) failing.FailAfter(16);
      return v;
    });
  };
  const auto repair = [&] {
    // The hook goes first: left in place, it could set a new limit during the second save. It also
    // refers to the local failing port, while the switch that holds it lives on after this test.
    switch_.SetRegisterHook(nullptr);
    failing.FailAfter(-1);
  };
  RunFailingSave(
      dialog, user, "PPWDATA failed", fail_in_row_100, repair, false,
      "The save stopped after 99 of the 254 registers had been written, and nothing was committed.",
      QStringLiteral("Save Stopped"));
}

TEST_F(MainDialogTest, SwitchSilentAfterTheCommitIsReported) {
  CMainDialog dialog(port_, fast_);
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) {
    switch_.SetRegisterHook([this](Direction d, std::uint16_t address, std::uint8_t value) -> std::uint8_t {
      // Until the commit, the identity register answers as usual, so the check before the write
      // pass succeeds. From then on it reads 0x00, which makes the second identity check the first
      // thing to fail.
      const bool after_commit = !switch_.commits().empty();
      return d == Direction::kRead && address == 0xFFF && after_commit ? 0x00 : value;
    });
    Click(&dialog, kIdSave);
  });
  user.When(ReviewShown(), ConfirmReview);
  user.When(MessageBoxCaptioned("Save Not Confirmed"), [&](QWidget* box) {
    EXPECT_TRUE(MessageText(box).contains("did not confirm")) << MessageText(box).toStdString();
    ClickOk(box);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) { Click(&dialog, kIdCancel); });
  EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
  EXPECT_TRUE(user.Done());
}

// The counterpart of a Default & Save that never reached the switch. Here the commit was made and
// just the check after it failed, so giving the old edits back would show settings the switch no
// longer has.
TEST_F(MainDialogTest, DefaultsWrittenButUnconfirmedStayOnThePages) {
  switch_.SetRegister(0x002, 0xC7);
  switch_.StoreChecksum();
  CMainDialog dialog(port_, fast_);
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) {
    switch_.SetRegisterHook([this](Direction d, std::uint16_t address, std::uint8_t value) -> std::uint8_t {
      return d == Direction::kRead && address == 0xFFF && !switch_.commits().empty() ? 0x00 : value;
    });
    Click(&dialog, kIdDefaultAndSave);
  });
  user.When(ReviewShown(), ConfirmReview);
  user.When(MessageBoxCaptioned("Save Not Confirmed"), [&](QWidget* box) {
    EXPECT_TRUE(MessageText(box).contains("did not confirm")) << MessageText(box).toStdString();
    ClickOk(box);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    // The switch holds the defaults now, and so do the image and the pages.
    EXPECT_EQ(switch_.Register(0x002), 0xC0);
    EXPECT_EQ(dialog.image()[core::RowOfRegister(0x002)].value, 0xC0);
    EXPECT_EQ(tk::ComboBox(&dialog.link_setup(), 1017).Selection(), 2);
    Click(&dialog, kIdCancel);
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
  EXPECT_TRUE(user.Done());
}

TEST_F(MainDialogTest, StartWithoutASwitchSaysSoOnce) {
  switch_.SetAbsent(true);
  CMainDialog dialog(port_, fast_);
  UserScript user;
  int messages = 0;
  user.When(MessageBoxCaptioned("Note"), ClickOk);
  user.When(MessageBoxCaptioned("Start-up Read Failed"), [&](QWidget* box) {
    ++messages;
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(MessageText(box).contains("No switch answered")) << MessageText(box).toStdString();
    ClickOk(box);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    // Leaves time for a second message to appear. If one did, it and not the main window would be
    // the active modal widget.
    QTest::qWait(50);
    EXPECT_EQ(QApplication::activeModalWidget(), &dialog);
    Click(&dialog, kIdCancel);
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
  EXPECT_EQ(messages, 1);
}

TEST_F(MainDialogTest, VlanAndTrunkingOpenModallyAndReloadNoPage) {
  CMainDialog dialog(port_, fast_);
  UserScript user;
  int opened = 0;
  StartThen(dialog, user, [&](QWidget*) {
    // A change behind the page's back: the page must not pick it up.
    dialog.image().SetBits(core::RowOfRegister(0x002), 0x01);
    // Opening and closing this window and the Trunking window must not refill the pages. The bit
    // set in the image just now is the probe, since a refilled Link Setup page would show port
    // 13's box cleared.
    Click(&dialog, kIdVlan);
  });
  user.When(TitledDialog("Port Based VLAN"), [&](QWidget* vlan) {
    ++opened;
    EXPECT_EQ(vlan->parentWidget(), &dialog);
    Click(vlan, 2);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) { Click(&dialog, kIdTrunking); });
  user.When(TitledDialog("Trunking"), [&](QWidget* trunk) {
    ++opened;
    EXPECT_EQ(trunk->parentWidget(), &dialog);
    trunk->close();
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    // The image now has bit 0 set in register 0x002, which a page filled from it shows as a clear
    // box. The box is still checked, so the page was not filled again.
    EXPECT_TRUE(tk::Button(&dialog.link_setup(), kLinkFlowPort13).Checked());
    Click(&dialog, kIdCancel);
  });
  // The change made behind the page's back is one the switch does not hold.
  user.When(MessageBoxCaptioned("Unsaved Changes"), [](QWidget* box) {
    // The count comes from comparing the image with what the switch holds: the one bit set
    // directly in the image counts as one setting, although no page shows it.
    EXPECT_TRUE(MessageText(box).startsWith("You have unsaved changes: 1 setting the switch does not hold yet."))
        << MessageText(box).toStdString();
    app_test::ClickButtonNamed(box, QStringLiteral("Close Without Saving"));
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
  EXPECT_EQ(opened, 2);
}

}  // namespace
}  // namespace app
