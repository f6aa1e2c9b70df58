// Port QoS page with real widgets: loads, QoS choices, gigabit and all-ports clicks, and the rows they edit.
#include "pages/port_qos_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QObject>
#include <QString>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "core/port_settings.h"
#include "core/register_image.h"
#include "pages/link_setup_page.h"
#include "pages/port_qos_template.h"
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

// Registers of flow control: the PortCtrlA rows of slots 0..23, 25 and 26.
std::vector<std::uint16_t> FlowControlRegisters() {
  // A slot's PortCtrlA row sits at twice its slot number: slot 1 gives 0x002 and slot 25 gives
  // 0x032. Slot 24 is not among the slots in use, so 0x030 never enters the list.
  std::vector<std::uint16_t> regs;
  for (int slot : core::kPortSlotsInUse) regs.push_back(static_cast<std::uint16_t>(2 * slot));
  return regs;
}

class PortQosPageTest : public page_test::PageTest<PortQoS> {
 protected:
  // Goes through Combo(), so a missing control is reported as a test failure here, but the null
  // pointer is still returned.
  QComboBox* ComboOf(const QosPortControls& p) { return Combo(p.combo); }

  // Looks a port up by its label text. An unknown label fails the test without ending it, and the
  // first entry is returned so that the reference stays valid. A caller that goes on to use the
  // entry should assert on its control number first.
  const QosPortControls& EntryLabelled(const char* label) {
    for (const QosPortControls& p : kQosPortControls) {
      if (QString::fromUtf8(p.label) == QString::fromUtf8(label)) return p;
    }
    ADD_FAILURE() << "no port labelled " << label;
    return kQosPortControls[0];
  }

  // What the user sees, as one list: the combo texts in table order, then the tick state of the
  // four boxes. The order is fixed, so comparing two results compares the page control by control.
  std::vector<QString> ShownStates() {
    std::vector<QString> states;
    for (const QosPortControls& p : kQosPortControls) states.push_back(ComboOf(p)->currentText());
    for (int id : {1211, 1212, kIdDisableAllFlowControl, kIdEnableAllFlowControl}) {
      states.push_back(Box(id)->isChecked() ? QStringLiteral("checked") : QStringLiteral("unchecked"));
    }
    return states;
  }

  // Checks that the 26 ports' PortCtrlA rows hold `value`: 0xC0 with flow control on, 0xC1 with it
  // off, so only bit 0 differs. The row of slot 24 has to stay at 0xC0 in both cases, which
  // catches a handler that runs straight through slots 0 to 26.
  void ExpectFlowControlRows(std::uint8_t value) {
    for (std::uint16_t reg : FlowControlRegisters()) EXPECT_EQ(Reg(image_, reg), value) << "register " << reg;
    EXPECT_EQ(Reg(image_, 0x030), 0xC0) << "slot 24";
  }
};

// The page's port table and its two "Enable" boxes as the page is laid out,
// typed in here on their own so that they check both the code's
// tables and the page built from them.
struct ExpectedPort {
  int control;
  const char* label;
  int slot;
  // Always 2 * slot + 1, the address after the slot's PortCtrlA row; slot 5 gives 0x00B.
  std::uint16_t ctrl_b_reg;
  // Always 0x105 + 4 * slot; slot 23 gives 0x105 + 0x5C = 0x161.
  std::uint16_t map3_reg;
};
// Rows run in slot order, not port order: ports 1 to 12 take the even slots and ports 13 to 24 the
// odd ones, so Port 2 is slot 2 and Port 14 is slot 3. The control numbers follow neither order
// near the top (1122, 1125, 1126, 1123), so they can't be computed from the slot.
constexpr ExpectedPort kExpectedCombos[] = {
    // control  label      slot  PortCtrlB  PortMap3
    {1122,      "Port 1",    0,  0x001,     0x105},
    {1125,      "Port 13",   1,  0x003,     0x109},
    {1126,      "Port 2",    2,  0x005,     0x10D},
    {1123,      "Port 14",   3,  0x007,     0x111},
    {1127,      "Port 3",    4,  0x009,     0x115},
    {1128,      "Port 15",   5,  0x00B,     0x119},
    {1124,      "Port 4",    6,  0x00D,     0x11D},
    {1129,      "Port 16",   7,  0x00F,     0x121},
    {1130,      "Port 5",    8,  0x011,     0x125},
    {1131,      "Port 17",   9,  0x013,     0x129},
    {1132,      "Port 6",   10,  0x015,     0x12D},
    {1133,      "Port 18",  11,  0x017,     0x131},
    {1134,      "Port 7",   12,  0x019,     0x135},
    {1135,      "Port 19",  13,  0x01B,     0x139},
    {1136,      "Port 8",   14,  0x01D,     0x13D},
    {1137,      "Port 20",  15,  0x01F,     0x141},
    {1138,      "Port 9",   16,  0x021,     0x145},
    {1139,      "Port 21",  17,  0x023,     0x149},
    {1140,      "Port 10",  18,  0x025,     0x14D},
    {1141,      "Port 22",  19,  0x027,     0x151},
    {1142,      "Port 11",  20,  0x029,     0x155},
    {1143,      "Port 23",  21,  0x02B,     0x159},
    {1144,      "Port 12",  22,  0x02D,     0x15D},
    {1145,      "Port 24",  23,  0x02F,     0x161},
};
// The table test indexes this array up to kQosPorts, so the lengths must agree; a port added on
// one side only stops the build.
static_assert(std::size(kExpectedCombos) == kQosPorts);
// The gigabit ports' boxes write their PortMap3 row only.
struct ExpectedEnableBox {
  int control;
  const char* label;
  int slot;
  std::uint16_t map3_reg;
};
// The addresses follow the same rule as the combos' PortMap3 rows: slot 25 gives 0x105 + 100 =
// 0x169.
constexpr ExpectedEnableBox kExpectedEnableBoxes[] = {
    // check box  label      slot  PortMap3
    {1211,        "Port 25",  25,  0x169},
    {1212,        "Port 26",  26,  0x16D},
};

// Compares the page's tables with the ones typed in above, row by row and in the same order, so
// reordering the page's table fails here too. No page or window is needed.
TEST(PortQosTables, EachRowHasItsLabelControlSlotAndRegisters) {
  for (int i = 0; i < kQosPorts; ++i) {
    const ExpectedPort& d = kExpectedCombos[i];
    const QosPortControls& p = kQosPortControls[i];
    SCOPED_TRACE(d.label);
    EXPECT_EQ(p.combo, d.control);
    EXPECT_STREQ(p.label, d.label);
    EXPECT_EQ(p.slot, d.slot);
    EXPECT_EQ(p.ctrl_b_reg, d.ctrl_b_reg);
    EXPECT_EQ(p.map3_reg, d.map3_reg);
    // The address typed in and the row worked out from block and slot must meet at the same image
    // row, which ties the table to the register map in core.
    EXPECT_EQ(core::RowOfRegister(d.ctrl_b_reg), core::PortRow(core::PortBlock::PortCtrlB, d.slot));
    EXPECT_EQ(core::RowOfRegister(d.map3_reg), core::PortRow(core::PortBlock::PortMap3, d.slot));
    // Takes the last word of the label as the port number and maps it to a slot: "Port 13" gives
    // 13, which must come out as slot 1.
    EXPECT_EQ(core::PortSlot(QString::fromUtf8(d.label).section(' ', -1).toInt()), d.slot);
  }
  for (std::size_t i = 0; i < kGigaQosControls.size(); ++i) {
    const ExpectedEnableBox& d = kExpectedEnableBoxes[i];
    const GigaQosControls& g = kGigaQosControls[i];
    SCOPED_TRACE(d.label);
    EXPECT_EQ(g.check_box, d.control);
    EXPECT_STREQ(g.label, d.label);
    EXPECT_EQ(g.slot, d.slot);
    EXPECT_EQ(g.map3_reg, d.map3_reg);
    EXPECT_EQ(core::RowOfRegister(d.map3_reg), core::PortRow(core::PortBlock::PortMap3, d.slot));
  }
  EXPECT_EQ(kGigaQosControls.size(), std::size(kExpectedEnableBoxes));
}

// Each control of the tables above on the real page: found through the label
// beside it, it carries the row's control number and writes the row's registers
// and no others.
TEST_F(PortQosPageTest, EveryControlBesideItsLabelHasItsNumberAndEditsItsRegisters) {
  // The load moves the combos from no selection to entry 0, so a single Down key then reaches
  // entry 1.
  page_.LoadFromImage();
  for (const ExpectedPort& d : kExpectedCombos) {
    SCOPED_TRACE(d.label);
    QComboBox* combo = page_test::ControlBeside<QComboBox>(&page_, QString::fromUtf8(d.label));
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(page_test::ControlNumberOf(combo), d.control);
    // Copied anew for each port: ports done earlier stay at "1", and an older copy would report
    // their rows as changed.
    const page_test::Image before = image_;
    ChooseByKeyboard(combo, 1);
    // Option 1 puts 01 into bits 5 and 4 of PortCtrlB, turning the default 0x00 into 0x10, and
    // turns PortMap3 from 0xAF into 0xBF.
    EXPECT_EQ(Reg(image_, d.ctrl_b_reg), 0x10);
    EXPECT_EQ(Reg(image_, d.map3_reg), 0xBF);
    ExpectOnlyChanged(image_, before, {d.ctrl_b_reg, d.map3_reg});
  }
  for (const ExpectedEnableBox& d : kExpectedEnableBoxes) {
    SCOPED_TRACE(d.label);
    QAbstractButton* box = page_test::ControlBeside<QCheckBox>(&page_, QString::fromUtf8(d.label));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(page_test::ControlNumberOf(box), d.control);
    const page_test::Image before = image_;
    ClickBox(box);
    EXPECT_EQ(Reg(image_, d.map3_reg), 0xBF);
    // Leaves out the slot's PortCtrlB row, so a write there fails the test.
    ExpectOnlyChanged(image_, before, {d.map3_reg});
  }
}

// A screen reader names each control as the eye reads the page: the row's
// label, then the column heading or the box's own text.
TEST_F(PortQosPageTest, EveryControlIsNamedAsItsLabelsReadAndTextsStayInTheirFrames) {
  screen_checks::ExpectEveryControlNamed(&page_);
  for (const ExpectedPort& d : kExpectedCombos) {
    EXPECT_EQ(Combo(d.control)->accessibleName(), QString::fromUtf8(d.label) + " QoS Opt.") << d.label;
  }
  struct Named {
    int id;
    const char* name;
  };
  constexpr Named kBoxes[] = {{1211, "Port 25 Enable"},
                              {1212, "Port 26 Enable"},
                              {1214, "Disable All Flow Control"},
                              {1216, "Enable All Flow Control"}};
  for (const Named& n : kBoxes) EXPECT_EQ(Box(n.id)->accessibleName(), n.name) << n.id;
  // One full name spelled out, independent of how the loop above joins label and heading.
  EXPECT_EQ(Combo(1127)->accessibleName(), "Port 3 QoS Opt.");
  screen_checks::ExpectTextsInsideTheirFrames(&page_);
}

// Before the load the combos show no entry at all, which is index -1 and not "0". The image is
// copied after the page has been created, so the final check covers the load alone.
TEST_F(PortQosPageTest, FactoryDefaultsLoadAsOptionZeroEverywhere) {
  for (const QosPortControls& p : kQosPortControls) EXPECT_EQ(ComboOf(p)->currentIndex(), -1) << p.label;
  const page_test::Image before = image_;
  page_.LoadFromImage();
  for (const QosPortControls& p : kQosPortControls) {
    SCOPED_TRACE(p.label);
    EXPECT_EQ(ComboOf(p)->currentText(), "0");
    ASSERT_EQ(ComboOf(p)->count(), 2);
    EXPECT_EQ(ComboOf(p)->itemText(0), "0");
    EXPECT_EQ(ComboOf(p)->itemText(1), "1");
    EXPECT_EQ(page_test::LabelBeside(&page_, ComboOf(p)), QString::fromUtf8(p.label));
  }
  for (const GigaQosControls& g : kGigaQosControls) {
    SCOPED_TRACE(g.label);
    EXPECT_FALSE(Box(g.check_box)->isChecked());
    EXPECT_EQ(Box(g.check_box)->text(), "Enable");
    EXPECT_EQ(page_test::LabelBeside(&page_, Box(g.check_box)), QString::fromUtf8(g.label));
    EXPECT_EQ(page_test::GroupAround(&page_, Box(g.check_box)), "Giga QoS Opt.");
  }
  EXPECT_FALSE(Box(kIdDisableAllFlowControl)->isChecked());
  EXPECT_FALSE(Box(kIdEnableAllFlowControl)->isChecked());
  ExpectImageUnchanged(image_, before);
}

TEST_F(PortQosPageTest, ChoosingAnOptionWritesBothRowsOfThatPortOnly) {
  page_.LoadFromImage();
  const QosPortControls& port13 = EntryLabelled("Port 13");
  // Ends the test if the lookup fell back to the first entry, whose combo is 1122.
  ASSERT_EQ(port13.combo, 1125);
  const page_test::Image before = image_;
  ChooseFromPopup(ComboOf(port13), 1);
  EXPECT_EQ(Reg(image_, 0x003), 0x10);
  EXPECT_EQ(Reg(image_, 0x109), 0xBF);
  ExpectOnlyChanged(image_, before, {0x003, 0x109});
  // Going back to "0" undoes both writes, 0x10 to 0x00 and 0xBF to 0xAF, so the whole image equals
  // the first copy again.
  ChooseByKeyboard(ComboOf(port13), 0);
  ExpectImageUnchanged(image_, before);

  // Every other combo reaches its own two rows.
  for (const QosPortControls& p : kQosPortControls) {
    SCOPED_TRACE(p.label);
    const page_test::Image start = image_;
    ChooseByKeyboard(ComboOf(p), 1);
    EXPECT_EQ(Reg(image_, p.ctrl_b_reg), 0x10);
    EXPECT_EQ(Reg(image_, p.map3_reg), 0xBF);
    ExpectOnlyChanged(image_, start, {p.ctrl_b_reg, p.map3_reg});
  }
}

TEST_F(PortQosPageTest, ChoicesReplaceOnlyTheirFields) {
  struct Step {
    int index;
    std::uint8_t ctrl_b;  // register 0x001
    std::uint8_t map3;    // register 0x105
  };
  // Loaded as "1" from 0x97; the PortCtrlB row starts with every bit set.
  constexpr Step kSteps[] = {{0, 0xCF, 0xAF}, {1, 0xDF, 0xBF}, {0, 0xCF, 0xAF}};
  SetReg(image_, 0x105, 0x97);
  SetReg(image_, 0x001, 0xFF);
  page_.LoadFromImage();
  EXPECT_EQ(Combo(1122)->currentText(), "1");
  const page_test::Image before = image_;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.index);
    ChooseByKeyboard(Combo(1122), s.index);
    EXPECT_EQ(Reg(image_, 0x001), s.ctrl_b);
    EXPECT_EQ(Reg(image_, 0x105), s.map3);
  }
  ExpectOnlyChanged(image_, before, {0x001, 0x105});
}

TEST_F(PortQosPageTest, LoadShowsBit10OfPortMap3Only) {
  struct Case {
    std::uint16_t map3;
    std::uint8_t value;
    int control;
    bool shown_one;
  };
  // Bit 4 of the stored byte decides each case: it is set in 0x9F, 0x97 and 0x38 and clear in 0xAF
  // and 0xA7. The values differ in other bits as well, so a load that compared the whole byte with
  // 0xBF would fail.
  constexpr Case kCases[] = {
      {0x105, 0x9F, 1122, true},  {0x109, 0xAF, 1125, false}, {0x10D, 0x97, 1126, true},
      {0x111, 0x38, 1123, true},  {0x161, 0xA7, 1145, false}, {0x169, 0x9F, 1211, true},
      {0x16D, 0xAF, 1212, false},
  };
  for (const Case& c : kCases) SetReg(image_, c.map3, c.value);
  SetReg(image_, 0x00B, 0x30);  // a PortCtrlB code is never shown
  const page_test::Image before = image_;
  page_.LoadFromImage();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.control);
    // Searches directly instead of calling Combo(), which would record a failure for 1211 and
    // 1212, as these are check boxes.
    if (auto* combo = tk::FindControlAs<QComboBox>(&page_, c.control)) {
      EXPECT_EQ(combo->currentText(), c.shown_one ? "1" : "0");
    } else {
      EXPECT_EQ(Box(c.control)->isChecked(), c.shown_one);
    }
  }
  // 1128 is Port 15 in slot 5, whose PortCtrlB row 0x00B was set to 0x30 above; its PortMap3 row
  // still has the default, so "0" is shown.
  EXPECT_EQ(Combo(1128)->currentText(), "0");
  ExpectImageUnchanged(image_, before);
}

TEST_F(PortQosPageTest, GigabitEnableWritesPortMap3Only) {
  page_.LoadFromImage();
  const page_test::Image before = image_;
  ClickBox(Box(1211));
  EXPECT_TRUE(Box(1211)->isChecked());
  EXPECT_EQ(Reg(image_, 0x169), 0xBF);
  // 0x033 is the PortCtrlB row of slot 25 (2 * 25 + 1). A combo's choice would write its
  // counterpart; the Enable box must not.
  EXPECT_EQ(Reg(image_, 0x033), 0x00);
  ExpectOnlyChanged(image_, before, {0x169});
  ClickBox(Box(1212));
  EXPECT_EQ(Reg(image_, 0x16D), 0xBF);
  // The second click on each box unticks it and puts 0xAF back, so the image ends as it began.
  ClickBox(Box(1211));
  ClickBox(Box(1212));
  EXPECT_FALSE(Box(1211)->isChecked());
  ExpectImageUnchanged(image_, before);
}

// Built without the fixture because the register must be set before the page exists. The Enable
// boxes show the image without a LoadFromImage call: 0x9F has bit 4 set, so 1211 is ticked, while
// 1212 still has its default and is not. The page is declared after the image and the sheet, so it
// is destroyed before both.
TEST(PortQosPageCreation, EnableBoxesFollowTheImageFromWindowCreation) {
  core::RegisterImage image = core::FactoryDefaultImage();
  SetReg(image, 0x169, 0x9F);
  tk::PropertySheet sheet;
  PortQoS page(image);
  sheet.AddPage(&page);
  sheet.SetActivePage(0);
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  EXPECT_TRUE(tk::Button(&page, 1211).Checked());
  EXPECT_FALSE(tk::Button(&page, 1212).Checked());
  EXPECT_EQ(tk::ComboBox(&page, 1122).Selection(), -1) << "combos wait for the load";
}

TEST_F(PortQosPageTest, AllPortsBoxesSwitchFlowControlOfTheTwentySixPorts) {
  page_.LoadFromImage();
  QAbstractButton* disable_all = Box(kIdDisableAllFlowControl);
  QAbstractButton* enable_all = Box(kIdEnableAllFlowControl);
  const page_test::Image before = image_;

  // Flow control is already on by default, so this click ticks the box and leaves the rows at
  // 0xC0. The disable click after it is the first to change them.
  ClickBox(enable_all);
  EXPECT_TRUE(enable_all->isChecked());
  ExpectFlowControlRows(0xC0);

  ClickBox(disable_all);
  EXPECT_TRUE(disable_all->isChecked());
  // Ticking one of the two boxes unticks the other, so they never claim opposite things at once.
  EXPECT_FALSE(enable_all->isChecked());
  ExpectFlowControlRows(0xC1);
  ExpectOnlyChanged(image_, before, FlowControlRegisters());

  ClickBox(enable_all);
  EXPECT_TRUE(enable_all->isChecked());
  EXPECT_FALSE(disable_all->isChecked());
  ExpectFlowControlRows(0xC0);
  ExpectImageUnchanged(image_, before);
}

TEST_F(PortQosPageTest, EveryClickOnDisableAllDisables) {
  page_.LoadFromImage();
  QAbstractButton* disable_all = Box(kIdDisableAllFlowControl);
  ClickBox(disable_all);
  ExpectFlowControlRows(0xC1);
  // Turns flow control back on in the image, behind the page's back. Otherwise the rows would
  // still hold 0xC1 from the first click, and the check below would pass even if the second click
  // did nothing.
  for (int slot : core::kPortSlotsInUse) core::EnablePortFlowControl(image_, slot);
  ClickBox(disable_all);  // this click unchecks it
  EXPECT_FALSE(disable_all->isChecked());
  EXPECT_FALSE(Box(kIdEnableAllFlowControl)->isChecked());
  ExpectFlowControlRows(0xC1);
}

TEST_F(PortQosPageTest, NoSelectedEntryAndTypedTextChangeNothing) {
  page_.LoadFromImage();
  const page_test::Image before = image_;
  for (const QosPortControls& p : kQosPortControls) {
    tk::ComboBox combo(&page_, p.combo);
    // Calls the handler directly with the selection cleared; with no entry to write, it has to
    // leave both of the port's rows alone.
    combo.Select(-1);
    page_.OnQosOptionChange(p.slot);
  }
  ExpectImageUnchanged(image_, before);

  // Brings the combos back from no selection to "0" before the typing starts.
  page_.LoadFromImage();
  // "1" matches an entry's text, "01" is the same number written differently, and "2" is no entry.
  for (const char* typed : {"1", "01", "2"}) {
    SCOPED_TRACE(typed);
    QComboBox* combo = Combo(1145);
    combo->setFocus(Qt::TabFocusReason);
    combo->lineEdit()->selectAll();
    QTest::keyClicks(combo, QString::fromUtf8(typed));
    // By default, Return in an editable QComboBox adds unknown text to its list, hence the count
    // check below. Tab then moves the focus away, which also ends the edit.
    QTest::keyClick(combo, Qt::Key_Return);
    QTest::keyClick(combo, Qt::Key_Tab);
    EXPECT_EQ(combo->count(), 2);
  }
  ExpectImageUnchanged(image_, before);
}

TEST_F(PortQosPageTest, LoadsWriteNothingAndLeaveTheAllPortsBoxes) {
  // Gives an all-ports box a state that a load could wrongly clear. The rows already hold 0xC0, so
  // nothing else depends on this click.
  ClickBox(Box(kIdEnableAllFlowControl));
  SetReg(image_, 0x105, 0xBF);
  SetReg(image_, 0x16D, 0xBF);
  const page_test::Image before = image_;
  page_.LoadFromImage();
  const std::vector<QString> first = ShownStates();
  EXPECT_TRUE(Box(kIdEnableAllFlowControl)->isChecked());
  EXPECT_TRUE(Box(1212)->isChecked());
  EXPECT_EQ(Combo(1122)->currentText(), "1");
  page_.LoadFromImage();
  // A second load of the same image must show the same page, so loading doesn't build on what was
  // shown before.
  EXPECT_EQ(ShownStates(), first);
  ExpectImageUnchanged(image_, before);
}

TEST_F(PortQosPageTest, TabOrderIsThePortTableThenTheFourBoxes) {
  std::vector<int> expected;
  for (const QosPortControls& p : kQosPortControls) expected.push_back(p.combo);
  for (int id : {1211, 1212, kIdDisableAllFlowControl, kIdEnableAllFlowControl}) expected.push_back(id);
  // The walk must visit exactly these 28 controls in this order and then leave the page; a control
  // reached twice or skipped makes the lists differ.
  EXPECT_EQ(page_test::TabWalk(&page_, expected.front()), expected);
}

TEST_F(PortQosPageTest, HandlersAllocateNothing) {
  page_.LoadFromImage();
  tk::Button disable_all(&page_, kIdDisableAllFlowControl);
  tk::Button enable_all(&page_, kIdEnableAllFlowControl);
  // Runs one action and returns how many allocations this thread made meanwhile.
  auto measure = [](auto&& action) {
    const long start = page_test::Allocations();
    action();
    return page_test::Allocations() - start;
  };
  long allocations = 0;
  auto count = [&](auto&& handler) { allocations += measure(handler); };
  for (const QosPortControls& p : kQosPortControls) {
    tk::ComboBox combo(&page_, p.combo);
    for (int index : {1, 0}) {
      // Selecting and ticking happen outside the measured call, so that only the handler's own
      // allocations are added up.
      combo.Select(index);
      count([&] { page_.OnQosOptionChange(p.slot); });
    }
  }
  for (const GigaQosControls& g : kGigaQosControls) {
    tk::Button box(&page_, g.check_box);
    for (bool checked : {true, false}) {
      box.SetChecked(checked);
      count([&] { page_.OnGigaQosClick(g.slot); });
    }
  }
  // The all-ports handlers with the other box already unticked: 26 rows
  // and nothing else.
  for (int round = 0; round < 2; ++round) {
    enable_all.SetChecked(false);
    count([&] { page_.OnDisableAllFlowControlClick(); });
    disable_all.SetChecked(false);
    count([&] { page_.OnEnableAllFlowControlClick(); });
  }
  EXPECT_EQ(allocations, 0);

  // Unticking a ticked Qt check box allocates inside Qt (it looks up its
  // sibling buttons); with the other box ticked, a handler takes exactly
  // that and nothing more.
  enable_all.SetChecked(true);
  // Takes the cost of a bare untick as the yardstick, then ticks the box again so that the handler
  // has the same work to do.
  const long untick = measure([&] { enable_all.SetChecked(false); });
  enable_all.SetChecked(true);
  EXPECT_EQ(measure([&] { page_.OnDisableAllFlowControlClick(); }), untick);
  EXPECT_FALSE(enable_all.Checked());
  disable_all.SetChecked(true);
  // The figure measured on the enable box serves for the disable box as well.
  EXPECT_EQ(measure([&] { page_.OnEnableAllFlowControlClick(); }), untick);
  EXPECT_FALSE(disable_all.Checked());
  // Each combo's last handler run was for entry 0, so Port 1's row ends at 0xAF.
  EXPECT_EQ(Reg(image_, 0x105), 0xAF);

  // Proves that the counter works: constructing a QObject allocates its private data. Without
  // this, a counter stuck at zero would pass the checks above.
  const long start = page_test::Allocations();
  { const QObject probe; }
  EXPECT_GT(page_test::Allocations(), start);
}

// Both pages in one sheet, as the main window holds them.
class LinkSetupAndQosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sheet_.AddPage(&link_setup_);
    sheet_.AddPage(&port_qos_);
    // Makes each page active once before the loads and leaves the link setup page in front.
    sheet_.SetActivePage(1);
    sheet_.SetActivePage(0);
    sheet_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet_));
    link_setup_.LoadFromImage();
    port_qos_.LoadFromImage();
  }

  // Tick states in the order of kLinkSetupControls, so an index in the result is a row of that
  // table.
  std::vector<bool> LinkSetupBoxes() {
    std::vector<bool> marks;
    for (const LinkPortControls& p : kLinkSetupControls) {
      marks.push_back(tk::Button(&link_setup_, p.check_box).Checked());
    }
    return marks;
  }

  // One image under both pages, declared before them: they hold references.
  core::RegisterImage image_ = core::FactoryDefaultImage();
  // Declared before the pages: members are destroyed in reverse order, so both pages go before the
  // sheet that holds them.
  tk::PropertySheet sheet_;
  CPortConfig link_setup_{image_};
  PortQoS port_qos_{image_};
};

TEST_F(LinkSetupAndQosTest, LinkSetupBoxesShowTheirOldStateUntilTheNextLoad) {
  const std::vector<bool> all_checked(kLinkSetupPorts, true);
  ASSERT_EQ(LinkSetupBoxes(), all_checked);

  // The box must be on the visible page for the mouse click to reach it.
  sheet_.SetActivePage(1);
  ClickBox(tk::FindControlAs<QAbstractButton>(&port_qos_, kIdDisableAllFlowControl));
  // 0x002 is the PortCtrlA row of slot 1, Port 13, the port whose stale box is clicked below.
  EXPECT_EQ(Reg(image_, 0x002), 0xC1);
  sheet_.SetActivePage(0);
  EXPECT_EQ(LinkSetupBoxes(), all_checked) << "no reload on activation";

  // A click on one stale box writes that one port only: it unchecks the box
  // and disables flow control that is already off.
  const page_test::Image before = image_;
  ClickBox(tk::FindControlAs<QAbstractButton>(&link_setup_, 1147));
  ExpectImageUnchanged(image_, before);
  // This click ticks the box again and so enables the port: 0xC1 becomes 0xC0 in this one row, and
  // the other ports stay off.
  ClickBox(tk::FindControlAs<QAbstractButton>(&link_setup_, 1147));
  EXPECT_EQ(Reg(image_, 0x002), 0xC0);
  ExpectOnlyChanged(image_, before, {0x002});

  link_setup_.LoadFromImage();
  // Only the reload brings the boxes into line with the image: unticked throughout, apart from
  // Port 13 at index 1.
  std::vector<bool> expected(kLinkSetupPorts, false);
  expected[1] = true;  // "Port 13", enabled again by its own box
  EXPECT_EQ(LinkSetupBoxes(), expected);
}

}  // namespace
}  // namespace pages
