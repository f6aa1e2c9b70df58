// What the window does when the switch cannot be trusted: settings from no
// switch, rows that never read the same twice, rows that do not read back,
// and stop signals in the middle of a save. Real widgets, real clicks, the
// emulated switch on the cable.
#include <gtest/gtest.h>
#include <signal.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <chrono>
#include <optional>
#include <string>

#include "app/main_dialog.h"
#include "app/stop_signals.h"
#include "app/templates.h"
#include "core/register_image.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"
#include "pages/lpt_setup_page.h"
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
using testing_support::TitledDialog;
using testing_support::UserScript;
using Lpt = pages::CParallelPortMenu;

constexpr int kLinkFlowPort13 = 1147;  // "Flow Control" box beside "Port 13": register 0x002

using app_test::Click;
using app_test::MessageSaying;

// Takes a QString so the tests below can pass QStringLiteral captions straight to the shared
// helper.
void ClickButton(QWidget* w, const QString& text) { app_test::ClickButtonNamed(w, text); }

MainDialogOptions Fast() { return app_test::FastOptions(); }

// The fixture owns the switch, and each test lays its own port and dialog over it. gtest builds a
// new fixture for each test, so register values, hooks and the transfer and commit logs do not
// carry over from one test to the next. Being a member, the switch outlives the port and dialog,
// which are locals of the test body.
class TrustedSaveTest : public ::testing::Test {
 protected:
  // Counts the writes in the emulator's transfer log by adding a bool, 0 or 1, for each entry.
  // Values put in with SetRegister do not count: the first test sets one up that way and still
  // expects 0 here.
  int WritesSeen() const {
    int n = 0;
    for (const emu::Transfer& t : switch_.transfers()) n += t.direction == Direction::kWrite;
    return n;
  }
  emu::EmulatedSwitch switch_;
};

TEST_F(TrustedSaveTest, WrongPortAtStartLeavesTheSwitchUntouchedUntilItsPortIsChosen) {
  // The switch is on LPT2; the start-up read goes to LPT1, where nothing is.
  emu::EmulatedPort port(switch_, {0x378, 0x278, 0, 0}, 1);
  // 0x01 differs from the factory value, so a later reading of 0x203 tells the switch's own
  // settings from defaults. StoreChecksum has to follow, since changing a register directly leaves
  // the stored checksum out of step with the settings.
  switch_.SetRegister(0x203, 0x01);  // trunk group 0: "Port 1 and 13"
  switch_.StoreChecksum();
  // Noted before the dialog exists, to compare with after the save: the dialog first holds
  // settings that are not the switch's, and a save of those could change this register.
  const std::uint8_t vlan_rows = switch_.Register(0x102);
  CMainDialog dialog(port, Fast());
  // The steps are queued here and run while RunModal is blocking further down, so nothing inside
  // the lambdas has happened yet when the next step is queued. Their order is the order in which
  // the windows must appear, and Done() at the end tells whether the script was used up.
  UserScript user;
  user.When(MessageBoxCaptioned("Note"), ClickOk);
  user.When(MessageBoxCaptioned("Start-up Read Failed"), [&](QWidget* box) {
    EXPECT_EQ(qobject_cast<QMessageBox*>(box)->icon(), QMessageBox::Warning);
    EXPECT_TRUE(
        MessageText(box).startsWith("No switch answered the start-up read, so the settings shown are not "
                                    "the switch's, and Save will not write them."))
        << MessageText(box).toStdString();
    ClickOk(box);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    EXPECT_EQ(dialog.origin(), ImageOrigin::kNoSwitch);
    // An edit made on settings that are not the switch's. It gives Save something to write, so the
    // refusal that follows is not just the result of having no change.
    Click(&dialog.link_setup(), kLinkFlowPort13);
    Click(&dialog, kIdSave);
  });
  // Refused, and Enter answers the question with the safe button.
  user.When(MessageSaying("The settings shown did not come from a switch"), [&](QWidget* box) {
    EXPECT_TRUE(MessageText(box).startsWith("Nothing was written."));
    EXPECT_TRUE(MessageText(box).contains("Read the switch through LPT1 (0x378) now?"));
    EXPECT_EQ(WritesSeen(), 0);
    // Return presses the message box's default button. The next step finds the dialog open again
    // with still no write, so the default answer neither saves nor closes the window.
    QTest::keyClick(box, Qt::Key_Return);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    EXPECT_EQ(WritesSeen(), 0);
    EXPECT_EQ(switch_.Register(0x203), 0x01);
    // Choosing the port the switch is on reads it through that port.
    dialog.sheet().SetActivePage(2);
    auto* list = tk::FindControlAs<QComboBox>(&dialog.lpt_setup(), Lpt::kIdPortList);
    // An ASSERT in a lambda leaves that lambda and not the test. If the list is missing, the step
    // ends here and the script goes on waiting for the next window.
    ASSERT_NE(list, nullptr);
    // The list counts from 0, so index 1 is LPT2 at 0x278, the port this switch is wired to.
    list->setCurrentIndex(1);
    // QComboBox emits activated for a choice made by the user, not for setCurrentIndex, so the
    // test has to emit it to set off the reading of the newly chosen port.
    emit list->activated(1);
  });
  user.When(MessageSaying("The switch answered on LPT2 (0x278)."), [&](QWidget* box) {
    // The origin has moved from kNoSwitch to kSwitch, which is what lets the later Save go
    // through. The image is indexed by row, not by address, hence RowOfRegister.
    EXPECT_EQ(dialog.origin(), ImageOrigin::kSwitch);
    EXPECT_EQ(dialog.image()[core::RowOfRegister(0x203)].value, 0x01);
    EXPECT_EQ(WritesSeen(), 0);
    ClickOk(box);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    // The pages show the switch's settings now: port 13's flow control is on.
    EXPECT_TRUE(tk::Button(&dialog.link_setup(), kLinkFlowPort13).Checked());
    // The click made before the switch was read is gone: the box is checked again, as the switch
    // has it. This click is therefore the one edit, turning flow control off, which sets bit 0 of
    // register 0x002: 0xC0 becomes 0xC1.
    Click(&dialog.link_setup(), kLinkFlowPort13);
    Click(&dialog, kIdSave);
  });
  user.When(ReviewShown(), ConfirmReview);
  user.When(MessageSaying("Save completed"), ClickOk);
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
  EXPECT_TRUE(user.Done());
  EXPECT_EQ(switch_.Register(0x002), 0xC1);  // the one edit
  EXPECT_EQ(switch_.Register(0x203), 0x01);  // the rest as the switch had it
  EXPECT_EQ(switch_.Register(0x102), vlan_rows);
  // Stops the test before commits()[0] is read from an empty list. One commit also shows that the
  // refused Save left none behind.
  ASSERT_EQ(switch_.commits().size(), 1u);
  EXPECT_TRUE(switch_.commits()[0].checksum_ok);
}

TEST_F(TrustedSaveTest, RowsThatDoNotReadBackAreNeverCommittedUnlessTheUserSaysSo) {
  emu::EmulatedPort port(switch_);
  CMainDialog dialog(port, Fast());
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) {
    // Register 0x002 latches bit 0x02 whatever it is sent.
    switch_.SetRegisterHook([](Direction d, std::uint16_t address, std::uint8_t value) -> std::uint8_t {
      // Alters what the switch stores for a single register and passes everything else through.
      // The edit sends 0xC1, and 0xC1 | 0x02 is 0xC3, so the read-back differs from what was sent
      // however often it is tried.
      return d == Direction::kWrite && address == 0x002 ? static_cast<std::uint8_t>(value | 0x02) : value;
    });
    Click(&dialog.link_setup(), kLinkFlowPort13);
    Click(&dialog, kIdSave);
  });
  user.When(ReviewShown(), ConfirmReview);
  // Shared by both saves below, since the second attempt must meet the same question with the same
  // count.
  const QString question = QStringLiteral("1 settings did not read back as they were sent");
  user.When(MessageSaying(question), [&](QWidget* box) {
    // The message names the row in words, its register, and both values, so the user can judge the
    // difference before choosing to commit.
    EXPECT_TRUE(MessageText(box).contains("Port 13: Link Speed, Flow Control (register 0x002): sent 0xC1, reads 0xC3"))
        << MessageText(box).toStdString();
    EXPECT_TRUE(switch_.commits().empty());
    QTest::keyClick(box, Qt::Key_Escape);  // the safe answer
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    EXPECT_TRUE(switch_.commits().empty());
    // Declining the commit returns to the open dialog with the edit still pending. Save therefore
    // starts over with the review and another write pass.
    Click(&dialog, kIdSave);
  });
  user.When(ReviewShown(), ConfirmReview);
  // The second answer gives the consent the first one withheld. The commit then takes place, but
  // the closing message must still say that one setting was not confirmed.
  user.When(MessageSaying(question), [&](QWidget* box) { ClickButton(box, QStringLiteral("Commit anyway")); });
  user.When(MessageBoxCaptioned("Save Not Confirmed"), [&](QWidget* box) {
    EXPECT_TRUE(MessageText(box).startsWith("The settings were committed, but 1 of them were not confirmed"))
        << MessageText(box).toStdString();
    EXPECT_NE(MessageText(box), "Save completed");
    ClickOk(box);
  });
  // No step is queued for an "Unsaved Changes" question: the edit was committed, so Cancel closes
  // the dialog at once.
  user.When(IsWidget(&dialog), [&](QWidget*) { Click(&dialog, kIdCancel); });
  EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
  EXPECT_TRUE(user.Done());
  // Two saves went through the review, but the one answered with Escape left no commit.
  EXPECT_EQ(switch_.commits().size(), 1u);
}

TEST_F(TrustedSaveTest, RowsNeverReadTheSameTwiceAreNamedAndNotWrittenBackUntouched) {
  emu::EmulatedPort port(switch_);
  unsigned noise = 0;
  switch_.SetRegisterHook([&noise](Direction d, std::uint16_t address, std::uint8_t value) -> std::uint8_t {
    // Gives each read of 0x325 another value: 37, 74, 111 and so on, wrapping at 256, so the
    // seventh read gives 259 - 256 = 3. As 37 is odd, no value comes twice within 256 reads, and
    // repeated reads cannot agree by chance. Writes pass unchanged.
    return d == Direction::kRead && address == 0x325 ? static_cast<std::uint8_t>(++noise * 37) : value;
  });
  CMainDialog dialog(port, Fast());
  UserScript user;
  user.When(MessageBoxCaptioned("Note"), ClickOk);
  user.When(MessageSaying("1 settings could not be read reliably"), [&](QWidget* box) {
    EXPECT_TRUE(MessageText(box).contains("register 0x325")) << MessageText(box).toStdString();
    ClickOk(box);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    // The set is indexed by row number, so the address is converted first. The count of 1 shows
    // that the noise on one register did not cast doubt on its neighbours.
    EXPECT_TRUE(dialog.unsure_rows().test(core::RowOfRegister(0x325)));
    EXPECT_EQ(dialog.unsure_rows().count(), 1u);
    // Save is pressed with no edit made. The unsure row would be written back with whatever the
    // last noisy read gave, which is why the save has to stop before its first write.
    Click(&dialog, kIdSave);
  });
  user.When(MessageSaying("1 settings you did not change could not be read reliably"), [&](QWidget* box) {
    EXPECT_TRUE(MessageText(box).startsWith("Nothing was written."));
    EXPECT_EQ(WritesSeen(), 0);
    switch_.SetRegisterHook({});  // the cable fixed
    // A good second read carries the same save on to the review, so the script does not press Save
    // again.
    ClickButton(box, QStringLiteral("Read again"));
  });
  user.When(ReviewShown(), ConfirmReview);
  user.When(MessageSaying("Save completed"), ClickOk);
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
  EXPECT_TRUE(user.Done());
  // 0x08 is the factory value in the switch's own register. Had a noisy reading been written back,
  // it would show here.
  EXPECT_EQ(switch_.Register(0x325), 0x08);  // its own value, read again, went back
  EXPECT_EQ(switch_.commits().size(), 1u);
}

TEST_F(TrustedSaveTest, ASwitchReadTheSameWrongWayEveryTimeIsNeverWrittenBack) {
  // Bit 0 of every value read comes back low: every read agrees, only the
  // checksum shows it. Saving those values would clear bit 0 everywhere.
  emu::EmulatedPort port(switch_);
  // 0x77 is odd, so losing bit 0 changes it to 0x76. A register whose bit 0 is already 0, such as
  // the factory's 0x08 here, could not show the damage.
  switch_.SetRegister(0x325, 0x77);
  switch_.StoreChecksum();
  const auto stuck_bit = [](Direction d, std::uint16_t address, std::uint8_t value) -> std::uint8_t {
    // Masks reads and leaves the stored values alone, so the switch still holds the truth for the
    // later read. The mask gives the same wrong answer each time, which comparing repeated reads
    // cannot detect. Register 0xFFF is left out and reads as it is.
    return d == Direction::kRead && address != 0xFFF ? static_cast<std::uint8_t>(value & 0xFE) : value;
  };
  switch_.SetRegisterHook(stuck_bit);
  CMainDialog dialog(port, Fast());
  UserScript user;
  user.When(MessageBoxCaptioned("Note"), ClickOk);
  user.When(MessageBoxCaptioned("Settings Not Confirmed"), [&](QWidget* box) {
    // The message must name the pattern of the fault, which bit and which level, and not merely
    // report that the checksum is wrong.
    EXPECT_TRUE(MessageText(box).contains("bit 0 read as 0 in every register")) << MessageText(box).toStdString();
    ClickOk(box);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    Click(&dialog.link_setup(), kLinkFlowPort13);
    Click(&dialog, kIdSave);
  });
  user.When(MessageSaying("Read the switch again now?"), [&](QWidget* box) {
    EXPECT_TRUE(MessageText(box).startsWith("Nothing was written."));
    EXPECT_EQ(WritesSeen(), 0);
    // The hook is still in place, so this second read fails in the same way. It must end in a
    // message and no write, not in a save of the values just read.
    ClickButton(box, QStringLiteral("Read again"));  // the cable is still faulty
  });
  user.When(MessageBoxCaptioned("Settings Not Confirmed"), [&](QWidget* box) {
    EXPECT_TRUE(MessageText(box).startsWith("Nothing was written. The switch was read again, but"));
    EXPECT_EQ(WritesSeen(), 0);
    ClickOk(box);
  });
  // The failed read again ended the first save, so the user has to press Save once more. The edit
  // made earlier is not repeated here, because it is still pending.
  user.When(IsWidget(&dialog), [&](QWidget*) { Click(&dialog, kIdSave); });
  user.When(MessageSaying("Read the switch again now?"), [&](QWidget* box) {
    // The hook goes before the button is clicked, since the click starts the read that has to find
    // the true values.
    switch_.SetRegisterHook({});  // the cable fixed
    ClickButton(box, QStringLiteral("Read again"));
  });
  user.When(ReviewShown(), ConfirmReview);
  user.When(MessageSaying("Save completed"), ClickOk);
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
  EXPECT_TRUE(user.Done());
  // The edit has survived two new reads of the switch, unlike the first test, where choosing
  // another port replaced the edit with that switch's settings.
  EXPECT_EQ(switch_.Register(0x002), 0xC1) << "the user's edit";
  EXPECT_EQ(switch_.Register(0x325), 0x77) << "a setting the user did not change, as the switch held it";
  EXPECT_EQ(switch_.commits().size(), 1u);
}

TEST_F(TrustedSaveTest, ACommitTheSwitchDoesNotShowIsNeverCalledCompleted) {
  // One fault of the commit register 0xF00 and what the user is told about it. `says` is a part of
  // the message under `caption`, and `commits` is what the emulator has recorded by the end of the
  // round.
  struct Case {
    const char* name;
    emu::RegisterHook hook;
    const char* caption;
    const char* says;
    std::size_t commits;
    bool asks_on_close;  // nothing was committed: the edit is still unsaved
  };
  const Case cases[] = {
      {"a commit register that ignores 0x01",
       [](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
         // The arming write 0x01 arrives as 0x00, so the switch is not armed and no commit is
         // recorded. The save counts as failed and the edit stays unsaved.
         return d == Direction::kWrite && a == 0xF00 && v == 0x01 ? 0x00 : v;
       },
       "Commit Failed", "the switch did not take the commit", 0, true},
      {"a commit register that loses the closing 0x00",
       [](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
         // Arming works, but the closing 0x00 arrives as 0x01. The emulator records no commit, yet
         // the program cannot tell what the switch will keep, so the result is "not confirmed" and
         // closing asks nothing.
         return d == Direction::kWrite && a == 0xF00 && v == 0x00 ? 0x01 : v;
       },
       "Save Not Confirmed", "so it may still be armed", 0, false},
      {"a switch that answers nothing useful there",
       [](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
         // Writes are untouched, so the commit really happens and is recorded. Reading the
         // register back always gives 0xFF, and that leaves the program without proof of it.
         return d == Direction::kRead && a == 0xF00 ? 0xFF : v;
       },
       "Save Not Confirmed", "the switch does not show its commit register", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A round leaves its edit in register 0x002. Without the factory values the next round's click
    // would turn flow control back on instead of off.
    switch_.RestoreFactoryValues();
    // The previous round's fault has to go before the new dialog makes its start-up read.
    switch_.SetRegisterHook({});
    emu::EmulatedPort port(switch_);
    CMainDialog dialog(port, Fast());
    UserScript user;
    StartThen(dialog, user, [&](QWidget*) {
      // Installed once the dialog is up, so the start-up read is clean and the fault is met by the
      // save alone.
      switch_.SetRegisterHook(c.hook);
      Click(&dialog.link_setup(), kLinkFlowPort13);
      Click(&dialog, kIdSave);
    });
    user.When(ReviewShown(), ConfirmReview);
    user.When(MessageBoxCaptioned(c.caption), [&](QWidget* box) {
      EXPECT_TRUE(MessageText(box).contains(c.says)) << MessageText(box).toStdString();
      ClickOk(box);
    });
    user.When(IsWidget(&dialog), [&](QWidget*) { Click(&dialog, kIdCancel); });
    // Done() expects each queued step to have run, so the question is queued just for the case in
    // which it must appear.
    if (c.asks_on_close) {
      user.When(MessageBoxCaptioned("Unsaved Changes"), [&](QWidget* box) {
        ClickButton(box, QStringLiteral("Close Without Saving"));
      });
    }
    EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
    EXPECT_TRUE(user.Done());
    // Compared with the whole log as it stands. The rounds expect 0, 0 and 1, so in this order a
    // running total and a count for the round alone are the same.
    EXPECT_EQ(switch_.commits().size(), c.commits);
  }
}

TEST_F(TrustedSaveTest, ASaveOnALinkTooNoisyToConfirmCommitsNothing) {
  emu::EmulatedPort port(switch_);
  CMainDialog dialog(port, Fast());
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) {
    // The noise starts after the start-up read, so the dialog holds good settings. It hits reads
    // alone: the writes arrive as sent, and it is the read-back that cannot be confirmed.
    switch_.SetBitFlips(3e-2, 7, emu::FlipTarget::kReadBits);
    Click(&dialog.link_setup(), kLinkFlowPort13);
    Click(&dialog, kIdSave);
  });
  user.When(ReviewShown(), ConfirmReview);
  user.When(MessageBoxCaptioned("Save Not Confirmed"), [&](QWidget* box) {
    EXPECT_TRUE(MessageText(box).contains("the link is too noisy to confirm the settings: ")) << MessageText(box).toStdString();
    EXPECT_TRUE(MessageText(box).contains("nothing was committed"));
    // The noise ends before the box closes, so nothing the dialog may do afterwards meets it.
    switch_.SetBitFlips(0, 0, emu::FlipTarget::kReadBits);
    ClickOk(box);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) { Click(&dialog, kIdCancel); });
  // Nothing was committed, so the edit still counts as unsaved and closing has to ask about it.
  user.When(MessageBoxCaptioned("Unsaved Changes"), [&](QWidget* box) {
    ClickButton(box, QStringLiteral("Close Without Saving"));
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
  EXPECT_TRUE(user.Done());
  EXPECT_TRUE(switch_.commits().empty());
  EXPECT_NE(switch_.Register(0xF00), 0x01) << "left armed";
}

// A computer whose kernel lists no parallel port, as the real backends say it.
class NoPortListed final : public core::PortIo {
 public:
  // Reads and writes share one counter, so the test can show with a single number that the program
  // did not touch any port.
  void Write(std::uint16_t, std::uint8_t) override { ++accesses; }
  std::uint8_t Read(std::uint16_t) override {
    ++accesses;
    return 0xFF;
  }
  // Base 0 stands for a port that is not there, as in the 0 entries of the port table in the first
  // test.
  std::uint16_t LptBase(unsigned) override { return 0; }
  std::string Name() const override { return "ppdev"; }
  // The index counts from 0 while the text counts from 1: index 0 gives "LPT1". The test below
  // looks for this sentence word for word, so the two must change together.
  std::string NoPortReason(unsigned index) override {
    return "The kernel lists no parallel port, so LPT" + std::to_string(index + 1) +
           " (/dev/parport0) cannot be used. Load the drivers with sudo modprobe -a parport_pc ppdev.";
  }
  int accesses = 0;
};

TEST_F(TrustedSaveTest, NoParallelPortIsSaidAsSuchWithTheBackendsReasonAndFix) {
  NoPortListed port;
  CMainDialog dialog(port, Fast());
  UserScript user;
  user.When(MessageBoxCaptioned("Note"), ClickOk);
  user.When(MessageBoxCaptioned("Start-up Read Failed"), [&](QWidget* box) {
    EXPECT_TRUE(
        MessageText(box).startsWith("No parallel port could be used for the start-up read, so the settings "
                                    "shown are not the switch's"))
        << MessageText(box).toStdString();
    EXPECT_TRUE(
        MessageText(box).contains("The kernel lists no parallel port, so LPT1 (/dev/parport0) cannot be "
                                  "used. Load the drivers with sudo modprobe -a parport_pc ppdev."));
    // A missing port and a silent switch need different remedies, so the text for a silent switch
    // must not appear here.
    EXPECT_FALSE(MessageText(box).contains("No switch answered"));
    ClickOk(box);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) { Click(&dialog, kIdCancel); });
  EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
  EXPECT_TRUE(user.Done());
  EXPECT_EQ(port.accesses, 0) << "no port, no access";
}

// Raises `signal_number` in this process when `when` becomes true, checked
// at every register the switch takes or gives.
class StopSignalTest : public TrustedSaveTest {
 protected:
  MainDialogOptions WithSignals() {
    MainDialogOptions options = Fast();
    // Long enough for a signal sent about 200 ms into the commit to arrive well before the wait
    // would end by itself.
    options.commit_wait = std::chrono::milliseconds(3000);
    // Points into the optional, so RenewSignals makes it dangle. Options and dialog have to be
    // made after the renewal and be gone before the next one.
    options.stop_signals = &*signals_;
    return options;
  }
  // A request stays raised once a signal came: each round gets its own.
  void RenewSignals() {
    signals_.reset();
    signals_.emplace();
  }
  // Walks the log backwards to the last write to 0xF00 and judges that one. After 0x01 and then
  // 0x00 the answer is false, and so it is when the register was not written at all.
  bool CommitRegisterLeftAt0x01() const {
    for (auto it = switch_.transfers().rbegin(); it != switch_.transfers().rend(); ++it) {
      if (it->address == 0xF00 && it->direction == Direction::kWrite) return it->value == 0x01;
    }
    return false;
  }

  // Built in place with the fixture, so signals are caught before the test body starts. It is an
  // optional so that a round can replace it.
  std::optional<StopSignals> signals_{std::in_place};
};

TEST_F(StopSignalTest, DuringTheWritePassTheTransferEndsAndNothingIsCommitted) {
  emu::EmulatedPort port(switch_);
  CMainDialog dialog(port, WithSignals());
  UserScript user;
  int writes = 0;
  StartThen(dialog, user, [&](QWidget*) {
    // The hook runs for each transfer, which lets the test stop the save at an exact write rather
    // than after some time.
    switch_.SetRegisterHook([&writes](Direction d, std::uint16_t, std::uint8_t value) {
      if (d == Direction::kWrite && ++writes == 120) raise(SIGTERM);  // mid-transfer: the trailer is still to come
      return value;
    });
    // No edit is needed: the save writes all 254 registers, changed or not, so the 120th write
    // falls in the middle.
    Click(&dialog, kIdSave);
  });
  user.When(ReviewShown(), ConfirmReview);
  // No step closes the dialog. The signal itself ends RunModal, with the same result as Cancel.
  EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
  EXPECT_EQ(signals_->signal_number(), SIGTERM);
  EXPECT_EQ(dialog.stop_report(),
            "interrupted during the save: 120 of the 254 registers had been written, and "
            "nothing was committed.");
  // The write during which the signal came is completed and no other follows. The hook's count
  // matches the report's, so each write up to then was one of the 254 registers.
  EXPECT_EQ(writes, 120);
  EXPECT_TRUE(switch_.commits().empty());
  EXPECT_FALSE(CommitRegisterLeftAt0x01());
  // The transfer in progress was ended in good form: a frame broken off halfway would count as a
  // protocol error.
  EXPECT_EQ(switch_.protocol_errors(), 0u);
}

TEST_F(StopSignalTest, DuringTheCommitTheCommitEndsWith0x00AtOnce) {
  emu::EmulatedPort port(switch_);
  CMainDialog dialog(port, WithSignals());
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) { Click(&dialog, kIdSave); });
  user.When(ReviewShown(), ConfirmReview);
  // The timer lets this step return first, so that the signal arrives while the commit wait is
  // running and not inside the script's own call.
  user.When(TitledDialog("Dialog"), [](QWidget*) { QTimer::singleShot(200, [] { raise(SIGINT); }); });
  EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
  ASSERT_EQ(switch_.commits().size(), 1u);
  EXPECT_FALSE(CommitRegisterLeftAt0x01());
  const emu::Commit& commit = switch_.commits()[0];
  // An undisturbed commit would stay armed for the 3000 ms set in WithSignals. The signal comes
  // after about 200 ms, so a span under 2000 ms shows that the wait was cut short and leaves room
  // for a slow machine.
  EXPECT_LT(commit.applied - commit.armed, std::chrono::milliseconds(2000));
  // The time that follows "after" varies from run to run, so the fixed text on either side of it
  // is checked.
  EXPECT_NE(dialog.stop_report().find("interrupted during the commit: all registers were written, and the commit "
                                      "was ended after "),
            std::string::npos)
      << dialog.stop_report();
  EXPECT_NE(dialog.stop_report().find("the switch may not keep the new settings"), std::string::npos);
}

TEST_F(StopSignalTest, WhileIdleOrAskingTheProgramEndsWithoutAPortAccess) {
  emu::EmulatedPort port(switch_);
  for (const bool asking : {false, true}) {
    SCOPED_TRACE(asking ? "a message box open" : "idle");
    RenewSignals();
    switch_.ClearTransfers();
    CMainDialog dialog(port, WithSignals());
    UserScript user;
    StartThen(dialog, user, [&](QWidget*) {
      // Starts after the start-up read, so the trace holds what happens from here on and nothing
      // of the reading before.
      port.StartTrace();
      if (asking) {
        // The switch falls silent after a good start-up read, so Save gets past the review and
        // then fails when it asks who is there.
        switch_.SetAbsent(true);
        Click(&dialog, kIdSave);  // fails after the review: its message box is up when the signal comes
      } else {
        raise(SIGHUP);
      }
    });
    if (asking) {
      user.When(ReviewShown(), ConfirmReview);
      user.When(MessageBoxCaptioned("Save Failed"), [](QWidget*) { raise(SIGHUP); });
    }
    EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
    EXPECT_EQ(dialog.stop_report(), "nothing was being written to the switch.");
    EXPECT_TRUE(user.Done());
    int line_writes = 0;
    int samples = 0;
    // Splits the trace into changes of the port's lines and samples taken from it, which are
    // bounded separately below.
    for (const emu::EmulatedPort::Access& a : port.trace()) (a.write ? line_writes : samples) += 1;
    // Each identity read takes 8 samples, one for each bit. An exact match leaves no room for an
    // access made after the signal.
    EXPECT_EQ(samples, asking ? core::kIdentityReads * 8 : 0) << "only the failed save's identity reads";
    EXPECT_LE(line_writes, core::kIdentityReads * core::kReadLineChanges);
    // Compares two truth values: the idle round must have no line change at all, and the round
    // with the failed save must have some.
    EXPECT_EQ(line_writes > 0, asking);
    port.StopTrace();
    // The port is declared outside the loop, so its trace would otherwise run on into the next
    // round's counts.
    port.ClearTrace();
    switch_.SetAbsent(false);
  }
}

}  // namespace
}  // namespace app
