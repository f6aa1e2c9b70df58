// The window and the command line drive the same session: one save scenario
// through each door, the window with real widgets and clicks, the command
// line through restore, must end the same way on the switch and in the
// session's result.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/main_dialog.h"
#include "app/templates.h"
#include "core/config_file.h"
#include "core/register_image.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"
#include "session/session.h"
#include "tests/app/app_test_support.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/user_script.h"

namespace app {
namespace {

using emu::Direction;
using testing_support::ClickOk;
using testing_support::ConfirmReview;
using testing_support::IsWidget;
using testing_support::MessageBoxCaptioned;
using testing_support::ReviewShown;
using testing_support::UserScript;

constexpr int kLinkFlowPort13 = 1147;  // "Flow Control" box beside "Port 13": register 0x002

// What a door's save left: the session's result and the switch.
struct Ending {
  session::Kind kind;
  session::Cause cause;
  std::vector<core::RowMismatch> unconfirmed;
  bool commit_sent;
  std::size_t commits;  // the switch's count of whole pulses
  std::uint8_t register_002;
};

Ending EndingOf(const session::SaveResult& save, const emu::EmulatedSwitch& device) {
  return {save.outcome.kind, save.outcome.cause,      save.unconfirmed,
          save.commit_sent,  device.commits().size(), device.Register(0x002)};
}

struct Scenario {
  const char* label;
  emu::RegisterHook hook;  // the switch, from the save on
  session::Kind kind;
  std::vector<std::uint16_t> unconfirmed;  // registers named as not read back
  std::size_t commits;
};

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.label; }

class OneSessionTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trebo-one-session-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  // Port 13's flow control turned off with a click, then Save; a question
  // about rows that did not read back gets the safe answer, Escape.
  Ending SaveThroughTheWindow() {
    emu::EmulatedSwitch device;
    emu::EmulatedPort port(device);
    CMainDialog dialog(port, app_test::FastOptions());
    UserScript user;
    app_test::StartThen(dialog, user, [&](QWidget*) {
      device.SetRegisterHook(GetParam().hook);
      app_test::Click(&dialog.link_setup(), kLinkFlowPort13);
      app_test::Click(&dialog, kIdSave);
    });
    user.When(ReviewShown(), ConfirmReview);
    if (GetParam().unconfirmed.empty()) {
      user.When(MessageBoxCaptioned("Message"), ClickOk);
    } else {
      user.When(MessageBoxCaptioned("Settings Did Not Read Back"),
                [](QWidget* box) { QTest::keyClick(box, Qt::Key_Escape); });
      user.When(IsWidget(&dialog), [&](QWidget*) { app_test::Click(&dialog, kIdCancel); });
      user.When(MessageBoxCaptioned("Unsaved Changes"),
                [](QWidget* box) { app_test::ClickButtonNamed(box, QStringLiteral("Close Without Saving")); });
    }
    dialog.RunModal();
    EXPECT_TRUE(user.Done());
    return EndingOf(dialog.session().last_save(), device);
  }

  // The same settings from a file, restored.
  Ending SaveThroughTheCommandLine() {
    core::RegisterImage wanted = core::FactoryDefaultImage();
    wanted.SetBits(core::RowOfRegister(0x002), 0x01);  // port 13: flow control off
    const std::string file = dir_ + "/wanted.conf";
    EXPECT_FALSE(core::WriteConfigurationFile(file, wanted).has_value());
    emu::EmulatedSwitch device;
    emu::EmulatedPort port(device);
    core::SerialLink link(port, std::chrono::microseconds(10));
    link.SelectPort(0);
    session::Session session(link, {app_test::FastOptions().commit_wait});
    device.SetRegisterHook(GetParam().hook);
    std::ostringstream out;
    std::ostringstream err;
    const int code = RunCommand(ParseCommandLine({"restore", file}), session, out, err);
    EXPECT_EQ(code, ExitCodeOf(GetParam().kind)) << err.str();
    return EndingOf(session.last_save(), device);
  }

  std::string dir_;
};

TEST_P(OneSessionTest, BothDoorsEndTheSameSaveTheSameWay) {
  const Scenario& s = GetParam();
  const Ending window = SaveThroughTheWindow();
  const Ending command = SaveThroughTheCommandLine();
  for (const Ending* e : {&window, &command}) {
    SCOPED_TRACE(e == &window ? "the window" : "the command line");
    EXPECT_EQ(e->kind, s.kind);
    std::vector<std::uint16_t> named;
    for (const core::RowMismatch& m : e->unconfirmed) named.push_back(core::RegisterAddressTable[m.row]);
    EXPECT_EQ(named, s.unconfirmed);
    EXPECT_EQ(e->commits, s.commits);
  }
  EXPECT_EQ(window.kind, command.kind);
  EXPECT_EQ(window.cause, command.cause);
  EXPECT_EQ(window.unconfirmed, command.unconfirmed);
  EXPECT_EQ(window.commit_sent, command.commit_sent);
  EXPECT_EQ(window.commits, command.commits);
  EXPECT_EQ(window.register_002, command.register_002) << "the same settings went out";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, OneSessionTest,
                         ::testing::Values(Scenario{"RegisterThatDoesNotReadBack",
                                                    [](Direction d, std::uint16_t address,
                                                       std::uint8_t value) -> std::uint8_t {
                                                      return d == Direction::kWrite && address == 0x325 ? 0x00 : value;
                                                    },
                                                    session::Kind::kNotCommitted,
                                                    {0x325},
                                                    0},
                                           Scenario{"SwitchThatTakesEverything", {}, session::Kind::kDone, {}, 1}),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace app
