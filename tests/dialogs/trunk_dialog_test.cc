// Trunking dialog: template 155, decoded opening state, radio clicks, closing.
#include "dialogs/trunk_dialog.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QGroupBox>
#include <QObject>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

#include "core/register_image.h"
#include "core/switching.h"
#include "dialogs/trunk_template.h"
#include "tests/dialogs/modal_script.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/screen_checks.h"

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

// The trunk that `radio` stands for.
const core::TrunkOption* FindTrunkOption(int radio) {
  const TrunkRadio* r = FindTrunkRadio(radio);
  return r ? core::FindTrunkOption(r->group, r->choice) : nullptr;
}

class TrunkDialogTest : public ::testing::Test {
 protected:
  // Exactly `r0` ticked in group 0 and `r1` in group 1.
  static void ExpectSelected(const QWidget* dialog, int r0, int r1) {
    for (int radio : kRadios) EXPECT_EQ(Checked(dialog, radio), radio == r0 || radio == r1) << radio;
  }

  // The image the dialogs of a test edit, factory defaults to start with.
  core::RegisterImage image_ = core::FactoryDefaultImage();
};

// Template 155 as the dialog is laid out, typed in here on its own so
// that it checks the template the code builds from.
struct TemplateRow {
  int id;
  tk::Kind kind;
  const char* text;
  int x, y, cx, cy;
};
constexpr TemplateRow kTemplate155[] = {
    // id       kind                          text                     x    y    cx  cy
    {1,         tk::Kind::kDefaultPushButton, "OK",                    166, 105, 50, 14},
    {2,         tk::Kind::kPushButton,        "Cancel",                48,  105, 50, 14},
    {tk::kNoId, tk::Kind::kGroupBox,          "Trunk Group 0",         23,  15,  89, 83},
    {tk::kNoId, tk::Kind::kGroupBox,          "Trunk Group 1",         136, 17,  89, 80},
    {1005,      tk::Kind::kRadioButton,       "None",                  33,  30,  56, 10},
    {1013,      tk::Kind::kRadioButton,       "Port 1 and 13",         33,  46,  61, 10},
    {1014,      tk::Kind::kRadioButton,       "Port 1, 2, and 13",     33,  62,  63, 10},
    {1015,      tk::Kind::kRadioButton,       "Port 1, 2, 13, and 14", 33,  78,  77, 10},
    {1016,      tk::Kind::kRadioButton,       "None",                  143, 35,  31, 10},
    {1017,      tk::Kind::kRadioButton,       "Port 3 and 15",         143, 57,  53, 10},
    {1018,      tk::Kind::kRadioButton,       "Port 3, 4, 15, and 16", 143, 77,  77, 10},
};

// The template control that `row` names: by number, or for a control
// without one by its kind and text.
const tk::ControlTemplate* FindInTemplate(const TemplateRow& row) {
  for (const tk::ControlTemplate& c : kTrunkDialogTemplate.controls) {
    const bool named = row.id != tk::kNoId ? c.id == row.id
                                           : c.id == tk::kNoId && c.kind == row.kind && std::strcmp(c.text, row.text) == 0;
    if (named) return &c;
  }
  return nullptr;
}

TEST_F(TrunkDialogTest, TemplateHoldsEveryControlAtItsPlace) {
  EXPECT_STREQ(kTrunkDialogTemplate.caption, "Trunking");
  EXPECT_EQ(kTrunkDialogTemplate.cx, 253);
  EXPECT_EQ(kTrunkDialogTemplate.cy, 139);
  EXPECT_TRUE(kTrunkDialogTemplate.frame & tk::kSystemMenu) << "close box";
  ASSERT_EQ(kTrunkDialogTemplate.controls.size(), std::size(kTemplate155));
  for (const TemplateRow& row : kTemplate155) {
    SCOPED_TRACE(::testing::Message() << row.id << " " << row.text);
    const tk::ControlTemplate* c = FindInTemplate(row);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, row.kind);
    EXPECT_STREQ(c->text, row.text);
    EXPECT_EQ((std::array{c->x, c->y, c->cx, c->cy}), (std::array{row.x, row.y, row.cx, row.cy}));
    if (row.kind == tk::Kind::kRadioButton) {
      EXPECT_EQ((c->style & tk::kGroup) != 0, row.id == 1005 || row.id == 1016) << "first of its group";
      // Each group is one tab stop: its first radio carries it.
      EXPECT_EQ((c->style & tk::kTabStop) != 0, row.id == 1005 || row.id == 1016) << "the group's tab stop";
      const TrunkRadio* r = FindTrunkRadio(c->id);
      ASSERT_NE(r, nullptr);
      const core::TrunkOption* o = core::FindTrunkOption(r->group, r->choice);
      ASSERT_NE(o, nullptr);
      EXPECT_STREQ(o->text, row.text);
    } else if (row.id != tk::kNoId) {
      EXPECT_NE(c->style & tk::kTabStop, 0u);
    }
  }
}

TEST_F(TrunkDialogTest, RadioTableCountsChoicesInTemplateOrder) {
  int group = -1;
  int next_choice = 0;
  std::vector<int> radios;
  for (const tk::ControlTemplate& c : kTrunkDialogTemplate.controls) {
    if (c.kind != tk::Kind::kRadioButton) continue;
    SCOPED_TRACE(c.id);
    if (c.style & tk::kGroup) {
      ++group;
      next_choice = 0;
    }
    const TrunkRadio* r = FindTrunkRadio(c.id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->group, group);
    EXPECT_EQ(r->choice, next_choice++);
    radios.push_back(c.id);
  }
  EXPECT_EQ(radios, std::vector<int>(std::begin(kRadios), std::end(kRadios)));
  EXPECT_EQ(FindTrunkRadio(1006), nullptr);
}

TEST_F(TrunkDialogTest, BuiltControlsStandInPlaceAndShowTheirWholeTexts) {
  CTrunkDialog dialog(nullptr, image_);
  RunScripted(dialog, [&] {
    testing::ExpectPlacedAndTextsWhole(&dialog, kTrunkDialogTemplate);
    // The two group boxes at their rectangles, each framing its own radios
    // whole, mark and text: where the font in use is wider than the
    // template's, a text wraps inside its frame.
    const tk::DialogUnits du(dialog.font());
    struct Group {
      const char* title;
      std::array<int, 4> place;
      std::vector<int> radios;
    };
    const Group groups[] = {{"Trunk Group 0", {23, 15, 89, 83}, {1005, 1013, 1014, 1015}},
                            {"Trunk Group 1", {136, 17, 89, 80}, {1016, 1017, 1018}}};
    const QList<QGroupBox*> boxes = dialog.findChildren<QGroupBox*>();
    ASSERT_EQ(boxes.size(), 2);
    for (const Group& g : groups) {
      SCOPED_TRACE(g.title);
      const QGroupBox* box = nullptr;
      for (const QGroupBox* b : boxes) {
        if (b->title() == QString::fromUtf8(g.title)) box = b;
      }
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->geometry(), du.Rect(g.place[0], g.place[1], g.place[2], g.place[3]));
      for (int radio : g.radios) {
        const QRect r = testing::Control(&dialog, radio)->geometry();
        EXPECT_TRUE(box->contentsRect().translated(box->pos()).contains(r)) << radio;
        EXPECT_EQ(tk::ControlText(&dialog, radio).toStdString(), FindTrunkOption(radio)->text) << radio;
      }
    }
    screen_checks::ExpectTextsInsideTheirFrames(&dialog);
    Click(&dialog, kIdTrunkOk);
  });
}

TEST_F(TrunkDialogTest, EveryControlIsNamedWithItsTrunkGroup) {
  CTrunkDialog dialog(nullptr, image_);
  RunScripted(dialog, [&] {
    screen_checks::ExpectEveryControlNamed(&dialog);
    struct Named {
      int id;
      const char* name;
    };
    constexpr Named kNamed[] = {
        {kIdTrunkOk, "OK"},
        {kIdTrunkCancel, "Cancel"},
        {1005, "Trunk Group 0 None"},
        {1013, "Trunk Group 0 Port 1 and 13"},
        {1014, "Trunk Group 0 Port 1, 2, and 13"},
        {1015, "Trunk Group 0 Port 1, 2, 13, and 14"},
        {1016, "Trunk Group 1 None"},
        {1017, "Trunk Group 1 Port 3 and 15"},
        {1018, "Trunk Group 1 Port 3, 4, 15, and 16"},
    };
    for (const Named& n : kNamed) EXPECT_EQ(testing::Control(&dialog, n.id)->accessibleName(), n.name) << n.id;
    // What a screen reader is told each radio is: a radio button, one of
    // its group, never a check box.
    for (int radio : kRadios) {
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(testing::Control(&dialog, radio));
      ASSERT_NE(a, nullptr) << radio;
      EXPECT_EQ(a->role(), QAccessible::RadioButton) << radio;
      EXPECT_EQ(a->text(QAccessible::Name), testing::Control(&dialog, radio)->accessibleName()) << radio;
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
    SetReg(image_, 0x203, c.reg203);
    SetReg(image_, 0x20B, c.reg20b);
    const testing::ImageValues before = Values(image_);
    CTrunkDialog dialog(nullptr, image_);
    const int result = RunScripted(dialog, [&] {
      ExpectSelected(&dialog, c.radio0, c.radio1);
      Click(&dialog, kIdTrunkOk);
    });
    EXPECT_EQ(result, tk::kResultOk);
    EXPECT_TRUE(ImageIs(image_, before));
  }
}

TEST_F(TrunkDialogTest, Group0ClicksReplaceTheCodeAndNoneClearsTheRegister) {
  SetReg(image_, 0x203, 0xF2);
  SetReg(image_, 0x20B, 0x03);
  CTrunkDialog dialog(nullptr, image_);
  RunScripted(dialog, [&] {
    ExpectSelected(&dialog, 1014, 1018);
    struct Step {
      int radio;
      std::uint8_t after;
    };
    for (const Step& s : {Step{1013, 0xF1}, Step{1015, 0xF3}, Step{1014, 0xF2}, Step{1005, 0x00}}) {
      SCOPED_TRACE(s.radio);
      testing::ImageValues expected = Values(image_);
      expected[core::RowOfRegister(0x203)] = s.after;
      Click(&dialog, s.radio);
      EXPECT_TRUE(ImageIs(image_, expected));
      ExpectSelected(&dialog, s.radio, 1018);
    }
    Click(&dialog, kIdTrunkOk);
  });
  EXPECT_EQ(Reg(image_, 0x203), 0x00);
  EXPECT_EQ(Reg(image_, 0x20B), 0x03);
}

TEST_F(TrunkDialogTest, UnofferedCode10ShowsNoneAndStaysUntilNoneIsClicked) {
  SetReg(image_, 0x20B, 0x02);
  CTrunkDialog dialog(nullptr, image_);
  RunScripted(dialog, [&] {
    ExpectSelected(&dialog, 1005, 1016);
    Click(&dialog, 1013);
    Click(&dialog, 1005);
    EXPECT_EQ(Reg(image_, 0x20B), 0x02) << "group 0's clicks leave group 1 alone";
    ExpectSelected(&dialog, 1005, 1016);
    Click(&dialog, 1016);  // already selected: its handler still runs
    EXPECT_EQ(Reg(image_, 0x20B), 0x00);
    ExpectSelected(&dialog, 1005, 1016);
    Click(&dialog, 1017);
    EXPECT_EQ(Reg(image_, 0x20B), 0x01);
    Click(&dialog, 1018);
    EXPECT_EQ(Reg(image_, 0x20B), 0x03);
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
    image_.LoadFactoryDefaults();
    {
      CTrunkDialog dialog(nullptr, image_);
      const int result = RunScripted(dialog, [&] {
        Click(&dialog, 1018);
        Click(&dialog, 1014);
        c.close(dialog);
      });
      EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(Reg(image_, 0x203), 0x02);
    EXPECT_EQ(Reg(image_, 0x20B), 0x03);
    CTrunkDialog reopened(nullptr, image_);
    RunScripted(reopened, [&] {
      ExpectSelected(&reopened, 1014, 1018);
      Click(&reopened, kIdTrunkCancel);
    });
  }
}

// The keyboard alone, as a user without a mouse: Tab visits OK, Cancel and
// each radio group once, entering a group at its ticked radio; the arrow
// keys move within a group, ticking each radio and writing its trunk as a
// click does, and never leave the group.
TEST_F(TrunkDialogTest, KeyboardAloneReachesEveryTrunkAndEachGroupIsOneTabStop) {
  struct Case {
    std::uint8_t reg203, reg20b;
    int radio0, radio1;  // where Tab enters each group
  };
  const Case cases[] = {{0x00, 0x00, 1005, 1016}, {0xF2, 0x03, 1014, 1018}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << int{c.reg203} << " " << int{c.reg20b});
    SetReg(image_, 0x203, c.reg203);
    SetReg(image_, 0x20B, c.reg20b);
    CTrunkDialog dialog(nullptr, image_);
    RunScripted(dialog, [&] {
      dialog.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
      const auto key = [](Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget(), k, mods);
      };
      const auto focused = [&] { return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : "-"; };
      testing::Control(&dialog, kIdTrunkOk)->setFocus(Qt::TabFocusReason);
      // The tab chain: OK, Cancel, group 0, group 1, and round to OK.
      const int chain[] = {kIdTrunkCancel, c.radio0, c.radio1, kIdTrunkOk, kIdTrunkCancel};
      for (int id : chain) {
        key(Qt::Key_Tab);
        EXPECT_EQ(focused(), QString::number(id));
      }
      key(Qt::Key_Tab);
      ASSERT_EQ(focused(), QString::number(c.radio0));
      // Group 0 from top to bottom and back to "None", by the arrow keys.
      const struct {
        Qt::Key key;
        int radio;
        std::uint8_t reg;
      } group0[] = {{Qt::Key_Up, 1005, 0x00},   {Qt::Key_Down, 1013, 0x01}, {Qt::Key_Down, 1014, 0x02},
                    {Qt::Key_Right, 1015, 0x03}, {Qt::Key_Down, 1015, 0x03}, {Qt::Key_Left, 1014, 0x02}};
      for (const auto& step : group0) {
        // From "None" the way up leads nowhere: the focus stays in the group.
        if (step.key == Qt::Key_Up) {
          while (focused() != QStringLiteral("1005")) key(Qt::Key_Up);
        } else {
          key(step.key);
        }
        EXPECT_EQ(focused(), QString::number(step.radio));
        EXPECT_TRUE(Checked(&dialog, step.radio)) << step.radio;
        EXPECT_EQ(Reg(image_, 0x203) & 0x03, step.reg) << step.radio;
      }
      // Tab leaves the group for group 1, whatever was chosen in group 0.
      key(Qt::Key_Tab);
      EXPECT_EQ(focused(), QString::number(c.radio1));
      while (focused() != QStringLiteral("1016")) key(Qt::Key_Up);
      EXPECT_EQ(Reg(image_, 0x20B), 0x00);
      key(Qt::Key_Down);
      EXPECT_EQ(Reg(image_, 0x20B) & 0x03, 0x01);
      key(Qt::Key_Down);
      EXPECT_EQ(focused(), QStringLiteral("1018"));
      EXPECT_EQ(Reg(image_, 0x20B) & 0x03, 0x03);
      // Back into group 0 with Shift+Tab: at its ticked radio, "Port 1, 2, and 13".
      key(Qt::Key_Backtab, Qt::ShiftModifier);
      EXPECT_EQ(focused(), QStringLiteral("1014"));
      // Space on the focused OK closes the dialog.
      key(Qt::Key_Tab);
      key(Qt::Key_Tab);
      ASSERT_EQ(focused(), QString::number(kIdTrunkOk));
      key(Qt::Key_Space);
    });
    EXPECT_EQ(Reg(image_, 0x203) & 0x03, 0x02);
    EXPECT_EQ(Reg(image_, 0x20B) & 0x03, 0x03);
  }
}

// The handler runs as the toolkit runs it after a user's click, without the
// click itself: the radio button's clicked notification is emitted, and its
// direct connection runs OnTrunkChoiceClick. What is counted is that
// emission: Qt's dispatch to the connected functor and the handler, which
// reads the button's mark and writes one register. Selecting the radio
// beforehand (Qt allocates inside setChecked on an exclusive group) is not
// part of the count.
TEST_F(TrunkDialogTest, ChoiceClicksAllocateNothing) {
  SetReg(image_, 0x203, 0xF4);
  SetReg(image_, 0x20B, 0xF4);
  struct Step {
    int radio;
    std::uint16_t reg;
    std::uint8_t after;  // once the selected radio's handler has run
  };
  constexpr Step kSteps[] = {{1005, 0x203, 0x00}, {1013, 0x203, 0x01}, {1014, 0x203, 0x02},
                             {1015, 0x203, 0x03}, {1016, 0x20B, 0x00}, {1017, 0x20B, 0x01},
                             {1018, 0x20B, 0x03}};
  CTrunkDialog dialog(nullptr, image_);
  RunScripted(dialog, [&] {
    long allocations = 0;
    for (const Step& s : kSteps) {
      SCOPED_TRACE(s.radio);
      tk::Button radio(&dialog, s.radio);
      QAbstractButton* button = radio.widget();
      ASSERT_NE(button, nullptr);
      const auto raise_clicked = [button] { emit button->clicked(button->isChecked()); };
      // Unselected, the handler stops at once; selected, it writes.
      radio.SetChecked(false);
      const testing::ImageValues before = Values(image_);
      allocations += alloc_test::AllocationsDuring(raise_clicked);
      EXPECT_TRUE(ImageIs(image_, before));
      radio.SetChecked(true);
      allocations += alloc_test::AllocationsDuring(raise_clicked);
      EXPECT_EQ(Reg(image_, s.reg), s.after);
    }
    EXPECT_EQ(allocations, 0);
    // The counter sees what Qt allocates.
    EXPECT_GT(alloc_test::AllocationsDuring([] { const QObject probe; }), 0);
    Click(&dialog, kIdTrunkOk);
  });
}

}  // namespace
}  // namespace dialogs
