// Trunking dialog: template 155, decoded opening state, radio clicks, closing.
#include "dialogs/trunk_dialog.h"

#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>

#include "core/register_image.h"
#include "core/switching.h"
#include "dialogs/trunk_template.h"
#include "tests/dialogs/modal_script.h"

namespace dialogs {
namespace {

using testing::Checked;
using testing::Click;
using testing::ImageIs;
using testing::Reg;
using testing::RunScripted;
using testing::SetReg;
using testing::Values;

constexpr int kRadios[] = {1005, 1013, 1014, 1015, 1016, 1017, 1018};

class TrunkDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::FillAddresses();
    core::LoadFactoryDefaults();
  }

  // Exactly `r0` ticked in group 0 and `r1` in group 1.
  static void ExpectSelected(const QWidget* dialog, int r0, int r1) {
    for (int radio : kRadios) EXPECT_EQ(Checked(dialog, radio), radio == r0 || radio == r1) << radio;
  }
};

TEST_F(TrunkDialogTest, TemplateMatchesTheRadioTable) {
  EXPECT_EQ(kTrunkDialogTemplate.id, 155);
  EXPECT_STREQ(kTrunkDialogTemplate.caption, "Trunking");
  EXPECT_EQ(kTrunkDialogTemplate.cx, 253);
  EXPECT_EQ(kTrunkDialogTemplate.cy, 139);
  EXPECT_TRUE(kTrunkDialogTemplate.frame & tk::kSystemMenu) << "close box";
  int radios = 0;
  for (const tk::ControlTemplate& c : kTrunkDialogTemplate.controls) {
    if (c.kind != tk::Kind::RadioButton) continue;
    SCOPED_TRACE(c.id);
    const core::TrunkRadio* r = core::FindTrunkRadio(c.id);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(c.text, r->text);
    EXPECT_EQ((c.style & tk::kGroup) != 0, r->choice == 0);
    EXPECT_EQ(c.style & tk::kTabStop, 0u);
    EXPECT_EQ(c.cy, 10);
    ++radios;
  }
  EXPECT_EQ(radios, 7);
  const tk::ControlTemplate& ok = kTrunkDialogTemplate.controls[0];
  EXPECT_EQ(ok.kind, tk::Kind::DefaultPushButton);
  EXPECT_EQ((std::array{ok.id, ok.x, ok.y, ok.cx, ok.cy}), (std::array{1, 166, 105, 50, 14}));
}

TEST_F(TrunkDialogTest, BuiltControlsStandInPlaceAndShowTheirWholeTexts) {
  CTrunkDialog dialog(nullptr);
  RunScripted(dialog, [&] {
    testing::ExpectPlacedAndTextsWhole(&dialog, kTrunkDialogTemplate);
    for (int radio : kRadios) {
      EXPECT_EQ(testing::Control(&dialog, radio)->focusPolicy() & Qt::TabFocus, 0) << "no tab stop: " << radio;
    }
    Click(&dialog, kIdTrunkOk);
  });
}

TEST_F(TrunkDialogTest, OpensOnTheDecodedChoicesAndChangesNothingWithoutAClick) {
  struct Case {
    std::uint8_t reg203, reg20b;
    int radio0, radio1;
  };
  const Case cases[] = {
      {0x00, 0x00, 1005, 1016}, {0xF2, 0x02, 1014, 1016}, {0x01, 0x03, 1013, 1018},
      {0x03, 0x01, 1015, 1017}, {0xFC, 0xFF, 1005, 1018}, {0x7D, 0x7E, 1013, 1016},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << int{c.reg203} << " " << int{c.reg20b});
    SetReg(0x203, c.reg203);
    SetReg(0x20B, c.reg20b);
    const testing::ImageValues before = Values();
    CTrunkDialog dialog(nullptr);
    const int result = RunScripted(dialog, [&] {
      ExpectSelected(&dialog, c.radio0, c.radio1);
      Click(&dialog, kIdTrunkOk);
    });
    EXPECT_EQ(result, tk::kResultOk);
    EXPECT_TRUE(ImageIs(before));
  }
}

TEST_F(TrunkDialogTest, Group0ClicksReplaceTheCodeAndNoneClearsTheRegister) {
  SetReg(0x203, 0xF2);
  SetReg(0x20B, 0x03);
  CTrunkDialog dialog(nullptr);
  RunScripted(dialog, [&] {
    ExpectSelected(&dialog, 1014, 1018);
    struct Step {
      int radio;
      std::uint8_t after;
    };
    for (const Step& s : {Step{1013, 0xF1}, Step{1015, 0xF3}, Step{1014, 0xF2}, Step{1005, 0x00}}) {
      SCOPED_TRACE(s.radio);
      testing::ImageValues expected = Values();
      expected[core::RowOfRegister(0x203)] = s.after;
      Click(&dialog, s.radio);
      EXPECT_TRUE(ImageIs(expected));
      ExpectSelected(&dialog, s.radio, 1018);
    }
    Click(&dialog, kIdTrunkOk);
  });
  EXPECT_EQ(Reg(0x203), 0x00);
  EXPECT_EQ(Reg(0x20B), 0x03);
}

TEST_F(TrunkDialogTest, UnofferedCode10ShowsNoneAndStaysUntilNoneIsClicked) {
  SetReg(0x20B, 0x02);
  CTrunkDialog dialog(nullptr);
  RunScripted(dialog, [&] {
    ExpectSelected(&dialog, 1005, 1016);
    Click(&dialog, 1013);
    Click(&dialog, 1005);
    EXPECT_EQ(Reg(0x20B), 0x02) << "group 0's clicks leave group 1 alone";
    ExpectSelected(&dialog, 1005, 1016);
    Click(&dialog, 1016);  // already selected: its handler still runs
    EXPECT_EQ(Reg(0x20B), 0x00);
    ExpectSelected(&dialog, 1005, 1016);
    Click(&dialog, 1017);
    EXPECT_EQ(Reg(0x20B), 0x01);
    Click(&dialog, 1018);
    EXPECT_EQ(Reg(0x20B), 0x03);
    ExpectSelected(&dialog, 1005, 1018);
    Click(&dialog, kIdTrunkOk);
  });
}

TEST_F(TrunkDialogTest, EveryWayOfClosingIsCancelOrOkAndKeepsTheChoice) {
  struct Close {
    const char* name;
    std::function<void(CTrunkDialog&)> close;
    int result;
  };
  const Close closes[] = {
      {"OK", [](CTrunkDialog& d) { Click(&d, kIdTrunkOk); }, tk::kResultOk},
      {"Cancel", [](CTrunkDialog& d) { Click(&d, kIdTrunkCancel); }, tk::kResultCancel},
      {"close box", [](CTrunkDialog& d) { d.close(); }, tk::kResultCancel},
      {"Escape", [](CTrunkDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, tk::kResultCancel},
  };
  for (const Close& c : closes) {
    SCOPED_TRACE(c.name);
    core::LoadFactoryDefaults();
    {
      CTrunkDialog dialog(nullptr);
      const int result = RunScripted(dialog, [&] {
        Click(&dialog, 1018);
        Click(&dialog, 1014);
        c.close(dialog);
      });
      EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(Reg(0x203), 0x02);
    EXPECT_EQ(Reg(0x20B), 0x03);
    CTrunkDialog reopened(nullptr);
    RunScripted(reopened, [&] {
      ExpectSelected(&reopened, 1014, 1018);
      Click(&reopened, kIdTrunkCancel);
    });
  }
}

}  // namespace
}  // namespace dialogs
