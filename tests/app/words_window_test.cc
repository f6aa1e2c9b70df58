// Settings in words in the window: the Files page loads a words file onto
// what the switch was read to hold (or, when no switch was read, onto the
// factory defaults if the user says so), the review lists what it changes
// before anything is written, and the settings shown are saved as words.
// Real widgets, real clicks and keys, on the emulated switch.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QtTest/QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/main_dialog.h"
#include "app/templates.h"
#include "core/register_image.h"
#include "core/words_file.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"
#include "pages/files_page.h"
#include "tests/app/app_test_support.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/user_script.h"

namespace app {
namespace {

using app_test::Click;
using app_test::ClickButtonNamed;
using app_test::StartThen;
using testing_support::ClickOk;
using testing_support::ConfirmReview;
using testing_support::IsWidget;
using testing_support::MessageBoxCaptioned;
using testing_support::MessageText;
using testing_support::ReviewShown;
using testing_support::UserScript;
using Files = pages::CFilesPage;

// These are control ids on the link setup page: the first names the speed box of port 3, the next
// the flow control button of port 13. The other two constants are positions, a page in the sheet
// and an entry in a box, both counted as their widgets count them.
constexpr int kLinkSpeedPort3 = 1026;
constexpr int kLinkFlowPort13 = 1147;
constexpr int kFilesPage = 3;
constexpr int kLinkSpeed100Half = 1;

// With no list in the window the result is empty, so a comparison with the expected lines fails
// with a readable difference instead of following a null pointer.
std::vector<std::string> ReviewLines(QWidget* w) {
  std::vector<std::string> lines;
  if (auto* list = w->findChild<QListWidget*>()) {
    for (int i = 0; i < list->count(); ++i) lines.push_back(list->item(i)->text().toStdString());
  }
  return lines;
}

// The texts of the labels are run together in the order the window holds them, with nothing
// between. The tests therefore check how the result starts, and the heading has to be the first
// label.
QString ReviewHeading(QWidget* w) {
  QString heading;
  for (QLabel* label : w->findChildren<QLabel*>()) heading += label->text();
  return heading;
}

// Matching is by class, not by caption, so one matcher serves both the load and the save dialog.
// It needs Qt's own dialog, since a native one would have none of the child widgets that
// ChooseFile looks up.
UserScript::Match FileDialogShown() {
  return [](QWidget* w) { return qobject_cast<QFileDialog*>(w) != nullptr; };
}

// Picks the file type whose text is `type` in the dialog's type box, with
// the keyboard as a user does, then types `path` and Enter.
UserScript::Act ChooseFile(const std::string& path, const QString& type = QString()) {
  // The path and type are captured by value because the act runs later, inside RunModal, when the
  // arguments of ChooseFile are gone. A failed ASSERT leaves just this lambda, not the test.
  return [path, type](QWidget* w) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dialog, nullptr);
    if (!type.isEmpty()) {
      auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
      ASSERT_NE(types, nullptr);
      types->setFocus();
      // The step count is bounded by the number of entries, so a type that is not listed ends in
      // the failed ASSERT below and not in an endless loop. Down moves one entry at a time, so the
      // wanted type must be at or below the one shown; when it is already shown, no key is
      // pressed.
      for (int step = 0; step < types->count() && types->currentText() != type; ++step) {
        QTest::keyClick(types, Qt::Key_Down);
      }
      ASSERT_EQ(types->currentText(), type);
    }
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setFocus();
    // The dialog may open with a suggested name, as the save test checks with "switch.conf".
    // Selecting it first makes the typed path replace it. The file type has to be settled by now,
    // because Return closes the dialog.
    name->selectAll();
    QTest::keyClicks(name, QString::fromStdString(path));
    QTest::keyClick(name, Qt::Key_Return);
  };
}

std::string ReadText(const std::string& path) {
  // Binary mode keeps the line ends as they are on disk, so the text can be compared byte for
  // byte. A file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets its own directory and its own emulated switch. The port holds a reference to the
// switch, so `switch_` must stay declared before `port_`: members are built in that order and
// destroyed in reverse.
class WordsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "trebo-words-window-XXXXXX").string();
    // mkdtemp replaces the six X characters in the string itself, which is why the pattern is a
    // modifiable local and `dir_` is taken from it only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The switch holds settings of its own that a merge must keep: trunk
    // group 0 and a register no screen shows.
    switch_.SetRegister(0x203, 0x01);
    switch_.SetRegister(0x325, 0x77);
    // The checksum is stored last so that it covers the two values just set.
    switch_.StoreChecksum();
  }
  // The quotes keep a path with spaces together as one argument of the shell command.
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  std::string Write(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the path is handed out.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  int Writes() const {
    int n = 0;
    for (const emu::Transfer& t : switch_.transfers()) n += t.direction == emu::Direction::kWrite;
    return n;
  }
  QString Result(CMainDialog& dialog) const { return tk::ControlText(&dialog.files(), Files::kIdResult); }

  std::string dir_;
  emu::EmulatedSwitch switch_;
  emu::EmulatedPort port_{switch_};
  MainDialogOptions fast_ = app_test::FastOptions();
};

// The steps given to `user` are queued first and carried out while RunModal is running. Each waits
// for its window, so their order here is the order in which the windows must appear. What follows
// RunModal sees the state the switch was left in.
TEST_F(WordsWindowTest, WordsFileMergesOntoTheSwitchReadAndTheReviewListsOnlyWhatItChanges) {
  // The comment line and the CR LF line ends are part of the test: a file edited on Windows must
  // load like one with plain line ends.
  const std::string file = Write("north.toml",
                                 "# Switch at the north rack\r\n"
                                 "format = \"trebo-utility-settings 1\"\r\n"
                                 "[port.3]\r\n"
                                 "link = \"100M/Half\"\r\n");
  CMainDialog dialog(port_, fast_);
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) {
    // An edit in the window is not what the file is merged onto: the file
    // names port 3 only, the rest is what the switch holds.
    Click(&dialog.link_setup(), kLinkFlowPort13);
    dialog.sheet().SetActivePage(kFilesPage);
    Click(&dialog.files(), Files::kIdLoadFromFile);
  });
  user.When(FileDialogShown(), ChooseFile(file));
  user.When(IsWidget(&dialog), [&](QWidget*) {
    EXPECT_EQ(Result(dialog), QString::fromStdString("Loaded " + file +
                                                     " onto the switch's settings: it changes 1 setting. Save lists "
                                                     "them before it writes anything."));
    // Port 3 now shows the file's value, while port 13 shows what the switch was read to hold: the
    // click made before loading is gone.
    EXPECT_EQ(tk::ComboBox(&dialog.link_setup(), kLinkSpeedPort3).Selection(), kLinkSpeed100Half);
    EXPECT_TRUE(tk::Button(&dialog.link_setup(), kLinkFlowPort13).Checked()) << "the edit gave way to the switch's";
    EXPECT_EQ(dialog.image()[core::RowOfRegister(0x325)].value, 0x77);
    EXPECT_EQ(dialog.image()[core::RowOfRegister(0x203)].value, 0x01);
    EXPECT_TRUE(dialog.isWindowModified());
    // The start-up read has left its transfers in the record. Clearing them here lets the later
    // check for an empty record speak for the save and its review alone.
    switch_.ClearTransfers();
    Click(&dialog, kIdSave);
  });
  user.When(ReviewShown(), [&](QWidget* w) {
    EXPECT_TRUE(ReviewHeading(w).startsWith("1 setting will change on the switch on LPT1 (0x378)"))
        << ReviewHeading(w).toStdString();
    EXPECT_EQ(ReviewLines(w), (std::vector<std::string>{"Port 3: Link Speed 100M/Full to 100M/Half"}));
    // Escape turns the review down. The main dialog must stay open with its settings, since the
    // next step saves again from the same state.
    QTest::keyClick(w, Qt::Key_Escape);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    EXPECT_TRUE(switch_.transfers().empty()) << "nothing reaches the switch before the review is confirmed";
    Click(&dialog, kIdSave);
  });
  user.When(ReviewShown(), ConfirmReview);
  user.When(MessageBoxCaptioned("Message"), [](QWidget* box) {
    EXPECT_EQ(MessageText(box), "Save completed");
    ClickOk(box);
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
  EXPECT_TRUE(user.Done());
  // Between 0xC0 and 0xC2 one bit differs, and it turns 100M/Full into 100M/Half. Register 0x002
  // belongs to port 13 and stays 0xC0; had the discarded click been written, it would hold 0xC1.
  EXPECT_EQ(switch_.Register(0x008), 0xC2);
  EXPECT_EQ(switch_.Register(0x002), 0xC0);
  EXPECT_EQ(switch_.Register(0x203), 0x01);
  EXPECT_EQ(switch_.Register(0x325), 0x77);
}

TEST_F(WordsWindowTest, RefusedWordsFileNamesTheFaultAndChangesNothing) {
  const std::string file = Write("bad.toml",
                                 "format = \"trebo-utility-settings 1\"\n"
                                 "[port.3]\n"
                                 "link = \"100M/Ful\"\n");
  CMainDialog dialog(port_, fast_);
  UserScript user;
  core::RegisterImage before;
  StartThen(dialog, user, [&](QWidget*) {
    dialog.sheet().SetActivePage(kFilesPage);
    // The copy is taken inside the step, after the start-up read, because before that the dialog
    // does not yet hold the switch's values.
    before = dialog.image();
    Click(&dialog.files(), Files::kIdLoadFromFile);
  });
  user.When(FileDialogShown(), ChooseFile(file));
  user.When(MessageBoxCaptioned("File Not Loaded"), [&](QWidget* box) {
    const QString text = MessageText(box);
    // The position is line and column, both counted from 1. In `link = "100M/Ful"` the opening
    // quote is the eighth character of the third line, hence ":3:8: ".
    EXPECT_TRUE(text.startsWith(QString::fromStdString(
        "The file was not loaded; the settings shown are unchanged.\n\n" + file + ":3:8: ")))
        << text.toStdString();
    EXPECT_TRUE(text.contains("10M/Half, 100M/Half, 100M/Full")) << text.toStdString();
    ClickOk(box);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    // Values are compared up to the last real register; the rows after it are left out.
    for (int row = 0; row <= core::kLastRegisterRow; ++row) EXPECT_EQ(dialog.image()[row].value, before[row].value);
    // A refused file must not change where the settings are said to come from either: they still
    // count as read from the switch, and the window as unmodified.
    EXPECT_EQ(dialog.origin(), ImageOrigin::kSwitch);
    EXPECT_FALSE(dialog.isWindowModified());
    Click(&dialog, kIdCancel);
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
  EXPECT_TRUE(user.Done());
}

// The same file is loaded twice. The first time the user cancels at the warning and nothing may
// change; the second time the user accepts the factory defaults as the base.
TEST_F(WordsWindowTest, WithNoSwitchReadAWordsFileIsRefusedOrLoadedOntoTheDefaultsAsTheUserChooses) {
  const std::string file = Write("port3.toml",
                                 "format = \"trebo-utility-settings 1\"\n"
                                 "[port.3]\n"
                                 "link = \"100M/Half\"\n"
                                 "[trunk.1]\n"
                                 "ports = \"Port 3 and 15\"\n");
  // The switch has to be absent before RunModal, so that the start-up read fails. That failure
  // brings two message boxes, which are answered first, so StartThen is not used here.
  switch_.SetAbsent(true);
  CMainDialog dialog(port_, fast_);
  UserScript user;
  core::RegisterImage before;
  user.When(MessageBoxCaptioned("Note"), ClickOk);
  user.When(MessageBoxCaptioned("Start-up Read Failed"), ClickOk);
  user.When(IsWidget(&dialog), [&](QWidget*) {
    dialog.sheet().SetActivePage(kFilesPage);
    before = dialog.image();
    Click(&dialog.files(), Files::kIdLoadFromFile);
  });
  user.When(FileDialogShown(), ChooseFile(file));
  user.When(MessageBoxCaptioned("Switch Not Read"), [&](QWidget* box) {
    EXPECT_TRUE(MessageText(box).contains("The switch has not been read")) << MessageText(box).toStdString();
    ClickButtonNamed(box, QStringLiteral("Cancel"));
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    EXPECT_EQ(Result(dialog), QString::fromStdString(file + " was not loaded: the switch has not been read, and a "
                                                            "settings file in words is merged onto what it holds."));
    for (int row = 0; row <= core::kLastRegisterRow; ++row) EXPECT_EQ(dialog.image()[row].value, before[row].value);
    // After the cancel the origin is still "no switch", which is why loading again must bring the
    // same warning.
    EXPECT_EQ(dialog.origin(), ImageOrigin::kNoSwitch);
    Click(&dialog.files(), Files::kIdLoadFromFile);
  });
  user.When(FileDialogShown(), ChooseFile(file));
  user.When(MessageBoxCaptioned("Switch Not Read"),
            [](QWidget* box) { ClickButtonNamed(box, QStringLiteral("Load onto Defaults")); });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    EXPECT_EQ(Result(dialog), QString::fromStdString("Loaded " + file +
                                                     " onto the factory defaults. The switch has not been read, so "
                                                     "Save writes every setting."));
    // The expected image is built independently of the loader: factory values, then the two
    // settings the file names.
    core::RegisterImage expected = core::FactoryDefaultImage();
    expected[core::RowOfRegister(0x008)].value = 0xC2;
    // Trunk group 1 takes up the two low bits of its register, so the other bits must keep their
    // factory value. A value of 0xF6, for example, would become 0xF5.
    expected[core::RowOfRegister(0x20B)].value = static_cast<std::uint8_t>(
        (expected[core::RowOfRegister(0x20B)].value & ~0x03) | 0x01);
    for (int row = 0; row <= core::kLastRegisterRow; ++row) {
      EXPECT_EQ(dialog.image()[row].value, expected[row].value) << "row " << row;
    }
    EXPECT_EQ(dialog.origin(), ImageOrigin::kFile);
    EXPECT_EQ(tk::ComboBox(&dialog.link_setup(), kLinkSpeedPort3).Selection(), kLinkSpeed100Half);
    // The switch comes back: the save writes every setting, the file's and
    // the factory values, over what it held.
    switch_.SetAbsent(false);
    Click(&dialog, kIdSave);
  });
  user.When(ReviewShown(), [&](QWidget* w) {
    // With no values read there is nothing to compare against, so the review opens with this
    // notice instead of a count of changes.
    EXPECT_TRUE(ReviewHeading(w).startsWith("The switch was not read")) << ReviewHeading(w).toStdString();
    ConfirmReview(w);
  });
  user.When(MessageBoxCaptioned("Message"), ClickOk);
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
  EXPECT_TRUE(user.Done());
  EXPECT_EQ(switch_.Register(0x008), 0xC2);
  EXPECT_EQ(switch_.Register(0x20B) & 0x03, 0x01);
  // SetUp put 0x01 here and 0x77 into 0x325. In the merge test both survive; here the base was the
  // factory defaults, so both are overwritten.
  EXPECT_EQ(switch_.Register(0x203), 0x00) << "what the file does not name took its factory value";
  EXPECT_EQ(switch_.Register(0x325), core::FactoryDefaultImage()[core::RowOfRegister(0x325)].value);
}

TEST_F(WordsWindowTest, SettingsSavedAsWordsAreTheCompleteFileAndLoadBackToTheSameSettings) {
  const std::string saved = dir_ + "/kept.toml";
  CMainDialog dialog(port_, fast_);
  UserScript user;
  core::RegisterImage at_save;
  StartThen(dialog, user, [&](QWidget*) {
    Click(&dialog.link_setup(), kLinkFlowPort13);
    dialog.sheet().SetActivePage(kFilesPage);
    // The copy is taken after the click on port 13, so it holds the edit that the saved file must
    // contain.
    at_save = dialog.image();
    Click(&dialog.files(), Files::kIdSaveToFile);
  });
  user.When(FileDialogShown(), [&](QWidget* w) {
    auto* name = w->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    // The suggested name is checked before ChooseFile types over it. The act is then called
    // directly on this same dialog, as part of the current step.
    EXPECT_EQ(name->text(), "switch.conf");
    ChooseFile(saved, QStringLiteral("Settings in words (*.toml)"))(w);
  });
  user.When(IsWidget(&dialog), [&](QWidget*) {
    EXPECT_EQ(Result(dialog), QString::fromStdString("Saved the settings shown to " + saved + " as settings in words."));
    const std::string text = ReadText(saved);
    // The file must be exactly what the formatter gives for the settings shown, and its kind must
    // be recognisable from the content alone, without the file name.
    EXPECT_EQ(text, core::FormatWords(at_save));
    EXPECT_EQ(core::FileFormatOf(text), core::FileFormat::kWords);
    EXPECT_NE(text.find("[port.13]\nlink = \"100M/Full\"\nflow-control = false\n"), std::string::npos) << text;
    // Changed back in the window, then the file loaded: the edit in the file
    // is back, and every register is as it was saved.
    Click(&dialog.link_setup(), kLinkFlowPort13);
    Click(&dialog.files(), Files::kIdLoadFromFile);
  });
  user.When(FileDialogShown(), ChooseFile(saved));
  user.When(IsWidget(&dialog), [&](QWidget*) {
    for (int row = 0; row <= core::kLastRegisterRow; ++row) {
      EXPECT_EQ(dialog.image()[row].value, at_save[row].value) << "row " << row;
    }
    EXPECT_FALSE(tk::Button(&dialog.link_setup(), kLinkFlowPort13).Checked());
    Click(&dialog, kIdSave);
  });
  user.When(ReviewShown(), [&](QWidget* w) {
    // The review compares with what the switch holds, not with the last state of the window, so
    // the saved edit is the one line listed.
    EXPECT_EQ(ReviewLines(w), (std::vector<std::string>{"Port 13: Flow Control on to off"}));
    ConfirmReview(w);
  });
  user.When(MessageBoxCaptioned("Message"), ClickOk);
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
  EXPECT_TRUE(user.Done());
  // 0xC1 differs from 0xC0 in the lowest bit, which is set when flow control is off.
  EXPECT_EQ(switch_.Register(0x002), 0xC1);
  EXPECT_EQ(switch_.Register(0x325), 0x77);
}

TEST_F(WordsWindowTest, TheConfigurationFileTypeStillSavesRegisters) {
  const std::string saved = dir_ + "/kept.conf";
  CMainDialog dialog(port_, fast_);
  UserScript user;
  StartThen(dialog, user, [&](QWidget*) {
    dialog.sheet().SetActivePage(kFilesPage);
    Click(&dialog.files(), Files::kIdSaveToFile);
  });
  user.When(FileDialogShown(), ChooseFile(saved, QStringLiteral("Configuration files (*.conf)")));
  user.When(IsWidget(&dialog), [&](QWidget*) {
    // The content decides here, not the extension: the saved text must be recognised as the
    // register format. The dialog is then cancelled, so nothing is saved to the switch.
    EXPECT_EQ(core::FileFormatOf(ReadText(saved)), core::FileFormat::kRegisters);
    Click(&dialog, kIdCancel);
  });
  EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
  EXPECT_TRUE(user.Done());
}

}  // namespace
}  // namespace app
