// Port Based VLAN dialog: template 153, opening state, every handler, closing.
#include "dialogs/vlan_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QObject>
#include <QTest>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/register_image.h"
#include "core/switching.h"
#include "dialogs/vlan_template.h"
#include "tests/dialogs/modal_script.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/screen_checks.h"

namespace dialogs {
namespace {

using testing::Checked;
using testing::Click;
using testing::Enabled;
using testing::ImageIs;
using testing::Reg;
using testing::RunScripted;
using testing::SetReg;
using testing::Values;

int BoxOfPort(int port) { return kVlanBoxTable[port - 1].box; }
int BoxOfSlot(int slot) { return DestinationBoxOfSlot(slot); }

const tk::ControlTemplate* FindTemplateControl(int id) {
  for (const tk::ControlTemplate& c : kVlanDialogTemplate.controls) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

const tk::ControlTemplate* FindTemplateText(tk::Kind kind, const char* text) {
  for (const tk::ControlTemplate& c : kVlanDialogTemplate.controls) {
    if (c.kind == kind && std::strcmp(c.text, text) == 0) return &c;
  }
  return nullptr;
}

class VlanDialogTest : public ::testing::Test {
 protected:
  static QComboBox* OriginList(const QWidget* dialog) {
    return tk::FindControlAs<QComboBox>(dialog, kIdOriginList);
  }

  // Picks an origin as a keyboard user does: arrow keys on the focused list.
  static void ChooseOrigin(const QWidget* dialog, int port) {
    QComboBox* list = OriginList(dialog);
    ASSERT_NE(list, nullptr);
    list->setFocus(Qt::OtherFocusReason);
    EXPECT_TRUE(list->hasFocus());
    for (int step = 0; step < 30 && list->currentIndex() != port - 1; ++step) {
      QTest::keyClick(list, list->currentIndex() < port - 1 ? Qt::Key_Down : Qt::Key_Up);
    }
    ASSERT_EQ(list->currentIndex(), port - 1);
    ASSERT_EQ(list->currentText(), QString::number(port));
  }

  // The marks of all 26 boxes against origin slot `o`'s group in `image`.
  static void ExpectMarksShowGroup(const QWidget* dialog, int o, const testing::ImageValues& image) {
    for (int d : core::kDestinationSlots) {
      SCOPED_TRACE(::testing::Message() << "box " << BoxOfSlot(d));
      const bool member = (image[core::MembershipRow(o, d)] & core::MembershipMask(d)) != 0;
      EXPECT_EQ(Checked(dialog, BoxOfSlot(d)), member);
    }
  }

  // Origin list and boxes enabled as given, with the exception of `except`.
  static void ExpectMembershipEnabled(const QWidget* dialog, bool list, bool boxes, int except_box = 0) {
    EXPECT_EQ(Enabled(dialog, kIdOriginList), list);
    for (const VlanBox& p : kVlanBoxTable) {
      SCOPED_TRACE(::testing::Message() << "box " << p.box);
      EXPECT_EQ(Enabled(dialog, p.box), p.box == except_box ? !boxes : boxes);
    }
    EXPECT_TRUE(Enabled(dialog, kIdActivateVlan));
    EXPECT_TRUE(Enabled(dialog, kIdSelectAll));
    EXPECT_TRUE(Enabled(dialog, kIdSelectNone));
  }

  // The image the dialogs of a test edit, factory defaults to start with.
  core::RegisterImage image_ = core::FactoryDefaultImage();
};

TEST_F(VlanDialogTest, TemplateHoldsEveryControlAtItsPlace) {
  EXPECT_STREQ(kVlanDialogTemplate.caption, "Port Based VLAN");
  EXPECT_EQ(kVlanDialogTemplate.cx, 358);
  EXPECT_EQ(kVlanDialogTemplate.cy, 176);
  EXPECT_TRUE(kVlanDialogTemplate.frame & tk::kSystemMenu);

  struct Fixed {
    int id;
    tk::Kind kind;
    const char* text;
    int x, y, cx, cy;
  };
  const Fixed fixed[] = {
      {1,    tk::Kind::kDefaultPushButton, "OK",                       216, 149, 50, 14},
      {2,    tk::Kind::kPushButton,        "Cancel",                   122, 148, 50, 14},
      {1204, tk::Kind::kComboBox,          "",                         27,  63,  30, 71},
      {1205, tk::Kind::kCheckBox,          "Activate Port Based VLAN", 25,  9,   99, 10},
      {1005, tk::Kind::kRadioButton,       "Select All",               143, 9,   45, 10},
      {1006, tk::Kind::kRadioButton,       "None",                     143, 23,  31, 10},
  };
  for (const Fixed& f : fixed) {
    SCOPED_TRACE(f.id);
    const tk::ControlTemplate* c = FindTemplateControl(f.id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, f.kind);
    EXPECT_STREQ(c->text, f.text);
    EXPECT_EQ(c->x, f.x);
    EXPECT_EQ(c->y, f.y);
    EXPECT_EQ(c->cx, f.cx);
    EXPECT_EQ(c->cy, f.cy);
  }
  EXPECT_TRUE(FindTemplateControl(1005)->style & tk::kGroup);
  EXPECT_FALSE(FindTemplateControl(1006)->style & tk::kGroup);

  const tk::ControlTemplate* group = FindTemplateText(tk::Kind::kGroupBox, "Port Based  VLAN Group");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->x, 15);
  EXPECT_EQ(group->y, 35);
  EXPECT_EQ(group->cx, 329);
  EXPECT_EQ(group->cy, 105);
  const tk::ControlTemplate* origin = FindTemplateText(tk::Kind::kStatic, "Origin Port");
  ASSERT_NE(origin, nullptr);
  EXPECT_EQ((std::array{origin->x, origin->y, origin->cx, origin->cy}), (std::array{28, 50, 39, 8}));
  const tk::ControlTemplate* dest = FindTemplateText(tk::Kind::kStatic, "Destination Port(s)");
  ASSERT_NE(dest, nullptr);
  EXPECT_EQ((std::array{dest->x, dest->y, dest->cx, dest->cy}), (std::array{153, 53, 66, 8}));

  const tk::ControlTemplate* list = FindTemplateControl(kIdOriginList);
  ASSERT_EQ(list->items.size(), 26u);
  for (int i = 0; i < 26; ++i) EXPECT_EQ(std::string(list->items[i]), std::to_string(i + 1));

  // Spot values straight from the port table, then every port's pair.
  struct Spot {
    int box;
    int x, y;
    const char* label;
  };
  const Spot spots[] = {{1178, 75, 81, " 1"},   {1180, 95, 81, "2"},    {1201, 291, 81, "12"},
                        {1190, 311, 81, "25"},  {1179, 76, 125, "13"},  {1202, 293, 125, "24"},
                        {1203, 313, 125, "26"}, {1196, 234, 125, "21"}, {1195, 234, 81, "9"}};
  for (const Spot& s : spots) {
    SCOPED_TRACE(s.box);
    const tk::ControlTemplate* box = FindTemplateControl(s.box);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ((std::array{box->x, box->y, box->cx, box->cy}), (std::array{s.x, s.y, 13, 8}));
    const tk::ControlTemplate* label = FindTemplateText(tk::Kind::kStatic, s.label);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ((std::array{label->x, label->y, label->cx, label->cy}),
              (std::array{s.x, s.y == 81 ? 65 : 108, 13, 8}));
  }
  EXPECT_EQ(FindTemplateText(tk::Kind::kStatic, "1"), nullptr) << "port 1's label has a leading blank";
  for (const VlanBox& p : kVlanBoxTable) {
    SCOPED_TRACE(p.port);
    const tk::ControlTemplate* box = FindTemplateControl(p.box);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->kind, tk::Kind::kCheckBox);
    EXPECT_STREQ(box->text, "");
  }
}

// Boxes follow the slots: 1178.. for slots 0-11, 1191.. for slots 12-23,
// 1190 and 1203 for 25 and 26; ports 1-12 and 25 in the top row.
TEST_F(VlanDialogTest, BoxTableFollowsTheSlots) {
  std::set<int> boxes;
  for (const VlanBox& b : kVlanBoxTable) {
    SCOPED_TRACE(b.port);
    const int slot = core::kVlanPortTable[b.port - 1].slot;
    const int box = slot < 12 ? 1178 + slot : slot < 24 ? 1191 + slot - 12 : slot == 25 ? 1190 : 1203;
    EXPECT_EQ(b.box, box);
    EXPECT_EQ(DestinationBoxOfSlot(slot), b.box);
    EXPECT_EQ(SlotOfDestinationBox(b.box), slot);
    EXPECT_EQ(b.y, b.port <= 12 || b.port == 25 ? 81 : 125);
    boxes.insert(b.box);
  }
  EXPECT_EQ(boxes.size(), 26u);
  EXPECT_EQ(*boxes.begin(), 1178);
  EXPECT_EQ(*boxes.rbegin(), 1203);
  EXPECT_EQ(DestinationBoxOfSlot(24), tk::kNoId);
  EXPECT_EQ(DestinationBoxOfSlot(27), tk::kNoId);
  EXPECT_EQ(SlotOfDestinationBox(1204), -1);
  // The order the dialog goes through the boxes: by slot, 24 left out.
  std::vector<int> in_slot_order;
  for (int d : core::kDestinationSlots) in_slot_order.push_back(DestinationBoxOfSlot(d));
  const std::vector<int> expected = {1178, 1179, 1180, 1181, 1182, 1183, 1184, 1185, 1186, 1187, 1188, 1189, 1191,
                                     1192, 1193, 1194, 1195, 1196, 1197, 1198, 1199, 1200, 1201, 1202, 1190, 1203};
  EXPECT_EQ(in_slot_order, expected);
}

TEST_F(VlanDialogTest, BuiltControlsStandInPlaceWithLabelsAboveTheirBoxes) {
  CVlanDialog dialog(nullptr, image_);
  RunScripted(dialog, [&] {
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
      bool number = false;
      const int port = label->text().trimmed().toInt(&number);
      if (!number) continue;
      SCOPED_TRACE(label->text().toStdString());
      QWidget* box = tk::FindControl(&dialog, BoxOfPort(port));
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(label->x(), box->x());
      EXPECT_EQ(label->size(), box->size());
      EXPECT_LE(label->geometry().bottom(), box->y());
      EXPECT_TRUE(label->isVisible());
    }
    testing::ExpectPlacedAndTextsWhole(&dialog, kVlanDialogTemplate);
    auto* group = dialog.findChild<QGroupBox*>();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->title(), QStringLiteral("Port Based  VLAN Group"));
    Click(&dialog, kIdVlanOk);
  });
}

TEST_F(VlanDialogTest, EveryControlIsNamedAsItsLabelsReadAndTextsStayInTheirFrames) {
  CVlanDialog dialog(nullptr, image_);
  RunScripted(dialog, [&] {
    screen_checks::ExpectEveryControlNamed(&dialog);
    struct Named {
      int id;
      const char* name;
    };
    constexpr Named kNamed[] = {
        {kIdVlanOk, "OK"},
        {kIdVlanCancel, "Cancel"},
        {kIdOriginList, "Port Based VLAN Group Origin Port"},
        {kIdActivateVlan, "Activate Port Based VLAN"},
        {kIdSelectAll, "Select All"},
        {kIdSelectNone, "None"},
        {1178, "Destination Port 1"},
        {1186, "Destination Port 5"},
        {1179, "Destination Port 13"},
        {1190, "Destination Port 25"},
        {1203, "Destination Port 26"},
    };
    for (const Named& n : kNamed) EXPECT_EQ(tk::FindControl(&dialog, n.id)->accessibleName(), n.name) << n.id;
    for (const VlanBox& b : kVlanBoxTable) {
      EXPECT_EQ(tk::FindControl(&dialog, b.box)->accessibleName(), QString("Destination Port %1").arg(b.port));
    }
    screen_checks::ExpectTextsInsideTheirFrames(&dialog);
    Click(&dialog, kIdVlanOk);
  });
}

TEST_F(VlanDialogTest, OpensOnFactoryDefaultsWithOriginOneAndEveryBoxTicked) {
  const testing::ImageValues before = Values(image_);
  CVlanDialog dialog(nullptr, image_);
  const int result = RunScripted(dialog, [&] {
    EXPECT_TRUE(Checked(&dialog, kIdActivateVlan));
    EXPECT_EQ(OriginList(&dialog)->currentIndex(), 0);
    EXPECT_EQ(OriginList(&dialog)->currentText(), QStringLiteral("1"));
    EXPECT_EQ(OriginList(&dialog)->count(), 26);
    for (const VlanBox& p : kVlanBoxTable) EXPECT_TRUE(Checked(&dialog, p.box)) << p.box;
    ExpectMembershipEnabled(&dialog, true, true, 1178);
    EXPECT_FALSE(Checked(&dialog, kIdSelectAll));
    EXPECT_FALSE(Checked(&dialog, kIdSelectNone));
    Click(&dialog, kIdVlanOk);
  });
  EXPECT_EQ(result, tk::kResultOk);
  EXPECT_TRUE(ImageIs(image_, before));
}

TEST_F(VlanDialogTest, OpensDisabledWhenVlanIsOffAndStillShowsPortOnesGroup) {
  SetReg(image_, 0x170, 0x01);
  SetReg(image_, 0x102, 0x5A);
  SetReg(image_, 0x103, 0xC3);
  SetReg(image_, 0x104, 0x0F);
  SetReg(image_, 0x105, 0xA9);
  const testing::ImageValues before = Values(image_);
  CVlanDialog dialog(nullptr, image_);
  RunScripted(dialog, [&] {
    EXPECT_FALSE(Checked(&dialog, kIdActivateVlan));
    ExpectMembershipEnabled(&dialog, false, false);
    ExpectMarksShowGroup(&dialog, 0, before);
    EXPECT_FALSE(Checked(&dialog, BoxOfPort(2)));  // 0x5A & 0x04
    EXPECT_TRUE(Checked(&dialog, BoxOfPort(13)));  // 0x5A & 0x02
    EXPECT_FALSE(Checked(&dialog, BoxOfPort(25)));  // 0xA9 & 0x02
    Click(&dialog, kIdVlanOk);
  });
  EXPECT_TRUE(ImageIs(image_, before));
}

TEST_F(VlanDialogTest, ChoosingOrigin13LoadsItsGroupAndMovesTheDisabledBox) {
  SetReg(image_, 0x106, 0x3C);
  SetReg(image_, 0x107, 0xA5);
  SetReg(image_, 0x108, 0x96);
  SetReg(image_, 0x109, 0xAB);
  // Whichever of "Select All" and "None" was ticked for the old origin, the
  // new one's group shows with neither.
  for (const int ticked : {kIdSelectAll, kIdSelectNone}) {
    SCOPED_TRACE(ticked == kIdSelectAll ? "Select All ticked" : "None ticked");
    CVlanDialog dialog(nullptr, image_);
    RunScripted(dialog, [&] {
      Click(&dialog, ticked);  // on port 1's own group, not port 13's
      EXPECT_TRUE(Checked(&dialog, ticked));
      const testing::ImageValues before = Values(image_);
      ChooseOrigin(&dialog, 13);
      ExpectMarksShowGroup(&dialog, 1, before);
      ExpectMembershipEnabled(&dialog, true, true, 1179);
      EXPECT_FALSE(Checked(&dialog, kIdSelectAll));
      EXPECT_FALSE(Checked(&dialog, kIdSelectNone));
      EXPECT_TRUE(ImageIs(image_, before));
      Click(&dialog, kIdVlanOk);
    });
  }
}

struct BoxCase {
  int origin_port;
  int box_port;
  std::uint16_t reg;
  std::uint8_t mask;
  bool ticks;  // the first click ticks the box (its bit starts clear)
};

void PrintTo(const BoxCase& c, std::ostream* os) {
  *os << "origin " << c.origin_port << ", box of port " << c.box_port;
}

class VlanBoxClickTest : public VlanDialogTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(VlanBoxClickTest, ClickTogglesOneBitOfTheOriginsGroup) {
  const BoxCase c = GetParam();
  if (c.ticks) SetReg(image_, c.reg, static_cast<std::uint8_t>(Reg(image_, c.reg) & ~c.mask));
  CVlanDialog dialog(nullptr, image_);
  RunScripted(dialog, [&] {
    ChooseOrigin(&dialog, c.origin_port);
    const int box = BoxOfPort(c.box_port);
    ASSERT_EQ(Checked(&dialog, box), !c.ticks);
    const testing::ImageValues before = Values(image_);
    testing::ImageValues after = before;
    after[core::RowOfRegister(c.reg)] ^= c.mask;
    Click(&dialog, box);
    EXPECT_EQ(Checked(&dialog, box), c.ticks);
    EXPECT_EQ((Reg(image_, c.reg) & c.mask) != 0, c.ticks);
    EXPECT_TRUE(ImageIs(image_, after));
    Click(&dialog, box);
    EXPECT_TRUE(ImageIs(image_, before));
    Click(&dialog, kIdVlanOk);
  });
}

INSTANTIATE_TEST_SUITE_P(NamedBoxes, VlanBoxClickTest,
                         ::testing::Values(BoxCase{1, 2, 0x102, 0x04, false},
                                           BoxCase{26, 25, 0x16D, 0x02, false},
                                           BoxCase{2, 26, 0x10D, 0x04, true}));

TEST_F(VlanDialogTest, EveryBoxWritesItsOwnBitAndTheOwnBoxCannotBeClicked) {
  CVlanDialog dialog(nullptr, image_);
  RunScripted(dialog, [&] {
    ChooseOrigin(&dialog, 13);
    const int o = core::PortSlot(13);
    for (int d : core::kDestinationSlots) {
      SCOPED_TRACE(::testing::Message() << "box " << BoxOfSlot(d));
      testing::ImageValues expected = Values(image_);
      if (d != o) {
        expected[core::MembershipRow(o, d)] &= static_cast<std::uint8_t>(~core::MembershipMask(d));
      }
      Click(&dialog, BoxOfSlot(d));
      EXPECT_EQ(Checked(&dialog, BoxOfSlot(d)), d == o);
      EXPECT_TRUE(ImageIs(image_, expected));
    }
    EXPECT_EQ(Reg(image_, 0x106), 0x02);
    EXPECT_EQ(Reg(image_, 0x107), 0x00);
    EXPECT_EQ(Reg(image_, 0x108), 0x00);
    EXPECT_EQ(Reg(image_, 0x109), 0xA9);
    Click(&dialog, kIdVlanOk);
  });
}

TEST_F(VlanDialogTest, NoneWithOrigin5KeepsOnlyItsOwnBit) {
  testing::ImageValues expected = Values(image_);
  expected[core::RowOfRegister(0x122)] = 0x00;
  expected[core::RowOfRegister(0x123)] = 0x01;
  expected[core::RowOfRegister(0x124)] = 0x00;
  expected[core::RowOfRegister(0x125)] = 0xA9;
  CVlanDialog dialog(nullptr, image_);
  RunScripted(dialog, [&] {
    ChooseOrigin(&dialog, 5);
    Click(&dialog, kIdSelectNone);
    EXPECT_TRUE(ImageIs(image_, expected));
    EXPECT_TRUE(Checked(&dialog, kIdSelectNone));
    EXPECT_FALSE(Checked(&dialog, kIdSelectAll));
    for (const VlanBox& p : kVlanBoxTable) EXPECT_EQ(Checked(&dialog, p.box), p.port == 5) << p.box;
    ExpectMembershipEnabled(&dialog, true, true, BoxOfPort(5));
    Click(&dialog, kIdVlanOk);
  });
  EXPECT_TRUE(ImageIs(image_, expected));
}

// By the keyboard alone: the two radios are one tab stop after "Activate
// Port Based VLAN"; Space ticks "Select All", Down moves to "None" and does
// what a click on it does; Tab then leaves the pair for the group's list.
TEST_F(VlanDialogTest, SelectAllAndNoneAreOneTabStopAndTheArrowsChooseBetweenThem) {
  CVlanDialog dialog(nullptr, image_);
  RunScripted(dialog, [&] {
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    const auto key = [](Qt::Key k) { QTest::keyClick(QApplication::focusWidget(), k); };
    const auto focused = [] { return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : "-"; };
    testing::Control(&dialog, kIdActivateVlan)->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Tab);
    ASSERT_EQ(focused(), QString::number(kIdSelectAll));
    key(Qt::Key_Down);
    EXPECT_EQ(focused(), QString::number(kIdSelectNone));
    EXPECT_FALSE(Checked(&dialog, kIdSelectNone)) << "an arrow from an unticked radio only moves the focus";
    key(Qt::Key_Space);
    EXPECT_TRUE(Checked(&dialog, kIdSelectNone));
    for (const VlanBox& p : kVlanBoxTable) EXPECT_EQ(Checked(&dialog, p.box), p.port == 1) << p.box;
    key(Qt::Key_Up);
    EXPECT_EQ(focused(), QString::number(kIdSelectAll));
    EXPECT_TRUE(Checked(&dialog, kIdSelectAll));
    for (const VlanBox& p : kVlanBoxTable) EXPECT_TRUE(Checked(&dialog, p.box)) << p.box;
    key(Qt::Key_Tab);
    EXPECT_NE(focused(), QString::number(kIdSelectNone)) << "the pair is one tab stop";
    Click(&dialog, kIdVlanOk);
  });
}

TEST_F(VlanDialogTest, SelectAllAfterNoneWithOrigin26RefillsTheGroupAndKeepsOtherBits) {
  SetReg(image_, 0x16D, 0xAE);  // bit 0x01 (slot 24) clear
  testing::ImageValues start = Values(image_);
  CVlanDialog dialog(nullptr, image_);
  RunScripted(dialog, [&] {
    ChooseOrigin(&dialog, 26);
    Click(&dialog, kIdSelectNone);
    testing::ImageValues after_none = start;
    after_none[core::RowOfRegister(0x16A)] = 0x00;
    after_none[core::RowOfRegister(0x16B)] = 0x00;
    after_none[core::RowOfRegister(0x16C)] = 0x00;
    after_none[core::RowOfRegister(0x16D)] = 0xAC;
    EXPECT_TRUE(ImageIs(image_, after_none));
    Click(&dialog, kIdSelectAll);
    EXPECT_TRUE(Checked(&dialog, kIdSelectAll));
    EXPECT_FALSE(Checked(&dialog, kIdSelectNone));
    for (const VlanBox& p : kVlanBoxTable) EXPECT_TRUE(Checked(&dialog, p.box)) << p.box;
    EXPECT_TRUE(ImageIs(image_, start));
    EXPECT_EQ(Reg(image_, 0x16D), 0xAE);
    Click(&dialog, kIdVlanOk);
  });
}

TEST_F(VlanDialogTest, SwitchingVlanOffAndOnKeepsTheMarksAndSlot24) {
  SetReg(image_, 0x162, 0x12);
  SetReg(image_, 0x163, 0x34);
  SetReg(image_, 0x164, 0x56);
  SetReg(image_, 0x165, 0x70);
  SetReg(image_, 0x13A, 0x00);
  SetReg(image_, 0x13D, 0xA8);
  SetReg(image_, 0x170, 0xF0);

  // What switching off leaves: every group full but slot 24's, 0x170 | 0x01.
  testing::ImageValues off = Values(image_);
  for (int s = 0; s < core::kPortSlots; ++s) {
    if (s == core::kUnusedSlot) continue;
    off[core::PortRow(core::PortBlock::PortMap0, s)] = 0xFF;
    off[core::PortRow(core::PortBlock::PortMap1, s)] = 0xFF;
    off[core::PortRow(core::PortBlock::PortMap2, s)] = 0xFF;
    off[core::PortRow(core::PortBlock::PortMap3, s)] |= 0x07;
  }
  off[core::kVlanControlRow] = 0xF1;
  testing::ImageValues on = off;
  on[core::kVlanControlRow] = 0xF0;

  {
    CVlanDialog dialog(nullptr, image_);
    RunScripted(dialog, [&] {
      Click(&dialog, BoxOfPort(2));
      EXPECT_FALSE(Checked(&dialog, BoxOfPort(2)));
      EXPECT_EQ(Reg(image_, 0x102), 0xFB);

      Click(&dialog, kIdActivateVlan);
      EXPECT_FALSE(Checked(&dialog, kIdActivateVlan));
      EXPECT_TRUE(ImageIs(image_, off));
      EXPECT_FALSE(Checked(&dialog, BoxOfPort(2))) << "marks are not reloaded";
      ExpectMembershipEnabled(&dialog, false, false);

      Click(&dialog, kIdActivateVlan);
      EXPECT_TRUE(Checked(&dialog, kIdActivateVlan));
      EXPECT_TRUE(ImageIs(image_, on));
      EXPECT_FALSE(Checked(&dialog, BoxOfPort(2))) << "marks are not reloaded";
      ExpectMembershipEnabled(&dialog, true, true, 1178);

      Click(&dialog, kIdActivateVlan);
      EXPECT_TRUE(ImageIs(image_, off));
      Click(&dialog, kIdVlanOk);
    });
  }
  {
    CVlanDialog dialog(nullptr, image_);
    RunScripted(dialog, [&] {
      EXPECT_FALSE(Checked(&dialog, kIdActivateVlan));
      ExpectMembershipEnabled(&dialog, false, false);
      // With VLAN off, "Select All" enables only the list ...
      Click(&dialog, kIdSelectAll);
      EXPECT_TRUE(ImageIs(image_, off));
      ExpectMembershipEnabled(&dialog, true, false);
      // ... and a new origin enables every box but its own.
      ChooseOrigin(&dialog, 2);
      ExpectMembershipEnabled(&dialog, true, true, BoxOfPort(2));
      EXPECT_TRUE(ImageIs(image_, off));
      Click(&dialog, kIdVlanOk);
    });
  }
}

TEST_F(VlanDialogTest, CancelAndEscapeCloseAndKeepTheChanges) {
  {
    CVlanDialog dialog(nullptr, image_);
    const int result = RunScripted(dialog, [&] {
      Click(&dialog, BoxOfPort(2));
      Click(&dialog, kIdVlanCancel);
    });
    EXPECT_EQ(result, tk::kResultCancel);
    EXPECT_EQ(Reg(image_, 0x102), 0xFB);
  }
  {
    CVlanDialog dialog(nullptr, image_);
    const int result = RunScripted(dialog, [&] {
      EXPECT_EQ(OriginList(&dialog)->currentText(), QStringLiteral("1"));
      EXPECT_FALSE(Checked(&dialog, BoxOfPort(2)));
      EXPECT_TRUE(Checked(&dialog, BoxOfPort(3)));
      Click(&dialog, BoxOfPort(3));
      QTest::keyClick(&dialog, Qt::Key_Escape);
    });
    EXPECT_EQ(result, tk::kResultCancel);
    EXPECT_EQ(Reg(image_, 0x102), 0xEB);
  }
}

TEST_F(VlanDialogTest, WithoutSelectedOriginClicksChangeMarksButNotTheImage) {
  CVlanDialog dialog(nullptr, image_);
  RunScripted(dialog, [&] {
    tk::ComboBox list(&dialog, kIdOriginList);
    list.Select(-1);
    ASSERT_EQ(list.Selection(), -1);
    const testing::ImageValues before = Values(image_);

    Click(&dialog, BoxOfPort(2));
    EXPECT_FALSE(Checked(&dialog, BoxOfPort(2)));
    Click(&dialog, kIdSelectNone);
    for (const VlanBox& p : kVlanBoxTable) EXPECT_FALSE(Checked(&dialog, p.box)) << p.box;
    Click(&dialog, kIdSelectAll);
    for (const VlanBox& p : kVlanBoxTable) EXPECT_TRUE(Checked(&dialog, p.box)) << p.box;
    Click(&dialog, BoxOfPort(7));
    EXPECT_TRUE(ImageIs(image_, before));

    // Off and on again: with no origin, no own box is disabled.
    Click(&dialog, kIdActivateVlan);
    ExpectMembershipEnabled(&dialog, false, false);
    Click(&dialog, kIdActivateVlan);
    ExpectMembershipEnabled(&dialog, true, true);
    EXPECT_TRUE(ImageIs(image_, before)) << "factory groups are full, so off and on again change nothing";

    // Qt offers the user no way to empty this list's selection, so the
    // notification that a selection change with no entry left would give is
    // raised directly.
    ASSERT_EQ(list.Selection(), -1);
    emit list.widget()->activated(-1);
    EXPECT_EQ(list.Selection(), 0);
    EXPECT_EQ(list.Text(), QStringLiteral("1"));
    ExpectMarksShowGroup(&dialog, 0, before);
    ExpectMembershipEnabled(&dialog, true, true);
    EXPECT_TRUE(Enabled(&dialog, 1178));
    EXPECT_FALSE(Checked(&dialog, kIdSelectAll));
    EXPECT_TRUE(ImageIs(image_, before));
    Click(&dialog, kIdVlanOk);
  });
}

// Allocations of `action`, run from the control state that `reset` sets up
// once the paints that earlier changes asked for are done: a repaint still
// pending would be paid by one measurement and not by another. The first of
// the two runs warms Qt's caches and is not kept.
long SettledAllocations(const std::function<void()>& reset, const std::function<void()>& action) {
  long allocations = 0;
  for (int run = 0; run < 2; ++run) {
    reset();
    QApplication::processEvents();
    allocations = alloc_test::AllocationsDuring(action);
  }
  return allocations;
}

// The handlers run as the toolkit runs them after a user's action, but
// without the click or key press itself: the notification that Qt raises
// (clicked for a button, activated for the origin list) is emitted on the
// control, and its direct connection runs our handler. What is counted (see
// tests/support/allocation_counter.h: operator new, and malloc outside
// sanitizer builds) is that emission: Qt's dispatch to the connected
// functor, and the handler with every widget call it makes. Handlers that
// change no widget must come to zero, dispatch included. Where a handler
// changes a widget's mark or enabled flag, Qt allocates inside that call
// (repaint requests, state-change events, an exclusive group's
// bookkeeping); such a handler is held to exactly what the same widget
// calls cost Qt when made on their own from the same state, and must leave
// the controls as those calls leave them.
TEST_F(VlanDialogTest, HandlersAllocateNothingBeyondQtsOwnWidgetCalls) {
  CVlanDialog dialog(nullptr, image_);
  RunScripted(dialog, [&] {
    tk::ComboBox list(&dialog, kIdOriginList);
    tk::Button activation(&dialog, kIdActivateVlan);
    tk::Button select_all(&dialog, kIdSelectAll);
    tk::Button select_none(&dialog, kIdSelectNone);
    auto box = [&](int slot) { return tk::Button(&dialog, BoxOfSlot(slot)); };
    auto raise_clicked = [](const tk::Button& b) {
      return [w = b.widget()] { emit w->clicked(w->isChecked()); };
    };
    const auto raise_activated = [w = list.widget()] { emit w->activated(w->currentIndex()); };
    auto mark_all = [&](bool mark) {
      for (int d : core::kDestinationSlots) box(d).SetChecked(mark);
    };
    // The origin list and every box enabled but the origin's own, as port-
    // based VLAN being active leaves them.
    auto enable_all_but = [&](int own_slot) {
      list.Enable(true);
      for (int d : core::kDestinationSlots) box(d).Enable(d != own_slot);
    };
    constexpr int kSlot1 = 0;
    constexpr int kSlot13 = 1;

    // Clicks on destination boxes: nothing but the image changes.
    long allocations = 0;
    for (int d : core::kDestinationSlots) {
      for (bool mark : {false, true}) {
        box(d).SetChecked(mark);
        allocations += alloc_test::AllocationsDuring(raise_clicked(box(d)));
      }
    }
    list.Select(-1);
    allocations += alloc_test::AllocationsDuring(raise_clicked(box(5)));
    list.Select(0);
    // "Select All" on marks that are all ticked already: no widget changes.
    mark_all(true);
    select_all.SetChecked(true);
    allocations += alloc_test::AllocationsDuring(raise_clicked(select_all));
    EXPECT_EQ(allocations, 0);

    struct Case {
      const char* name;
      std::function<void()> reset;      // the state right after the user's action
      std::function<void()> qt_calls;   // the widget calls the handler makes
      std::function<void()> handler;
    };
    // What the controls show and whether they take input: the handler must
    // leave the same state as the widget calls it is measured against.
    auto shown = [&] {
      std::string state = std::to_string(list.Selection()) + (list.IsEnabled() ? "+" : "-");
      for (const tk::Button& b : {activation, select_all, select_none}) state += b.Checked() ? '1' : '0';
      for (int d : core::kDestinationSlots) {
        state += box(d).Checked() ? '1' : '0';
        state += box(d).IsEnabled() ? '+' : '-';
      }
      return state;
    };
    // Port 13's group, set again for each run: switching VLAN off fills it.
    auto set_group13 = [&] {
      SetReg(image_, 0x106, 0x3C);
      SetReg(image_, 0x107, 0xA5);
      SetReg(image_, 0x108, 0x96);
      SetReg(image_, 0x109, 0xAB);
    };
    set_group13();
    std::array<bool, core::kPortSlots> group13{};
    for (int d : core::kDestinationSlots) group13[d] = core::IsGroupMember(image_, kSlot13, d);
    const Case cases[] = {
        {"Select All on unticked marks",
         [&] { list.Select(0); enable_all_but(kSlot1); mark_all(false); select_all.SetChecked(true); },
         [&] { list.Enable(true); mark_all(true); },
         raise_clicked(select_all)},
        {"None on ticked marks",
         [&] { list.Select(0); enable_all_but(kSlot1); mark_all(true); select_none.SetChecked(true); },
         [&] { list.Enable(true); mark_all(false); box(kSlot1).SetChecked(true); },
         raise_clicked(select_none)},
        {"Activate unticked",
         [&] { list.Select(0); enable_all_but(kSlot1); activation.SetChecked(false); },
         [&] { list.Enable(false); for (int d : core::kDestinationSlots) box(d).Enable(false); },
         raise_clicked(activation)},
        {"Activate ticked",
         [&] {
           list.Select(0);
           list.Enable(false);
           for (int d : core::kDestinationSlots) box(d).Enable(false);
           activation.SetChecked(true);
         },
         [&] {
           list.Enable(true);
           for (int d : core::kDestinationSlots) box(d).Enable(true);
           box(kSlot1).Enable(false);
         },
         raise_clicked(activation)},
        {"origin 13 chosen with Select All ticked",
         [&] {
           set_group13();
           enable_all_but(kSlot1);
           mark_all(true);
           select_all.SetChecked(true);
           list.Select(12);
         },
         [&] {
           select_all.SetChecked(false);
           select_none.SetChecked(false);
           list.Enable(true);
           for (int d : core::kDestinationSlots) box(d).Enable(true);
           box(kSlot13).Enable(false);
           for (int d : core::kDestinationSlots) box(d).SetChecked(group13[d]);
         },
         raise_activated},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const long qt = SettledAllocations(c.reset, c.qt_calls);
      const std::string after_qt_calls = shown();
      const long handler = SettledAllocations(c.reset, c.handler);
      EXPECT_EQ(shown(), after_qt_calls);
      EXPECT_EQ(handler, qt);
    }

    // The counter sees what Qt allocates.
    EXPECT_GT(alloc_test::AllocationsDuring([] { const QObject probe; }), 0);
    Click(&dialog, kIdVlanOk);
  });
}

}  // namespace
}  // namespace dialogs
