// Modal dialogs (results, keys, the close box, end requests from another
// thread), property pages and their sheet, and the message box.
#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "tests/support/qstring_printer.h"
#include "toolkit/toolkit.h"

namespace {

using tk::Kind;

// Drives dialogs, property pages and message boxes through real Qt event loops and checks what
// they return, show and change. RunModal and the message box calls block, so a test first queues
// its actions with WhenShown or WhenBoxShown, then makes the blocking call, and checks the outcome
// once it returns. EndWithin queues a fallback that ends a stuck dialog with 77, which the tests
// rely on being neither the OK nor the Cancel result. TestDialog and CountingPage count the
// toolkit's callbacks, so a test can tell how often a step ran as well as how it ended.
constexpr int kResultOther = 77;
constexpr int kIdBox = 1205;
constexpr int kIdList = 1204;
constexpr int kIdEdit = 1003;
constexpr int kIdApply = 1010;

// The list's texts differ from their indexes: "2" sits at index 1. A test that mixes up text and
// index therefore fails.
constexpr const char* kOrigins[] = {"1", "2", "3"};
// Ids 1 and 2 are the buttons that end the dialog with OK and Cancel. Apply has no such meaning of
// its own: it does what TestDialog binds to it and leaves the dialog open, which several tests use
// to tell "pressed" from "ended".
constexpr tk::ControlTemplate kTestControls[] = {
    {1,        Kind::kDefaultPushButton, "OK",       20,  60, 50, 14, tk::kTabStop},
    {2,        Kind::kPushButton,        "Cancel",   80,  60, 50, 14, tk::kTabStop},
    {kIdApply, Kind::kPushButton,        "Apply",    140, 60, 40, 14, tk::kTabStop},
    {kIdBox,   Kind::kCheckBox,          "Activate", 20,  10, 60, 10, tk::kTabStop},
    {kIdList,  Kind::kComboBox,          "",         20,  25, 30, 50, tk::kTabStop, kOrigins},
    {kIdEdit,  Kind::kEdit,              "",         90,  25, 40, 14, tk::kBorder | tk::kTabStop},
};
// The 200 by 80 here are dialog units, not pixels; they become pixels through tk::DialogUnits with
// the dialog's font.
constexpr tk::DialogTemplate kTestTemplate = {"Test Dialog", 200, 80, tk::kCaption | tk::kSystemMenu,
    kTestControls};

// Counts the overridable steps and carries two exchanged members.
class TestDialog : public tk::Dialog {
 public:
  explicit TestDialog(QWidget* parent = nullptr) : tk::Dialog(kTestTemplate, parent) {}

  // These two start values matter to the tests: 1 means checked, and "2" is the second list entry.
  // DoDataExchange copies them to the controls at init and back on OK.
  int activate = 1;
  QString origin = QStringLiteral("2");
  int inits = 0;
  int saves = 0;
  int applies = 0;
  // Starts as true, the failing value, so a run in which OnInitDialog is never called cannot pass
  // the check that the dialog was hidden at init.
  bool visible_at_init = true;
  // Optional hook that runs as the last step of OnInitDialog, when the controls are loaded and the
  // Apply handler is bound. An empty function is skipped.
  std::function<void(TestDialog&)> during_init;

 protected:
  // Runs once for each RunModal, before the dialog is shown. It records visibility first, then
  // lets the base class do its init work, and calls the hook last so that a test acts on a dialog
  // that is ready.
  void OnInitDialog() override {
    ++inits;
    visible_at_init = isVisible();
    tk::Dialog::OnInitDialog();
    const tk::Handler<TestDialog> table[] = {{kIdApply, tk::Notify::kClicked, &TestDialog::OnApply}};
    // The controls survive from one showing to the next, so the handler is bound in the first init
    // only. Binding again at the second would connect Apply twice and could count one click as
    // two.
    if (inits == 1) tk::BindHandlers<TestDialog>(this, this, table);
    if (during_init) during_init(*this);
  }
  // One list of calls serves both directions: dx decides whether values go from members to
  // controls or back. Only the saving direction is counted, so saves stays 0 for a dialog that
  // merely loaded.
  void DoDataExchange(tk::DataExchange& dx) override {
    if (dx.saving()) ++saves;
    dx.Check(kIdBox, activate);
    dx.ComboText(kIdList, origin);
  }

 private:
  void OnApply() { ++applies; }
};

// Runs `act` once the modal loop shows the dialog.
void WhenShown(tk::Dialog& dialog, std::function<void()> act) {
  // A zero timer fires once an event loop runs, so this must be called before RunModal. The dialog
  // is the timer's context, which drops the action if the dialog is destroyed first. When exposure
  // fails the action still runs, since it is usually what ends the dialog.
  QTimer::singleShot(0, &dialog, [&dialog, act = std::move(act)] {
    if (!QTest::qWaitForWindowExposed(&dialog)) ADD_FAILURE() << "dialog never exposed";
    act();
  });
}

// Ends a dialog that the test expected to end by other means, so a fault
// fails the test instead of hanging it.
void EndWithin(tk::Dialog& dialog, int ms) {
  // The timer belongs to the dialog object, not to one showing, and is not cancelled when a
  // showing ends. If the same dialog runs again within ms, a timer left from the earlier run can
  // end the later one; IsRunning guards just the time between runs.
  QTimer::singleShot(ms, &dialog, [&dialog] {
    if (dialog.IsRunning()) dialog.EndDialog(kResultOther);
  });
}

TEST(DialogTest, FrameCaptionAndSizeComeFromTheTemplate) {
  TestDialog dialog;
  const tk::DialogUnits du(dialog.font());
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Test Dialog"));
  // The expected size is worked out with the dialog's own font, as the same template gives other
  // pixel sizes in other fonts. Equal minimum and maximum sizes mean the user cannot resize the
  // dialog.
  EXPECT_EQ(dialog.minimumSize(), QSize(du.X(200), du.Y(80)));
  EXPECT_EQ(dialog.maximumSize(), dialog.minimumSize());
  const Qt::WindowFlags flags = dialog.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
}

TEST(DialogTest, TopLevelWindowIsAnOrdinaryWindowAndStillEndsLikeADialog) {
  TestDialog window;
  // Called before the first showing. The call changes the window type and its hints, while the
  // caption from the template has to survive it.
  window.SetTopLevelWindow();
  EXPECT_TRUE(window.IsTopLevelWindow());
  EXPECT_EQ(window.windowType(), Qt::Window);
  const Qt::WindowFlags flags = window.windowFlags();
  for (Qt::WindowType hint : {Qt::WindowTitleHint, Qt::WindowSystemMenuHint, Qt::WindowMinimizeButtonHint,
                              Qt::WindowCloseButtonHint}) {
    EXPECT_TRUE(flags & hint) << hint;
  }
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Test Dialog"));
  // Enter and Escape as in any dialog.
  for (const auto& [key, result] : {std::pair{Qt::Key_Return, tk::kResultOk}, {Qt::Key_Escape, tk::kResultCancel}}) {
    SCOPED_TRACE(key);
    WhenShown(window, [&window, key = key] {
      EXPECT_TRUE(window.isVisible());
      EXPECT_EQ(window.windowType(), Qt::Window);
      // The key goes to the check box rather than to the window, so it has to find its way from a
      // child control up to the dialog's handling of Enter and Escape.
      QTest::keyClick(tk::FindControl(&window, kIdBox), key);
    });
    EndWithin(window, 5000);
    EXPECT_EQ(window.RunModal(), result);
  }

  // A dialog with a parent stays a dialog.
  TestDialog child(&window);
  // The same call has no effect here because the dialog has a parent: type and hints stay those of
  // a dialog, without a minimize button.
  child.SetTopLevelWindow();
  EXPECT_FALSE(child.IsTopLevelWindow());
  EXPECT_EQ(child.windowType(), Qt::Dialog);
  EXPECT_FALSE(child.windowFlags() & Qt::WindowMinimizeButtonHint);
}

TEST(DialogTest, InitLoadsBeforeTheDialogIsVisibleAndOkSaves) {
  TestDialog dialog;
  // Set against the default of 1, so the unchecked box seen below can only come from loading this
  // member. The click then turns it to 1, and the list moves from index 1 to index 2, which saves
  // as "3".
  dialog.activate = 0;
  WhenShown(dialog, [&dialog] {
    EXPECT_FALSE(tk::Button(&dialog, kIdBox).Checked());
    EXPECT_EQ(tk::ComboBox(&dialog, kIdList).Selection(), 1);
    QTest::mouseClick(tk::FindControlAs<QCheckBox>(&dialog, kIdBox), Qt::LeftButton);
    tk::ComboBox(&dialog, kIdList).Select(2);
    QTest::mouseClick(tk::FindControl(&dialog, 1), Qt::LeftButton);
  });
  EndWithin(dialog, 5000);
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
  EXPECT_EQ(dialog.inits, 1);
  EXPECT_FALSE(dialog.visible_at_init);
  // One save shows that OK moves the data once and that loading was not counted as a save.
  EXPECT_EQ(dialog.saves, 1);
  EXPECT_EQ(dialog.activate, 1);
  EXPECT_EQ(dialog.origin, QStringLiteral("3"));
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_FALSE(dialog.IsRunning());
}

// Every way to end the dialog but OK leaves the members alone.
TEST(DialogTest, CancelEscapeAndTheCloseBoxMoveNothing) {
  struct Way {
    const char* name;
    std::function<void(tk::Dialog&)> act;
  };
  const Way kWays[] = {
      {"Cancel click", [](tk::Dialog& d) { QTest::mouseClick(tk::FindControl(&d, 2), Qt::LeftButton); }},
      {"Escape", [](tk::Dialog& d) { QTest::keyClick(tk::FindControl(&d, kIdBox), Qt::Key_Escape); }},
      {"Escape in the list", [](tk::Dialog& d) {
         auto* list = tk::FindControlAs<QComboBox>(&d, kIdList);
         list->setFocus();
         // The list is editable, so the key goes to its inner line edit, the widget that gets keys
         // when a user types there. Escape must pass through both the line edit and the combo box
         // to reach the dialog.
         QTest::keyClick(list->lineEdit(), Qt::Key_Escape);
       }},
      {"close box", [](tk::Dialog& d) { d.close(); }},
  };
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    TestDialog dialog;
    WhenShown(dialog, [&dialog, &way] {
      // Unchecks the box first, so that the control and the member disagree. Without this click,
      // activate would be 1 after a wrongful save as well, and the last check would prove nothing.
      QTest::mouseClick(tk::FindControlAs<QCheckBox>(&dialog, kIdBox), Qt::LeftButton);
      way.act(dialog);
    });
    EndWithin(dialog, 5000);
    EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
    EXPECT_EQ(dialog.saves, 0);
    EXPECT_EQ(dialog.activate, 1);
  }
}

// Enter presses the default button, wherever the focus is, except on a
// push button: that one is pressed instead.
TEST(DialogTest, EnterPressesTheDefaultButtonOrTheFocusedPushButton) {
  struct Case {
    const char* name;
    int focus;
    int result;
    int applies;
  };
  // For OK and Cancel the result shows which button was pressed. Apply ends nothing, so its row
  // expects the fallback result 77 together with one counted click.
  constexpr Case kCases[] = {
      {"check box", kIdBox, tk::kResultOk, 0},
      {"editable list", kIdList, tk::kResultOk, 0},
      {"edit field", kIdEdit, tk::kResultOk, 0},
      {"default button", 1, tk::kResultOk, 0},
      {"Cancel button", 2, tk::kResultCancel, 0},
      {"other push button", kIdApply, kResultOther, 1},
  };
  for (const Case& c : kCases) {
    // Qt reports the main Enter key as Key_Return and the one on the keypad as Key_Enter. Both
    // must act alike, so the six cases make twelve runs.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
      SCOPED_TRACE(testing::Message() << c.name << (key == Qt::Key_Enter ? " Enter" : " Return"));
      TestDialog dialog;
      WhenShown(dialog, [&dialog, &c, key] {
        QWidget* target = tk::FindControl(&dialog, c.focus);
        target->setFocus(Qt::TabFocusReason);
        // The widget that holds the focus may be a child of the target, as with the editable list,
        // whose line edit takes the keys. Sending the key to the actual focus widget follows the
        // path of a real key press.
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        QTest::keyClick(focus, key);
        // The Apply case stays open: end it so the result shows it stayed.
        QTimer::singleShot(50, &dialog, [&dialog] {
          // In the OK and Cancel cases the dialog has already ended by now, and ending it again is
          // skipped. For Apply this is the expected end, well before the five-second fallback.
          if (dialog.IsRunning()) dialog.EndDialog(kResultOther);
        });
      });
      EndWithin(dialog, 5000);
      EXPECT_EQ(dialog.RunModal(), c.result);
      EXPECT_EQ(dialog.applies, c.applies);
    }
  }
}

TEST(DialogTest, EndDuringInitSkipsTheLoop) {
  TestDialog dialog;
  // Ending inside init means the modal loop has not started yet. RunModal must notice this, return
  // the given result and leave the dialog hidden, or the call would block with nothing queued to
  // end it.
  dialog.during_init = [](TestDialog& d) { d.EndDialog(kResultOther); };
  EXPECT_EQ(dialog.RunModal(), kResultOther);
  EXPECT_FALSE(dialog.isVisible());
}

TEST(DialogTest, RunsAgainWithTheSameControls) {
  TestDialog dialog;
  WhenShown(dialog, [&dialog] { QTest::mouseClick(tk::FindControl(&dialog, 2), Qt::LeftButton); });
  EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
  // A QPointer turns null when its widget is deleted. The comparison at the end therefore fails if
  // the second run rebuilt the controls, even if the new check box landed at the same address.
  QPointer<QWidget> box = tk::FindControl(&dialog, kIdBox);
  WhenShown(dialog, [&dialog] { QTest::mouseClick(tk::FindControl(&dialog, kIdApply), Qt::LeftButton); });
  // Here the timer is the planned end, not a fallback: clicking Apply leaves the dialog open, and
  // 200 ms give the click time to be counted.
  EndWithin(dialog, 200);
  EXPECT_EQ(dialog.RunModal(), kResultOther);
  EXPECT_EQ(dialog.inits, 2);
  EXPECT_EQ(dialog.applies, 1);
  EXPECT_EQ(tk::FindControl(&dialog, kIdBox), box.data());
}

// ------------------------------------------------------------ end requests

TEST(EndRequestTest, AnotherThreadEndsTheRunningDialog) {
  TestDialog dialog;
  // The request is made before RunModal and still applies to the showing that follows, so a worker
  // can be given it ahead of time.
  const std::function<void()> request = dialog.MakeEndRequest(tk::kResultOk);
  std::thread worker;
  // The thread object lives outside the action, so the dialog's loop goes on running while the
  // worker calls the request.
  WhenShown(dialog, [&worker, request] { worker = std::thread(request); });
  EndWithin(dialog, 5000);
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
  // Needed before the thread object goes out of scope, as destroying a joinable std::thread ends
  // the program.
  worker.join();
  // The end request bypasses OnOK: no data moves.
  EXPECT_EQ(dialog.saves, 0);
}

TEST(EndRequestTest, RequestForAnEndedShowingDoesNothing) {
  TestDialog dialog;
  // This request is tied to the first showing, which Escape ends before the request is used. From
  // then on it is stale.
  const std::function<void()> stale = dialog.MakeEndRequest(tk::kResultOk);
  WhenShown(dialog, [&dialog] { QTest::keyClick(&dialog, Qt::Key_Escape); });
  ASSERT_EQ(dialog.RunModal(), tk::kResultCancel);

  // The late request arrives while nothing runs, and again during the next
  // showing of the same dialog: neither may end anything.
  std::thread(stale).join();
  // Handles whatever the late request may have posted to this thread, so an effect it had would
  // show before the visibility check.
  QApplication::processEvents();
  EXPECT_FALSE(dialog.isVisible());
  WhenShown(dialog, [&dialog, stale] {
    std::thread(stale).join();
    // The wait of 100 ms keeps the loop running long enough to handle a posted request. If the
    // stale one still worked, RunModal would return OK instead of 77.
    QTimer::singleShot(100, &dialog, [&dialog] { dialog.EndDialog(kResultOther); });
  });
  EXPECT_EQ(dialog.RunModal(), kResultOther);

  // One made for the later showing still works.
  const std::function<void()> fresh = dialog.MakeEndRequest(tk::kResultCancel);
  // The join happens on the dialog's own thread, which handles no events meanwhile. It works
  // because the request returns without waiting for the dialog to end; a request that waited would
  // deadlock here.
  WhenShown(dialog, [fresh] { std::thread(fresh).join(); });
  EndWithin(dialog, 5000);
  EXPECT_EQ(dialog.RunModal(), tk::kResultCancel);
}

TEST(EndRequestTest, RequestForADestroyedDialogDoesNothing) {
  auto dialog = std::make_unique<TestDialog>();
  const std::function<void()> request = dialog->MakeEndRequest(tk::kResultOk);
  // The request outlives its dialog from here on, so it must be able to tell that the dialog is
  // gone without touching it.
  dialog.reset();
  // Another dialog, maybe built where the first one lived, is running when
  // the stale request arrives: it must keep running, and end only as its
  // own user ends it. (Under AddressSanitizer a request that reached the
  // freed dialog would also fail here.)
  TestDialog other;
  bool still_running = false;
  WhenShown(other, [&] {
    std::thread(request).join();
    QTest::qWait(50);
    // Sampled after 50 ms of event handling, and before the test ends the dialog itself. The
    // results differ too: the stale request carries OK, while the test ends with Cancel.
    still_running = other.IsRunning() && other.isVisible();
    other.EndDialog(tk::kResultCancel);
  });
  EndWithin(other, 5000);
  EXPECT_EQ(other.RunModal(), tk::kResultCancel);
  EXPECT_TRUE(still_running);
}

// ---------------------------------------------------------- pages, sheet

constexpr tk::ControlTemplate kPageControls[] = {
    {1146, Kind::kCheckBox, "", 10, 10, 9, 8, tk::kTabStop},
};
// The two page templates differ in size on purpose, so the sheet tests can see that the larger one
// sets the size. Their captions become the tab texts.
constexpr tk::DialogTemplate kSmallPage = {"Link Setup", 200, 120, 0,
                                           kPageControls};
constexpr tk::DialogTemplate kLargePage = {"Port QoS", 360, 252, 0,
                                           kPageControls};

class CountingPage : public tk::Page {
 public:
  using tk::Page::Page;
  int creates = 0;

 protected:
  // Counts how often the page is set up and checks that its controls are there by the time this
  // callback runs, so a page class may use them in it.
  void OnCreate() override {
    ++creates;
    EXPECT_NE(tk::FindControl(this, 1146), nullptr);
  }
};

TEST(PropertySheetTest, PagesGetTheirControlsWhenFirstActive) {
  CountingPage small(kSmallPage), large(kLargePage), third(kSmallPage);
  QWidget host;
  // The declaration order matters. Locals are destroyed in reverse, so the sheet goes before its
  // host, which would otherwise delete it as a child, and before the pages, which it does not own.
  tk::PropertySheet sheet(&host);
  EXPECT_EQ(small.Caption(), QStringLiteral("Link Setup"));
  sheet.AddPage(&small);
  sheet.AddPage(&large);
  sheet.AddPage(&third);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

  EXPECT_EQ(sheet.PageCount(), 3);
  EXPECT_EQ(sheet.tabText(1), QStringLiteral("Port QoS"));
  EXPECT_EQ(sheet.PageAt(1), &large);
  // There are three pages, at indexes 0 to 2, so index 3 is the first one out of range and gives
  // null.
  EXPECT_EQ(sheet.PageAt(3), nullptr);
  // No page was activated by hand: the first one added is active from the start and so has its
  // controls, while the others wait until they are visited.
  EXPECT_TRUE(small.IsCreated());
  EXPECT_EQ(small.creates, 1);
  EXPECT_FALSE(large.IsCreated());
  EXPECT_EQ(tk::FindControl(&large, 1146), nullptr);

  // Visits the pages backwards and returns to the first. Together with the tab click below, pages
  // 0 and 1 become active more than once, yet each must count one creation.
  sheet.SetActivePage(2);
  sheet.SetActivePage(1);
  sheet.SetActivePage(0);
  EXPECT_EQ(sheet.ActivePageIndex(), 0);
  // A click on a tab activates the page as well.
  EXPECT_EQ(third.creates, 1);
  QTest::mouseClick(sheet.tabBar(), Qt::LeftButton, Qt::NoModifier, sheet.tabBar()->tabRect(1).center());
  EXPECT_EQ(sheet.ActivePageIndex(), 1);
  EXPECT_EQ(small.creates, 1);
  EXPECT_EQ(large.creates, 1);
  EXPECT_EQ(third.creates, 1);

  // The sheet holds the largest page plus its tab bar, and keeps that size.
  const tk::DialogUnits du(large.font());
  // The larger page is 360 by 252 units against 200 by 120 for the others, so its size decides. It
  // has to keep exactly its template size, not stretch with the sheet.
  EXPECT_EQ(large.size(), QSize(du.X(360), du.Y(252)));
  EXPECT_EQ(large.TemplateSize(), large.size());
  EXPECT_GE(large.parentWidget()->width(), large.width());
  EXPECT_GE(large.parentWidget()->height(), large.height());
  EXPECT_GE(sheet.height(), large.height() + sheet.tabBar()->height());
  // An upper bound as well as a lower one: the sheet may add at most 12 pixels beyond page and tab
  // bar for its frame.
  EXPECT_LE(sheet.height(), large.height() + sheet.tabBar()->height() + 12);
  EXPECT_EQ(sheet.minimumSize(), sheet.maximumSize());
  const QSize before = sheet.size();
  sheet.move(40, 30);
  EXPECT_EQ(sheet.size(), before);
}

constexpr const char* kDuplex[] = {"Half", "Full"};
constexpr tk::ControlTemplate kRichPageControls[] = {
    {1175, Kind::kComboBox,   "",      44,  31, 32, 38, tk::kTabStop, kDuplex},
    {1174, Kind::kCheckBox,   "",      110, 33, 9,  8,  tk::kTabStop},
    {1171, Kind::kPushButton, "Other", 110, 50, 40, 14, tk::kTabStop},
};
// Has one control for each way of handling Enter: an editable field, a check box and a push button
// that is not the dialog's default.
constexpr tk::DialogTemplate kRichPage = {"Link Setup", 180, 70, 0,
                                          kRichPageControls};

// The main window's case: Enter on a page's controls, inside a sheet, still
// reaches the dialog's default button; a focused push button takes it.
TEST(PropertySheetTest, EnterOnAPageReachesTheDialogsDefaultButton) {
  struct Case {
    int focus;
    int result;
  };
  // No handler is bound to button 1171, so pressing it changes nothing and the dialog stays open
  // until the 50 ms timer ends it with 77. An OK result there would mean the key had also reached
  // the default button.
  constexpr Case kCases[] = {{1175, tk::kResultOk}, {1174, tk::kResultOk}, {1171, kResultOther}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.focus);
    TestDialog dialog;
    tk::PropertySheet sheet(&dialog);
    tk::Page page(kRichPage);
    // The page joins the sheet during the dialog's init, before the dialog is visible, as a window
    // that builds its tabs at start-up would do.
    dialog.during_init = [&sheet, &page](TestDialog&) {
      sheet.AddPage(&page);
      sheet.show();
      tk::ComboBox(&page, 1175).Select(1);
    };
    WhenShown(dialog, [&dialog, &page, &c] {
      tk::FindControl(&page, c.focus)->setFocus(Qt::TabFocusReason);
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
      QTimer::singleShot(50, &dialog, [&dialog] {
        if (dialog.IsRunning()) dialog.EndDialog(kResultOther);
      });
    });
    EndWithin(dialog, 5000);
    EXPECT_EQ(dialog.RunModal(), c.result);
  }
}

TEST(PropertySheetTest, DestroyingTheSheetLeavesThePagesToTheirOwner) {
  CountingPage page(kSmallPage);
  {
    // The sheet lives in this inner block and is destroyed at its end, while the page lives on.
    // Adding the page gave it a Qt parent, and Qt parents delete their children, so the sheet must
    // let go of the page first; it is a local that must not be deleted.
    tk::PropertySheet sheet;
    sheet.AddPage(&page);
    EXPECT_NE(page.parentWidget(), nullptr);
  }
  EXPECT_EQ(page.parentWidget(), nullptr);
  EXPECT_NE(tk::FindControl(&page, 1146), nullptr);
}

TEST(PropertySheetTest, APageDestroyedFirstLeavesTheSheet) {
  tk::PropertySheet sheet;
  auto page = std::make_unique<CountingPage>(kSmallPage);
  CountingPage other(kLargePage);
  sheet.AddPage(page.get());
  sheet.AddPage(&other);
  // Destroying a page takes it out of the sheet, and the later pages move up: the other page goes
  // from index 1 to index 0, and no pointer to the old page remains.
  page.reset();
  EXPECT_EQ(sheet.PageCount(), 1);
  EXPECT_EQ(sheet.PageAt(0), &other);
}

// ------------------------------------------------------------ message box

// Runs `act` on the message box once it is the active modal window; should
// it never come, the test still ends.
void WhenBoxShown(QWidget* context, bool& seen, std::function<void(QMessageBox*)> act) {
  // Closes whichever modal window is active after five seconds, so a box that nobody answers
  // cannot block the run. The context widget must live through the blocking call; once it is
  // destroyed, the timer is dropped.
  QTimer::singleShot(5000, context, [] {
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  });
  // Queued before the box opens and run by the box's own event loop. An ASSERT in here leaves just
  // this lambda, so seen stays false and the caller's final check fails too. Both seen and what
  // act refers to must outlive the box.
  QTimer::singleShot(0, context, [&seen, act = std::move(act)] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    seen = true;
    act(box);
  });
}

TEST(MessageBoxTest, ShowsTextCaptionAndOneOkAndReturnsWhenDismissed) {
  struct Case {
    const char* name;
    // Both functions share this signature, so one table can run the same checks on each and differ
    // in the icon alone.
    void (*show)(QWidget*, const QString&, const QString&);
    QMessageBox::Icon icon;
  };
  const Case kCases[] = {{"message", tk::MessageBox, QMessageBox::NoIcon},
                         {"warning", tk::WarningBox, QMessageBox::Warning}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QWidget owner;
    bool seen = false;
    WhenBoxShown(&owner, seen, [&owner, &c](QMessageBox* box) {
      EXPECT_EQ(box->parentWidget(), &owner);
      EXPECT_EQ(box->windowTitle(), QStringLiteral("Message"));
      // The tags must appear as typed: with plain text format Qt does not read them as markup. The
      // final line break stays in the text as well.
      EXPECT_EQ(box->text(), QStringLiteral("Save <b>completed</b>\n"));
      EXPECT_EQ(box->textFormat(), Qt::PlainText);
      EXPECT_EQ(box->icon(), c.icon);
      ASSERT_EQ(box->buttons().size(), 1);
      EXPECT_EQ(box->standardButton(box->buttons().first()), QMessageBox::Ok);
      EXPECT_TRUE(box->buttons().first()->icon().isNull());
      QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
    });
    c.show(&owner, QStringLiteral("Save <b>completed</b>\n"), QStringLiteral("Message"));
    EXPECT_TRUE(seen);
  }
}

// A box is as wide as its caption needs ("Save completed" under "Message"
// must not show "M... e"), and its text breaks only where it has line
// breaks, also in a large font, where Qt would wrap at a width of its own.
TEST(MessageBoxTest, BoxIsAsWideAsItsCaptionAndBreaksItsTextOnlyAtItsLineBreaks) {
  struct Case {
    const char* name;
    int point_size;
    QString text;
    QString caption;
  };
  const QString note = QStringLiteral(
      "Please select \"LPT Setup\" and click on \"Parallel Port Testing\"\n"
      "before changing the settings. The Utility can not save settings\n"
      "to the Switch if the parallel port fails the tests!\n");
  const Case kCases[] = {
      {"short text, usual font", 9, QStringLiteral("Save completed"), QStringLiteral("Message")},
      {"short text, large font", 20, QStringLiteral("Save completed"), QStringLiteral("Message")},
      {"long caption", 9, QStringLiteral("Done"), QStringLiteral("Settings Did Not Read Back From The Switch")},
      {"three lines, usual font", 9, note, QStringLiteral("Note")},
      {"three lines, large font", 14, note, QStringLiteral("Note")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QWidget owner;
    QFont font = owner.font();
    font.setPointSize(c.point_size);
    owner.setFont(font);
    bool seen = false;
    WhenBoxShown(&owner, seen, [&c](QMessageBox* box) {
      EXPECT_GE(box->width(), tk::CaptionWidth(box, c.caption));
      // This is the object name Qt gives the label that holds a message box's text; there is no
      // public accessor for it.
      auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
      ASSERT_NE(label, nullptr);
      const QFontMetrics metrics(label->font());
      const QStringList lines = c.text.trimmed().split(u'\n');
      for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), label->contentsRect().width()) << line.toStdString();
      // As many lines as the text has, none more.
      const int height = label->heightForWidth(label->width());
      // The limit allows for a final line break. The note has three breaks, so its height must
      // stay under five line spacings: three lines plus an empty one fit, another wrapped line
      // does not. "Save completed" has none and must stay under two.
      EXPECT_LT(height, (static_cast<int>(c.text.count(u'\n')) + 2) * metrics.lineSpacing()) << height;
      QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
    });
    tk::MessageBox(&owner, c.text, c.caption);
    EXPECT_TRUE(seen);
  }
}

// A paragraph that breaks no lines of its own wraps at a width that reads
// well, about 80 characters, not across the whole screen.
TEST(MessageBoxTest, ParagraphWrapsAtAReadableWidth) {
  QWidget owner;
  bool seen = false;
  QString paragraph;
  // Makes 30 times 26, or 780 characters without a line break, enough for more than eight lines of
  // 90 average characters.
  for (int i = 0; i < 30; ++i) paragraph += QStringLiteral("the switch did not answer ");
  WhenBoxShown(&owner, seen, [](QMessageBox* box) {
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(label, nullptr);
    const QFontMetrics metrics(label->font());
    // The limit follows the font but does not fall below 520 pixels. With an average character of
    // 7 pixels it is 630; with 5 it would be 450, so 520 applies.
    EXPECT_LE(label->width(), std::max(90 * metrics.averageCharWidth(), 520));
    EXPECT_GT(label->height(), 3 * metrics.lineSpacing()) << "the paragraph wraps";
    QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
  });
  tk::MessageBox(&owner, paragraph, QStringLiteral("Message"));
  EXPECT_TRUE(seen);
}

TEST(MessageBoxTest, QuestionIsAsWideAsItsCaption) {
  QWidget owner;
  bool seen = false;
  // Far longer than the text and the two buttons, so the caption alone decides how wide the box
  // must be.
  const QString caption = QStringLiteral("Settings Did Not Read Back From The Switch Again");
  WhenBoxShown(&owner, seen, [&caption](QMessageBox* box) {
    EXPECT_GE(box->width(), tk::CaptionWidth(box, caption));
    box->reject();
  });
  tk::AskQuestion(&owner, QStringLiteral("Commit?"), caption, QStringLiteral("Yes"), QStringLiteral("No"));
  EXPECT_TRUE(seen);
}

// ------------------------------------------------------- fit to a screen

TEST(FontFittingTest, LargestFontAtWhichTheTemplateFitsTheRoom) {
  struct Case {
    const char* name;
    bool in_pixels;
    double share;  // of the template's size in the full font
  };
  const Case kCases[] = {{"fits", false, 1.0}, {"a little short", false, 0.92}, {"half", false, 0.5},
                         {"in pixels, a little short", true, 0.9}, {"in pixels, half", true, 0.5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QFont font = QApplication::font();
    // Qt keeps a font's size either in pixels or in points, and the other reads as -1. The fitting
    // has to work in the unit the font uses, hence cases for both.
    if (c.in_pixels) {
      font.setPixelSize(24);
    } else {
      font.setPointSizeF(18);
    }
    const tk::DialogUnits full(font);
    // The room is a share of what 392 by 300 units need in the full font, rounded down. If that is
    // 1000 pixels wide, a share of 0.92 leaves 920. A share of 1.0 leaves exactly enough.
    const QSize room(static_cast<int>(full.X(392) * c.share), static_cast<int>(full.Y(300) * c.share));
    const QFont fitted = tk::FontFitting(font, 392, 300, room);
    const tk::DialogUnits du(fitted);
    EXPECT_LE(du.X(392), room.width());
    EXPECT_LE(du.Y(300), room.height());
    if (c.share >= 1.0) {
      // A font that already fits must come back unchanged, not just at the same size. There is no
      // smaller font to test further, so the case ends here.
      EXPECT_EQ(fitted, font);
      continue;
    }
    EXPECT_EQ(fitted.family(), font.family());
    // The largest that fits: one step up does not.
    QFont larger = fitted;
    if (c.in_pixels) {
      EXPECT_LT(fitted.pixelSize(), 24);
      // Pixel sizes are whole numbers, so the next step is one pixel. Point sizes can be
      // fractions, and there the step is 0.05.
      larger.setPixelSize(fitted.pixelSize() + 1);
    } else {
      EXPECT_LT(fitted.pointSizeF(), 18);
      larger.setPointSizeF(fitted.pointSizeF() + 0.05);
    }
    const tk::DialogUnits over(larger);
    // One direction that no longer fits is enough, since the template has to fit in both.
    EXPECT_TRUE(over.X(392) > room.width() || over.Y(300) > room.height());
  }
}

// A dialog whose template is larger than the screen is made to fit its
// room, font and all, so every control is on the screen; one that fits
// keeps its font.
TEST(FontFittingTest, DialogNeverLargerThanTheRoomOfItsScreen) {
  // The button ends at 1950 by 1194 units in a template of 1960 by 1200, close to the far corner.
  // It is the first control to fall outside if the dialog shrinks but its controls do not.
  static constexpr tk::ControlTemplate kFarControls[] = {
      {1, Kind::kDefaultPushButton, "OK", 1900, 1180, 50, 14, tk::kTabStop},
  };
  static constexpr tk::DialogTemplate kHuge = {"Huge", 1960, 1200, tk::kCaption | tk::kSystemMenu, kFarControls};
  const QSize room = tk::WindowRoom(QGuiApplication::primaryScreen(), QApplication::style());
  // The test means something only if the template is too tall in the usual font. On a very large
  // screen it stops here instead of passing without having tested the fitting.
  ASSERT_GT(tk::DialogUnits(QApplication::font()).Y(1200), room.height()) << "the test needs a smaller screen";
  tk::Dialog huge(kHuge, nullptr);
  EXPECT_LE(huge.width(), room.width());
  EXPECT_LE(huge.height(), room.height());
  EXPECT_LT(huge.font().pointSizeF(), QApplication::font().pointSizeF());
  bool seen = false;
  QTimer::singleShot(0, &huge, [&] {
    seen = true;
    QWidget* ok = tk::FindControl(&huge, 1);
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(huge.rect().contains(ok->geometry())) << "OK lies outside the dialog";
    huge.EndDialog(tk::kResultOk);
  });
  EXPECT_EQ(huge.RunModal(), tk::kResultOk);
  EXPECT_TRUE(seen);

  TestDialog usual;
  EXPECT_EQ(usual.font(), QApplication::font());
}

TEST(MessageBoxTest, QuestionWarnsAndOnlyAClickOnYesSaysYes) {
  struct Case {
    const char* name;
    std::function<void(QMessageBox*)> answer;
    bool yes;
  };
  // Finds a button by its exact text, as the tests choose the texts themselves. A missing button
  // is reported by name, which says more than a null pointer would.
  const auto button = [](QMessageBox* box, const char* text) -> QAbstractButton* {
    for (QAbstractButton* b : box->buttons()) {
      if (b->text() == QLatin1String(text)) return b;
    }
    ADD_FAILURE() << "no button " << text;
    return nullptr;
  };
  // Enter gives "no" because the default button is "Keep", and Escape counts as a refusal, so a
  // question dismissed by habit changes nothing.
  const Case kCases[] = {
      {"click on yes", [&](QMessageBox* box) { QTest::mouseClick(button(box, "Write"), Qt::LeftButton); }, true},
      {"click on no", [&](QMessageBox* box) { QTest::mouseClick(button(box, "Keep"), Qt::LeftButton); }, false},
      {"Enter", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); }, false},
      {"Escape", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QWidget owner;
    bool seen = false;
    WhenBoxShown(&owner, seen, [&](QMessageBox* box) {
      EXPECT_EQ(box->icon(), QMessageBox::Warning);
      EXPECT_EQ(box->windowTitle(), QStringLiteral("Message"));
      EXPECT_EQ(box->buttons().size(), 2);
      EXPECT_EQ(box->defaultButton(), button(box, "Keep"));
      c.answer(box);
    });
    EXPECT_EQ(tk::AskQuestion(&owner, QStringLiteral("Write anyway?"), QStringLiteral("Message"),
                              QStringLiteral("Write"), QStringLiteral("Keep")),
              c.yes);
    EXPECT_TRUE(seen);
  }
}

// The start-up note comes before the main window is on the screen: it opens
// over the middle of the screen, and a box over a window that is on it
// opens over that window's middle.
TEST(MessageBoxTest, OpensOverItsOwnersMiddleOrTheScreensWhileTheOwnerIsHidden) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect desk = screen->availableGeometry();
  QWidget visible_owner;
  // Placed off centre so the two expected places differ clearly. On a desk of 1200 by 900 at the
  // origin, the owner's middle is near 800, 170, before its frame is counted, and the screen's is
  // near 600, 450.
  visible_owner.setGeometry(desk.left() + desk.width() / 2, desk.top() + 20, desk.width() / 3, desk.height() / 3);
  visible_owner.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&visible_owner));
  QWidget hidden_owner;
  hidden_owner.resize(400, 300);
  // This child is itself not shown, because it is made after its parent became visible. The case
  // therefore checks that the control's window decides the place, not the control.
  QWidget child_of_visible(&visible_owner);
  struct Case {
    const char* name;
    QWidget* owner;
    QPoint centre;
  };
  const Case kCases[] = {
      {"hidden owner", &hidden_owner, desk.center()},
      {"no owner", nullptr, desk.center()},
      {"visible owner", &visible_owner, visible_owner.frameGeometry().center()},
      {"control of a visible window", &child_of_visible, visible_owner.frameGeometry().center()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool seen = false;
    // The visible owner is the timers' context in every case, since the case's own owner may be
    // null.
    WhenBoxShown(&visible_owner, seen, [&c, &desk](QMessageBox* box) {
      const QRect frame = box->frameGeometry();
      // Allows two pixels in total for rounding, when the middle of an even size falls between
      // pixels.
      EXPECT_LE((frame.center() - c.centre).manhattanLength(), 2)
          << frame.center().x() << "," << frame.center().y() << " wanted " << c.centre.x() << "," << c.centre.y();
      EXPECT_TRUE(desk.contains(frame));
      QTest::keyClick(box, Qt::Key_Return);
    });
    tk::WarningBox(c.owner, QStringLiteral("Please select \"LPT Setup\"\nbefore changing the settings.\n"),
                   QStringLiteral("Note"));
    EXPECT_TRUE(seen);
  }
}

TEST(MessageBoxTest, CentredPlaceKeepsABoxOnTheScreen) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect desk = screen->availableGeometry();
  QWidget corner;
  // The owner's middle lies about 30 pixels from the right edge and 25 from the bottom. A box of
  // 300 by 200 centred there would stick out by about 120 and 75 pixels, so it has to be pushed
  // back.
  corner.setGeometry(desk.right() - 50, desk.bottom() - 40, 40, 30);
  corner.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&corner));
  const QRect place = tk::CentredPlace(QSize(300, 200), &corner);
  EXPECT_EQ(place.size(), QSize(300, 200));
  // QRect::right and bottom name the last pixel inside the rectangle, so equal values mean the box
  // ends flush with the desk, with its size unchanged.
  EXPECT_EQ(place.right(), desk.right());
  EXPECT_EQ(place.bottom(), desk.bottom());
}

}  // namespace
