// Link Setup page with real widgets: loads, user choices and clicks, and the PortCtrlA rows they edit.
#include "pages/link_setup_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QObject>
#include <QString>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <vector>

#include "core/port_settings.h"
#include "core/register_image.h"
#include "pages/link_setup_template.h"
#include "tests/pages/page_test_support.h"
#include "tests/support/screen_checks.h"

namespace pages {
namespace {

using page_test::ChooseByKeyboard;
using page_test::ChooseFromPopup;
using page_test::ClickBox;
using page_test::ExpectImageUnchanged;
using page_test::ExpectOnlyChanged;
using page_test::Reg;
using page_test::SetReg;

// Ties the base fixture's lookups by control number to the rows of kLinkSetupControls, so a test
// can start from a port's row and reach its two widgets. The tests change image_ or the widgets,
// then compare image_ with a copy taken just before, which shows both what was stored and that
// nothing else moved.
class LinkSetupPageTest : public page_test::PageTest<CPortConfig> {
 protected:
  QComboBox* ComboOf(const LinkPortControls& p) { return Combo(p.combo); }
  QAbstractButton* BoxOf(const LinkPortControls& p) { return Box(p.check_box); }

  // What a user sees: the shown entry of every combo and the mark of every
  // box, in table order.
  std::vector<QString> ShownStates() {
    std::vector<QString> states;
    for (const LinkPortControls& p : kLinkSetupControls) {
      // Each row adds two entries, combo first, so row i stands at 2i and 2i+1 and two snapshots
      // can be compared as whole vectors.
      states.push_back(ComboOf(p)->currentText());
      states.push_back(BoxOf(p)->isChecked() ? QStringLiteral("checked") : QStringLiteral("unchecked"));
    }
    return states;
  }
};

// Finds a row by comparing label text, not pointers. An unknown label is recorded as a failure and
// gives row 0, so the caller still gets a valid reference and runs on with Port 1's controls.
const LinkPortControls& EntryLabelled(const char* label) {
  for (const LinkPortControls& p : kLinkSetupControls) {
    if (QString::fromUtf8(p.label) == QString::fromUtf8(label)) return p;
  }
  ADD_FAILURE() << "no port labelled " << label;
  return kLinkSetupControls[0];
}

// The page's control table as the page is laid out, typed in here on
// its own so that it checks both the code's table and the page built from
// it. For the gigabit ports the label is the title of the group box.
struct ExpectedPort {
  const char* label;
  int combo;
  int check_box;
  // Position in the PortCtrlA block, not the port number: ports 1 to 12 take the even slots and 13
  // to 24 the odd ones. The register is twice the slot, so Port 14 has slot 3 and register 0x006.
  int slot;
  std::uint16_t reg;
};
// Rows must stand in the order of kLinkSetupControls, because the two tables are compared index by
// index. In the gigabit rows the check box number is one below the combo's, the reverse of the
// other rows, where the box number is the higher.
constexpr ExpectedPort kExpectedPorts[] = {
    // label          combo  check box  slot  register
    {"Port 1",        1014,  1146,       0,   0x000},
    {"Port 13",       1017,  1147,       1,   0x002},
    {"Port 2",        1020,  1148,       2,   0x004},
    {"Port 14",       1023,  1149,       3,   0x006},
    {"Port 3",        1026,  1150,       4,   0x008},
    {"Port 15",       1029,  1151,       5,   0x00A},
    {"Port 4",        1032,  1152,       6,   0x00C},
    {"Port 16",       1035,  1153,       7,   0x00E},
    {"Port 5",        1016,  1154,       8,   0x010},
    {"Port 17",       1022,  1155,       9,   0x012},
    {"Port 6",        1042,  1156,      10,   0x014},
    {"Port 18",       1044,  1157,      11,   0x016},
    {"Port 7",        1050,  1158,      12,   0x018},
    {"Port 19",       1052,  1159,      13,   0x01A},
    {"Port 8",        1054,  1160,      14,   0x01C},
    {"Port 20",       1056,  1161,      15,   0x01E},
    {"Port 9",        1058,  1162,      16,   0x020},
    {"Port 21",       1060,  1163,      17,   0x022},
    {"Port 10",       1062,  1164,      18,   0x024},
    {"Port 22",       1064,  1165,      19,   0x026},
    {"Port 11",       1074,  1166,      20,   0x028},
    {"Port 23",       1076,  1167,      21,   0x02A},
    {"Port 12",       1078,  1168,      22,   0x02C},
    {"Port 24",       1080,  1169,      23,   0x02E},
    {"Giga Port 25",  1175,  1174,      25,   0x032},
    {"Giga Port 26",  1177,  1176,      26,   0x034},
};
// The table test indexes both tables up to kLinkSetupPorts, so a missing or extra row has to stop
// the build here.
static_assert(std::size(kExpectedPorts) == kLinkSetupPorts);

TEST(LinkSetupControlTable, EachRowHasItsLabelControlsSlotAndPortCtrlARegister) {
  for (int i = 0; i < kLinkSetupPorts; ++i) {
    const ExpectedPort& d = kExpectedPorts[i];
    const LinkPortControls& p = kLinkSetupControls[i];
    SCOPED_TRACE(d.label);
    EXPECT_STREQ(p.label, d.label);
    EXPECT_EQ(p.combo, d.combo);
    EXPECT_EQ(p.check_box, d.check_box);
    EXPECT_EQ(p.slot, d.slot);
    EXPECT_EQ(p.reg, d.reg);
    // Two separate routes must meet at one image row: from the register address, and from the
    // block and slot.
    EXPECT_EQ(core::RowOfRegister(d.reg), core::PortRow(core::PortBlock::PortCtrlA, d.slot));
    // Takes the text after the last space as the port number, which works for both label forms:
    // "Port 14" gives 14 and slot 3, "Giga Port 25" gives 25 and slot 25.
    EXPECT_EQ(core::PortSlot(QString::fromUtf8(d.label).section(' ', -1).toInt()), d.slot);
  }
}

TEST_F(LinkSetupPageTest, StartsEmptyAndFactoryDefaultsLoadAsFullDuplexWithFlowControl) {
  for (const LinkPortControls& p : kLinkSetupControls) {
    // Index -1 means no entry is selected. Until the first load the widgets say nothing about the
    // image.
    EXPECT_EQ(ComboOf(p)->currentIndex(), -1) << p.label;
    EXPECT_FALSE(BoxOf(p)->isChecked()) << p.label;
  }
  const page_test::Image before = image_;
  page_.LoadFromImage();
  for (const LinkPortControls& p : kLinkSetupControls) {
    SCOPED_TRACE(p.label);
    // The unused slot divides the two kinds of port: slots below it have three link speeds, slots
    // above it only half or full duplex.
    const bool giga = p.slot > core::kUnusedSlot;
    EXPECT_EQ(ComboOf(p)->currentText(), giga ? "Full" : "100M/Full");
    ASSERT_EQ(ComboOf(p)->count(), giga ? 2 : 3);
    if (giga) {
      EXPECT_EQ(ComboOf(p)->itemText(0), "Half");
      EXPECT_EQ(ComboOf(p)->itemText(1), "Full");
    } else {
      EXPECT_EQ(ComboOf(p)->itemText(0), "10M/Half");
      EXPECT_EQ(ComboOf(p)->itemText(1), "100M/Half");
      EXPECT_EQ(ComboOf(p)->itemText(2), "100M/Full");
    }
    EXPECT_TRUE(BoxOf(p)->isChecked());
  }
  ExpectImageUnchanged(image_, before);
}

TEST_F(LinkSetupPageTest, LinkModeFieldLoadsAsItsEntryAndTheLoadWritesNothing) {
  struct Case {
    const char* label;
    std::uint8_t value;
    const char* shown;
    bool flow_control;
  };
  // 0x04 (10 Mbit/s full duplex) has no entry of its own.
  constexpr Case kCases[] = {
      {"Port 1", 0xC6, "10M/Half", true},   {"Port 13", 0xC2, "100M/Half", true},
      {"Port 2", 0xC0, "100M/Full", true},  {"Port 14", 0xC4, "10M/Half", true},
      {"Port 12", 0x07, "10M/Half", false}, {"Port 24", 0x3B, "100M/Half", false},
  };
  // The mode is read from bits 0x06, and a set bit 0x01 means flow control off; the other bits
  // must not matter. 0x3B has 0x02 in the mode field and 0x01 set, so it shows "100M/Half" and an
  // unchecked box.
  for (const Case& c : kCases) SetReg(image_, EntryLabelled(c.label).reg, c.value);
  SetReg(image_, 0x032, 0xC7);  // Giga Port 25: half duplex, flow control off
  const page_test::Image before = image_;
  page_.LoadFromImage();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ComboOf(EntryLabelled(c.label))->currentText(), c.shown);
    EXPECT_EQ(BoxOf(EntryLabelled(c.label))->isChecked(), c.flow_control);
  }
  EXPECT_EQ(Combo(1175)->currentText(), "Half");
  EXPECT_FALSE(Box(1174)->isChecked());
  // Port 26 was not set above, so it still shows its factory value. A mix-up of the two gigabit
  // rows would fail here.
  EXPECT_EQ(Combo(1177)->currentText(), "Full");
  EXPECT_TRUE(Box(1176)->isChecked());
  ExpectImageUnchanged(image_, before);
}

TEST_F(LinkSetupPageTest, Field04StaysUntilTheUserChoosesAnEntry) {
  const LinkPortControls& port16 = EntryLabelled("Port 16");
  SetReg(image_, port16.reg, 0xC4);
  page_.LoadFromImage();
  // The second load meets a combo that already shows "10M/Half". Storing what is shown would turn
  // 0xC4 into 0xC6.
  page_.LoadFromImage();
  EXPECT_EQ(ComboOf(port16)->currentText(), "10M/Half");
  // Work on the neighbours and on its own box leaves the field alone.
  ChooseByKeyboard(ComboOf(EntryLabelled("Port 4")), 0);
  ChooseByKeyboard(ComboOf(EntryLabelled("Port 8")), 0);
  // Two clicks set and clear bit 0x01, 0xC4 to 0xC5 and back, and must not rewrite the mode field
  // from the combo's entry on the way.
  ClickBox(BoxOf(port16));
  ClickBox(BoxOf(port16));
  EXPECT_EQ(Reg(image_, port16.reg), 0xC4);

  // Choosing the entry already shown, "10M/Half", stores it: 0x06.
  page_test::Image before = image_;
  // The index is 0 before and after, so a handler that waits for a changed index would miss this
  // choice. The user's act of choosing has to be what stores the entry.
  ChooseFromPopup(ComboOf(port16), 0);
  EXPECT_EQ(ComboOf(port16)->currentText(), "10M/Half");
  EXPECT_EQ(Reg(image_, port16.reg), 0xC6);
  ExpectOnlyChanged(image_, before, {port16.reg});

  SetReg(image_, port16.reg, 0xC4);
  page_.LoadFromImage();
  // Copied after the test's own SetReg, so that only what the page writes counts as a change.
  before = image_;
  ChooseFromPopup(ComboOf(port16), 1);
  EXPECT_EQ(Reg(image_, port16.reg), 0xC2);
  ChooseFromPopup(ComboOf(port16), 0);
  EXPECT_EQ(ComboOf(port16)->currentText(), "10M/Half");
  EXPECT_EQ(Reg(image_, port16.reg), 0xC6);
  ExpectOnlyChanged(image_, before, {port16.reg});
}

TEST_F(LinkSetupPageTest, LinkSpeedSequenceFromC1KeepsTheOtherBits) {
  const LinkPortControls& port13 = EntryLabelled("Port 13");
  // Bit 0x01 is set, so flow control is off and every value expected below stays odd.
  SetReg(image_, port13.reg, 0xC1);
  page_.LoadFromImage();
  const page_test::Image before = image_;
  struct Step {
    int index;
    std::uint8_t expected;
  };
  // Entries 0, 1 and 2 store 0x06, 0x02 and 0x00 in the mode field. Over the kept bits 0xC1 that
  // gives 0xC7, 0xC3 and 0xC1. Going from 2 back to 0 shows that bits cleared by one choice can be
  // set again by the next.
  constexpr Step kSteps[] = {{0, 0xC7}, {1, 0xC3}, {2, 0xC1}, {0, 0xC7}};
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.index);
    ChooseFromPopup(ComboOf(port13), s.index);
    EXPECT_EQ(Reg(image_, port13.reg), s.expected);
  }
  ExpectOnlyChanged(image_, before, {port13.reg});
}

// Each row of the table above on the real page: the combo box and the
// check box found through the label beside them (or the group box around
// them) carry the row's control numbers and edit the row's register only.
TEST_F(LinkSetupPageTest, EveryControlBesideItsLabelHasItsNumberAndEditsOnlyItsRegister) {
  page_.LoadFromImage();
  for (const ExpectedPort& d : kExpectedPorts) {
    SCOPED_TRACE(d.label);
    const QString label = QString::fromUtf8(d.label);
    const bool giga = d.slot > core::kUnusedSlot;
    // Found by what stands on the screen, not by number, so a label placed beside the wrong port's
    // controls is caught by the number checks below.
    QComboBox* combo = giga ? page_test::ControlInGroup<QComboBox>(&page_, label)
                            : page_test::ControlBeside<QComboBox>(&page_, label);
    QAbstractButton* box = giga ? page_test::ControlInGroup<QCheckBox>(&page_, label)
                                : page_test::ControlBeside<QCheckBox>(&page_, label);
    // Fatal, because both pointers are dereferenced from here on.
    ASSERT_NE(combo, nullptr);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(page_test::ControlNumberOf(combo), d.combo);
    EXPECT_EQ(page_test::ControlNumberOf(box), d.check_box);

    page_test::Image before = image_;
    // The factory value 0xC0 loads as checked, so the first click clears the mark and sets bit
    // 0x01, giving 0xC1.
    ClickBox(box);
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(Reg(image_, d.reg), 0xC1);
    ExpectOnlyChanged(image_, before, {d.reg});

    // The first entry: "10M/Half" (0x06) or "Half" (0x02).
    before = image_;
    ChooseByKeyboard(combo, 0);
    // A link speed port sets both mode bits, 0xC1 to 0xC7; a gigabit port sets only 0x02, 0xC1 to
    // 0xC3.
    EXPECT_EQ(Reg(image_, d.reg), giga ? 0xC3 : 0xC7);
    ExpectOnlyChanged(image_, before, {d.reg});

    // Checking the box again clears bit 0x01 alone; the mode just chosen has to survive it.
    ClickBox(box);
    EXPECT_EQ(Reg(image_, d.reg), giga ? 0xC2 : 0xC6);
  }
  // The register of slot 24, between Port 24 at 0x02E and Giga Port 25 at 0x032, belongs to no
  // row. An off-by-one in the gigabit slots would land here.
  EXPECT_EQ(Reg(image_, 0x030), 0xC0);
}

// A screen reader names each control as the eye reads the page: the label
// of its row (for a gigabit port the title of its group box), then the
// heading of its column. Every text stays inside its frame.
TEST_F(LinkSetupPageTest, EveryControlIsNamedByItsRowAndColumnAndTextsStayInTheirFrames) {
  screen_checks::ExpectEveryControlNamed(&page_);
  for (const ExpectedPort& d : kExpectedPorts) {
    SCOPED_TRACE(d.label);
    const QString label = QString::fromUtf8(d.label);
    const bool giga = d.slot > core::kUnusedSlot;
    EXPECT_EQ(Combo(d.combo)->accessibleName(), label + (giga ? " Duplex Mode" : " Link Speed"));
    EXPECT_EQ(Box(d.check_box)->accessibleName(), label + " Flow Control");
  }
  EXPECT_EQ(Combo(1026)->accessibleName(), "Port 3 Link Speed");
  EXPECT_EQ(Box(1150)->accessibleName(), "Port 3 Flow Control");
  screen_checks::ExpectTextsInsideTheirFrames(&page_);
}

// A wheel turned to move down the page passes over combo boxes: only the
// one with the focus takes it.
TEST_F(LinkSetupPageTest, WheelOverAnUnfocusedComboChangesNothing) {
  page_.LoadFromImage();
  const auto turn = [](QComboBox* combo, int steps_down) {
    const QPointF centre = QRectF(combo->rect()).center();
    // Qt counts 120 as one wheel notch and positive as up, so steps_down of -1 sends +120, a turn
    // up that selects the previous entry.
    QWheelEvent wheel(centre, combo->mapToGlobal(centre), QPoint(), QPoint(0, -120 * steps_down), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(combo, &wheel);
  };
  QComboBox* port3 = Combo(1026);
  // Focus is parked on the box of the same row, so the combo is certain not to have it.
  Box(1150)->setFocus();
  ASSERT_FALSE(port3->hasFocus());
  const page_test::Image before = image_;
  // Turned up on purpose: "100M/Full" is the last entry, so a turn down could not move it and the
  // test would pass without proving anything.
  turn(port3, -1);
  turn(port3, -1);
  EXPECT_EQ(port3->currentText(), "100M/Full");
  ExpectImageUnchanged(image_, before);

  port3->setFocus(Qt::TabFocusReason);
  turn(port3, -1);
  // One notch up goes from entry 2 to entry 1 and counts as a user's choice, so the register
  // follows from 0xC0 to 0xC2.
  EXPECT_EQ(port3->currentText(), "100M/Half");
  EXPECT_EQ(Reg(image_, 0x008), 0xC2);
  ExpectOnlyChanged(image_, before, {0x008});
}

TEST_F(LinkSetupPageTest, InterleavedLabelsReachTheirRegisters) {
  struct Case {
    const char* label;
    std::uint16_t reg;
  };
  constexpr Case kCases[] = {{"Port 13", 0x002}, {"Port 2", 0x004}, {"Port 24", 0x02E}, {"Port 1", 0x000}};
  page_.LoadFromImage();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const LinkPortControls& p = EntryLabelled(c.label);
    EXPECT_EQ(page_test::LabelBeside(&page_, BoxOf(p)), QString::fromUtf8(c.label));
    // Copied anew for each case, since the ports clicked earlier keep their 0xC1.
    const page_test::Image before = image_;
    ClickBox(BoxOf(p));
    EXPECT_EQ(Reg(image_, c.reg), 0xC1);
    ExpectOnlyChanged(image_, before, {c.reg});
  }
}

TEST_F(LinkSetupPageTest, GigabitDuplexTouchesOnlyTheHalfDuplexBit) {
  // Bit 0x04 is set as well, which on a link speed port is part of the mode. Here it must be kept:
  // "Full" gives 0xC4, not 0xC0, and "Half" gives 0xC6 again.
  SetReg(image_, 0x034, 0xC6);
  page_.LoadFromImage();
  EXPECT_EQ(Combo(1177)->currentText(), "Half");
  const page_test::Image before = image_;

  ChooseFromPopup(Combo(1175), 0);
  EXPECT_EQ(Reg(image_, 0x032), 0xC2);
  ChooseFromPopup(Combo(1177), 1);
  EXPECT_EQ(Reg(image_, 0x034), 0xC4);
  ChooseByKeyboard(Combo(1177), 0);
  EXPECT_EQ(Reg(image_, 0x034), 0xC6);
  ExpectOnlyChanged(image_, before, {0x032, 0x034});
}

TEST_F(LinkSetupPageTest, NoSelectedEntryChangesNothing) {
  page_.LoadFromImage();
  const page_test::Image before = image_;
  for (const LinkPortControls& p : kLinkSetupControls) {
    tk::ComboBox combo(&page_, p.combo);
    // Clears the selection in code, then the handler is called directly with nothing to store.
    // Using -1 as an entry index would damage the register.
    combo.Select(-1);
    ASSERT_EQ(combo.Selection(), -1);
    if (p.slot < kLinkSpeedPorts) {
      page_.OnLinkSpeedChange(p.slot);
    } else {
      page_.OnDuplexChange(p.slot);
    }
  }
  ExpectImageUnchanged(image_, before);
}

TEST_F(LinkSetupPageTest, TypedTextChangesNothing) {
  page_.LoadFromImage();
  const page_test::Image before = image_;
  // A mode with no entry, an entry's own text, and the start of one.
  const char* const kTyped[] = {"10M/Full", "100M/Half", "1"};
  for (const char* typed : kTyped) {
    SCOPED_TRACE(typed);
    // One combo of each kind: Port 1 with link speeds and Giga Port 25 with duplex modes.
    for (int id : {1014, 1175}) {
      QComboBox* combo = Combo(id);
      combo->setFocus(Qt::TabFocusReason);
      // Selects the shown text so that typing would replace it instead of adding to it.
      combo->lineEdit()->selectAll();
      QTest::keyClicks(combo, QString::fromUtf8(typed));
      // An editable Qt combo box takes over typed text on Return and when focus leaves, so both
      // are tried.
      QTest::keyClick(combo, Qt::Key_Return);
      QTest::keyClick(combo, Qt::Key_Tab);
    }
  }
  ExpectImageUnchanged(image_, before);
}

TEST_F(LinkSetupPageTest, TwoLoadsShowTheSameAndWriteNothing) {
  SetReg(image_, 0x000, 0xC7);
  // The field is 0x04, shown as "10M/Half"; a load that stored the shown entry would make this
  // 0x46.
  SetReg(image_, 0x01A, 0x44);
  SetReg(image_, 0x034, 0xC3);
  const page_test::Image before = image_;
  page_.LoadFromImage();
  const std::vector<QString> first = ShownStates();
  page_.LoadFromImage();
  EXPECT_EQ(ShownStates(), first);
  ExpectImageUnchanged(image_, before);
}

TEST_F(LinkSetupPageTest, TabOrderIsCombosBySlotThenBoxesBySlotThenGigabitControls) {
  page_.LoadFromImage();
  std::vector<int> expected;
  for (int i = 0; i < kLinkSpeedPorts; ++i) expected.push_back(kLinkSetupControls[i].combo);
  for (int i = 0; i < kLinkSpeedPorts; ++i) expected.push_back(kLinkSetupControls[i].check_box);
  // The gigabit pairs go box first, then combo, port by port. This differs from the other ports,
  // where all the combos come before all the boxes.
  for (int id : {1174, 1175, 1176, 1177}) expected.push_back(id);
  EXPECT_EQ(page_test::TabWalk(&page_, expected.front()), expected);
}

TEST_F(LinkSetupPageTest, HandlersAllocateNothing) {
  page_.LoadFromImage();
  // Each handler runs on a control state that makes it write.
  long allocations = 0;
  for (const LinkPortControls& p : kLinkSetupControls) {
    tk::ComboBox combo(&page_, p.combo);
    tk::Button box(&page_, p.check_box);
    for (int index = 0; index < combo.Count(); ++index) {
      // Selecting happens before the count starts, because the widget itself may allocate; only
      // the handler is measured.
      combo.Select(index);
      const long start = page_test::Allocations();
      if (p.slot < kLinkSpeedPorts) {
        page_.OnLinkSpeedChange(p.slot);
      } else {
        page_.OnDuplexChange(p.slot);
      }
      allocations += page_test::Allocations() - start;
    }
    // Ends on true, so each box is left checked, which the register check after the loop relies
    // on.
    for (bool checked : {false, true}) {
      box.SetChecked(checked);
      const long start = page_test::Allocations();
      page_.OnFlowControlClick(p.slot);
      allocations += page_test::Allocations() - start;
    }
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(Reg(image_, 0x000), 0xC0);  // ended on "100M/Full", checked

  // The counter does see allocations made inside Qt.
  const long start = page_test::Allocations();
  { const QObject probe; }
  // Without this a counter that never moved would also give the zero expected above.
  EXPECT_GT(page_test::Allocations(), start);
}

TEST(LinkSetupPageUnshown, LoadCreatesTheControlsItNeeds) {
  core::RegisterImage image = core::FactoryDefaultImage();
  SetReg(image, 0x02E, 0xC2);
  CPortConfig page(image);
  ASSERT_FALSE(page.IsCreated());
  page.LoadFromImage();
  ASSERT_TRUE(page.IsCreated());
  // The entry index is compared with the enum value, so the combo's entries must stay in the order
  // of core::LinkMode. 0xC2 holds 0x02, the second entry.
  EXPECT_EQ(tk::ComboBox(&page, 1080).Selection(), static_cast<int>(core::LinkMode::Mode100Half));
  EXPECT_TRUE(tk::Button(&page, 1169).Checked());
}

}  // namespace
}  // namespace pages
