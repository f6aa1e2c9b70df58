// The settings in words: each kind of change told once and in order, VLAN
// switched off without a flood of group changes, no change left untold,
// and the settings table of `show`.
#include "core/settings_words.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/port_settings.h"
#include "core/register_image.h"
#include "core/switching.h"

namespace core {
namespace {

using Lines = std::vector<std::string>;

// Turns a port's label into its slot. Slots run in another order than labels: Port 1 has its
// control register at 0x000, Port 13 at 0x002 and Port 2 at 0x004, so labels and slots must not be
// mixed in a call.
int Slot(int label) { return PortSlot(label); }
// Overwrites the whole byte, unlike the setters of single settings, so a test can build values
// that no screen offers, such as 0xC4 in 0x004 for 10M full duplex.
void SetReg(RegisterImage& image, std::uint16_t address, std::uint8_t value) { image[RowOfRegister(address)].value = value; }
std::uint8_t Reg(const RegisterImage& image, std::uint16_t address) { return image[RowOfRegister(address)].value; }

// What the Port QoS page does for a choice in a "QoS Opt." combo box.
void ChooseQos(RegisterImage& image, int label, QosOption option) {
  // Both registers have to change together to be told as one QoS line. With this first write
  // alone, Port 13 gives the raw line "Register 0x003: 0x00 to 0x10" instead.
  SetPortCtrlBQos(image, Slot(label), option);
  SetPortMap3Qos(image, Slot(label), option);
}

// What "None" of the VLAN dialog does for one origin: only its own bit stays.
void SelectNone(RegisterImage& image, int origin_label) {
  // Every destination is written, true for the origin itself and false for the rest, so the result
  // does not depend on what the group held before.
  for (int dest : kDestinationSlots) SetGroupMember(image, Slot(origin_label), dest, dest == Slot(origin_label));
}

// Fills each row with 0x11 + row * 7 cut to eight bits: row 0 holds 0x11, row 1 holds 0x18, and
// row 35 wraps round to 0x06. Two calls give equal images, which the test for unchanged settings
// relies on.
RegisterImage Scrambled() {
  RegisterImage image = ImageWithAddresses();
  for (int row = 0; row < kRegisterRows; ++row) image[row].value = static_cast<std::uint8_t>(0x11 + row * 7);
  return image;
}

// One case of the table below. The lines in expected must match completely and in order, so an
// empty list demands that the edit is told by no line at all.
struct Edit {
  const char* name;
  std::function<void(RegisterImage&)> setup;  // on both images, before the edit
  std::function<void(RegisterImage&)> edit;   // on the image after
  Lines expected;
};

void NoSetup(RegisterImage&) {}

// Words tell the bits a screen setting owns, and a raw Register line is added where changed bits
// are left over. Clearing 0x203 from 0xF1 therefore gives two lines: code 01 becomes None, and the
// upper bits 0xF0 need the register line.
TEST(DescribeChangesTest, EachKindOfEditGivesExactlyItsLines) {
  // Where a stored pattern has no screen entry of its own, the line gives both the stored and the
  // displayed value. Going from 10M/Full to 10M/Half is told even though the screen shows 10M/Half
  // both times.
  const std::vector<Edit> edits = {
      {"link speed", NoSetup, [](RegisterImage& i) { SetPortLinkMode(i, Slot(13), LinkMode::Mode100Half); },
       {"Port 13: Link Speed 100M/Full to 100M/Half"}},
      {"link speed 10M", NoSetup, [](RegisterImage& i) { SetPortLinkMode(i, Slot(1), LinkMode::Mode10Half); },
       {"Port 1: Link Speed 100M/Full to 10M/Half"}},
      {"10M full duplex, which no entry offers",
       [](RegisterImage& i) { SetReg(i, 0x004, 0xC4); },
       [](RegisterImage& i) { SetPortLinkMode(i, Slot(2), LinkMode::Mode10Half); },
       {"Port 2: Link Speed 10M/Full (shown as 10M/Half) to 10M/Half"}},
      {"duplex mode", NoSetup, [](RegisterImage& i) { SetPortDuplexMode(i, Slot(25), DuplexMode::DuplexHalf); },
       {"Port 25: Duplex Mode Full to Half"}},
      {"flow control", NoSetup, [](RegisterImage& i) { DisablePortFlowControl(i, Slot(13)); },
       {"Port 13: Flow Control on to off"}},
      {"flow control on again", [](RegisterImage& i) { DisablePortFlowControl(i, Slot(26)); },
       [](RegisterImage& i) { EnablePortFlowControl(i, Slot(26)); }, {"Port 26: Flow Control off to on"}},
      {"QoS option, both registers as the page writes them", NoSetup,
       [](RegisterImage& i) { ChooseQos(i, 13, QosOption::Qos1); }, {"Port 13: QoS 0 to 1"}},
      {"gigabit QoS Enable box", NoSetup, [](RegisterImage& i) { SetPortMap3Qos(i, Slot(25), QosOption::Qos1); },
       {"Port 25: QoS off to on"}},
      {"QoS option code alone, which no screen reads", NoSetup,
       [](RegisterImage& i) { SetPortCtrlBQos(i, Slot(13), QosOption::Qos1); }, {"Register 0x003: 0x00 to 0x10"}},
      {"QoS field pattern the page never writes", NoSetup, [](RegisterImage& i) { SetReg(i, 0x105, 0x9F); },
       {"Port 1: QoS 0 to 1", "Register 0x105: 0xAF to 0x9F"}},
      {"group loses a port", NoSetup, [](RegisterImage& i) { SetGroupMember(i, Slot(7), Slot(1), false); },
       {"Port 7 no longer sends to Port 1"}},
      {"group gains a port", [](RegisterImage& i) { SetGroupMember(i, Slot(7), Slot(1), false); },
       [](RegisterImage& i) { SetGroupMember(i, Slot(7), Slot(1), true); }, {"Port 7 now sends to Port 1"}},
      {"gigabit group member", NoSetup, [](RegisterImage& i) { SetGroupMember(i, Slot(26), Slot(25), false); },
       {"Port 26 no longer sends to Port 25"}},
      {"own bit", NoSetup, [](RegisterImage& i) { SetGroupMember(i, Slot(13), Slot(13), false); },
       {"Port 13 no longer sends to Port 13"}},
      {"VLAN off", NoSetup, [](RegisterImage& i) { SwitchPortBasedVlanOff(i); }, {"VLAN: on to off"}},
      {"VLAN on", [](RegisterImage& i) { SwitchPortBasedVlanOff(i); }, [](RegisterImage& i) { SwitchPortBasedVlanOn(i); },
       {"VLAN: off to on"}},
      {"trunk group 1", NoSetup, [](RegisterImage& i) { ApplyTrunkChoice(i, 1, 1); },
       {"Trunk group 1: None to Port 3 and 15"}},
      {"trunk group 0", NoSetup, [](RegisterImage& i) { ApplyTrunkChoice(i, 0, 3); },
       {"Trunk group 0: None to Port 1, 2, 13, and 14"}},
      {"trunk code no radio offers", NoSetup, [](RegisterImage& i) { SetReg(i, 0x20B, 0x02); },
       {"Trunk group 1: None to code 10 (shown as None)"}},
      {"trunk None clears the other bits too", [](RegisterImage& i) { SetReg(i, 0x203, 0xF1); },
       [](RegisterImage& i) { ApplyTrunkChoice(i, 0, 0); },
       {"Trunk group 0: Port 1 and 13 to None", "Register 0x203: 0xF1 to 0x00"}},
      {"register no screen shows", NoSetup, [](RegisterImage& i) { SetReg(i, 0x325, 0x77); },
       {"Register 0x325: 0x08 to 0x77"}},
      {"PortCtrlA bits no screen owns", NoSetup, [](RegisterImage& i) { i.SetBits(RowOfRegister(0x002), 0x08); },
       {"Register 0x002: 0xC0 to 0xC8"}},
      {"speed bit of a gigabit port", NoSetup, [](RegisterImage& i) { i.SetBits(RowOfRegister(0x032), Speed10M); },
       {"Register 0x032: 0xC0 to 0xC4"}},
      {"slot 24, which is no port", NoSetup, [](RegisterImage& i) { SetReg(i, 0x030, 0xC1); },
       {"Register 0x030: 0xC0 to 0xC1"}},
      {"slot 24's bit in a group", NoSetup, [](RegisterImage& i) { i.ClearBits(RowOfRegister(0x105), 0x01); },
       {"Register 0x105: 0xAF to 0xAE"}},
      {"other bits of the VLAN register", NoSetup, [](RegisterImage& i) { i.SetBits(RowOfRegister(0x170), 0x80); },
       {"Register 0x170: 0x00 to 0x80"}},
      {"checksum row", NoSetup, [](RegisterImage& i) { i[ChecksumRow].value = 0x12; }, {}},
      {"spare rows", NoSetup,
       [](RegisterImage& i) {
         // Checksum and spare rows hold no setting, so changing them gives no line. The single-bit
         // tests further down stop at kLastRegisterRow for the same reason.
         i[kSpareRowA].value = 0x12;
         i[kSpareRowB].value = 0x34;
       },
       {}},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    RegisterImage before = FactoryDefaultImage();
    e.setup(before);
    // The copy has to come after the setup and before the edit. Taken earlier, the setup itself
    // would be told as a change.
    RegisterImage after = before;
    e.edit(after);
    EXPECT_EQ(DescribeChanges(before, after), e.expected);
  }
}

// The edits are made in a different order from the expected lines, so the order must come from
// DescribeChanges itself: ports by label, with Duplex Mode before QoS within a port, then groups
// by sending port, then trunk groups, and raw registers last.
TEST(DescribeChangesTest, MixedEditsComeInPortVlanTrunkRegisterOrder) {
  const RegisterImage before = FactoryDefaultImage();
  RegisterImage after = before;
  ApplyTrunkChoice(after, 0, 1);
  SetReg(after, 0x325, 0x77);
  SetGroupMember(after, Slot(7), Slot(1), false);
  SetGroupMember(after, Slot(2), Slot(26), false);
  SetPortMap3Qos(after, Slot(26), QosOption::Qos1);
  SetPortDuplexMode(after, Slot(26), DuplexMode::DuplexHalf);
  SetPortLinkMode(after, Slot(13), LinkMode::Mode100Half);
  // This bit shares 0x002 with the link speed of Port 13. The speed is told in words, but the
  // leftover bit brings a register line with the full bytes: 0xC0 plus 0x02 from half duplex plus
  // 0x08 gives 0xCA.
  after.SetBits(RowOfRegister(0x002), 0x08);
  ChooseQos(after, 3, QosOption::Qos1);
  DisablePortFlowControl(after, Slot(1));
  EXPECT_EQ(DescribeChanges(before, after), (Lines{
                                                "Port 1: Flow Control on to off",
                                                "Port 3: QoS 0 to 1",
                                                "Port 13: Link Speed 100M/Full to 100M/Half",
                                                "Port 26: Duplex Mode Full to Half",
                                                "Port 26: QoS off to on",
                                                "Port 2 no longer sends to Port 26",
                                                "Port 7 no longer sends to Port 1",
                                                "Trunk group 0: None to Port 1 and 13",
                                                "Register 0x002: 0xC0 to 0xCA",
                                                "Register 0x325: 0x08 to 0x77",
                                            }));
  // And back: the same settings, the other way round.
  EXPECT_EQ(DescribeChanges(after, before)[0], "Port 1: Flow Control off to on");
  // Ten lines forward must be ten lines back, so no change is told in one direction only.
  EXPECT_EQ(DescribeChanges(after, before).size(), 10u);
}

// Switching VLAN off fills the groups, which would otherwise read as a long list of gained ports.
// The narrowed groups of ports 5 and 26 and the cleared slot 24 bits make sure there is something
// to fill.
TEST(DescribeChangesTest, VlanOffTellsItselfNotTheGroupsItFills) {
  RegisterImage before = FactoryDefaultImage();
  SelectNone(before, 5);
  SelectNone(before, 26);
  for (int slot : kPortSlotsInUse) before.ClearBits(PortRow(PortBlock::PortMap3, slot), 0x01);  // slot 24's bit
  RegisterImage after = before;
  SwitchPortBasedVlanOff(after);
  EXPECT_EQ(DescribeChanges(before, after), (Lines{"VLAN: on to off"}));

  // A port taken out after switching off is still told.
  SetGroupMember(after, Slot(9), Slot(10), false);
  // Only what the filling explains stays quiet. Port 5 gaining ports is its doing and is left out,
  // while Port 9 losing Port 10 is the opposite of filling and gets its own line after the VLAN
  // one.
  EXPECT_EQ(DescribeChanges(before, after), (Lines{"VLAN: on to off", "Port 9 no longer sends to Port 10"}));
  // Slot 24's own group is none of VLAN's doing.
  SetReg(after, 0x162, 0x0F);
  // Raw register lines come last, so back() picks this one. It has to appear although VLAN goes
  // off in the same comparison.
  EXPECT_EQ(DescribeChanges(before, after).back(), "Register 0x162: 0xFF to 0x0F");
}

// Group changes are left untold only when VLAN goes from on to off. With VLAN off in both images,
// or going from off to on, each membership difference is an edit of its own and is told, after the
// VLAN line if there is one.
TEST(DescribeChangesTest, GroupChangesAreToldWhileVlanStaysOffAndWhenItComesOn) {
  RegisterImage before = FactoryDefaultImage();
  SwitchPortBasedVlanOff(before);
  RegisterImage after = before;
  SetGroupMember(after, Slot(7), Slot(1), false);
  EXPECT_EQ(DescribeChanges(before, after), (Lines{"Port 7 no longer sends to Port 1"}));
  SwitchPortBasedVlanOn(after);
  SetGroupMember(after, Slot(8), Slot(8), false);
  EXPECT_EQ(DescribeChanges(before, after),
            (Lines{"VLAN: off to on", "Port 7 no longer sends to Port 1", "Port 8 no longer sends to Port 8"}));
}

TEST(DescribeChangesTest, NothingChangedGivesNoLine) {
  // Each side comes from a call of its own, so an empty result rests on equal values and not on
  // comparing one object with itself.
  EXPECT_TRUE(DescribeChanges(FactoryDefaultImage(), FactoryDefaultImage()).empty());
  EXPECT_TRUE(DescribeChanges(Scrambled(), Scrambled()).empty());
  // Addresses are not settings.
  EXPECT_TRUE(DescribeChanges(ImageWithAddresses(), RegisterImage{}).empty());
}

// Whatever bit of a register row changes, some line tells it, from the
// factory defaults and from values no screen would write.
TEST(DescribeChangesTest, NoSingleBitChangeGoesUntold) {
  // The scrambled base matters because patterns outside the screens' choices can look the same in
  // words before and after the flip. Some line still has to appear.
  for (const RegisterImage& base : {FactoryDefaultImage(), Scrambled(), ImageWithAddresses()}) {
    for (int row = 0; row <= kLastRegisterRow; ++row) {
      for (int bit = 0; bit < 8; ++bit) {
        RegisterImage after = base;
        // Exclusive or flips the bit whether it was set or clear, so after differs from base in
        // one row by one bit.
        after[row].value = static_cast<std::uint8_t>(after[row].value ^ (1u << bit));
        const Lines lines = DescribeChanges(base, after);
        EXPECT_FALSE(lines.empty()) << "row " << row << " bit " << bit;
        // Two lines are the most allowed: one in words and one for the raw register, the pair also
        // seen when 0x105 goes from 0xAF to 0x9F.
        EXPECT_LE(lines.size(), 2u) << "row " << row << " bit " << bit;
      }
    }
  }
}

// The rows a change line tells, by register address, for a script that
// wants to know which registers a change touches.
std::vector<std::uint16_t> Addresses(const Change& change) {
  // The rows of a change are positions in the image. RegisterAddressTable turns each into its
  // address, the reverse of RowOfRegister, and the order is kept.
  std::vector<std::uint16_t> addresses;
  for (int row : change.rows) addresses.push_back(RegisterAddressTable[row]);
  return addresses;
}

// The line for Port 26 names just 0x16D, because its QoS is set through PortMap3 alone. ChooseQos
// on Port 3 writes two registers, and its single line has to name both.
TEST(DescribeChangesWithRowsTest, EachLineNamesTheRegistersItTells) {
  const RegisterImage before = FactoryDefaultImage();
  RegisterImage after = before;
  ApplyTrunkChoice(after, 0, 1);
  SetReg(after, 0x325, 0x77);
  SetGroupMember(after, Slot(7), Slot(1), false);
  SetPortMap3Qos(after, Slot(26), QosOption::Qos1);
  SetPortDuplexMode(after, Slot(26), DuplexMode::DuplexHalf);
  SetPortLinkMode(after, Slot(13), LinkMode::Mode100Half);
  ChooseQos(after, 3, QosOption::Qos1);
  DisablePortFlowControl(after, Slot(1));
  const std::vector<Change> changes = DescribeChangesWithRows(before, after);
  struct Expected {
    const char* text;
    std::vector<std::uint16_t> addresses;
  };
  const std::vector<Expected> expected = {
      {"Port 1: Flow Control on to off", {0x000}},
      {"Port 3: QoS 0 to 1", {0x009, 0x115}},  // PortCtrlB's option code and PortMap3, in row order
      {"Port 13: Link Speed 100M/Full to 100M/Half", {0x002}},
      {"Port 26: Duplex Mode Full to Half", {0x034}},
      {"Port 26: QoS off to on", {0x16D}},
      {"Port 7 no longer sends to Port 1", {0x132}},
      {"Trunk group 0: None to Port 1 and 13", {0x203}},
      {"Register 0x325: 0x08 to 0x77", {0x325}},
  };
  // Fatal on purpose of the loop below, which indexes changes by the positions of expected and
  // would run past the end of a shorter list.
  ASSERT_EQ(changes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(changes[i].text, expected[i].text);
    EXPECT_EQ(Addresses(changes[i]), expected[i].addresses) << expected[i].text;
  }
  Lines texts;
  for (const Change& change : changes) texts.push_back(change.text);
  EXPECT_EQ(texts, DescribeChanges(before, after)) << "the same words as DescribeChanges";
}

// Every row that differs belongs to some line, and no line names a row
// that does not differ: single bits from any base, and VLAN switched off,
// whose one line stands for every group it fills.
TEST(DescribeChangesWithRowsTest, TheLinesRowsAreExactlyTheRowsThatDiffer) {
  // Checks one pair of images in both directions. The rows of each line must be present, sorted
  // and really different; then each differing row up to kLastRegisterRow must be named by some
  // line. A row may be named by two lines, as when one register is told both in words and raw.
  const auto check = [](const RegisterImage& before, const RegisterImage& after, const std::string& what) {
    std::vector<bool> named(kRegisterRows, false);
    for (const Change& change : DescribeChangesWithRows(before, after)) {
      EXPECT_FALSE(change.rows.empty()) << what << ": " << change.text;
      EXPECT_TRUE(std::is_sorted(change.rows.begin(), change.rows.end())) << what << ": " << change.text;
      for (int row : change.rows) {
        EXPECT_NE(before[row].value, after[row].value) << what << ": " << change.text << " names row " << row;
        named[row] = true;
      }
    }
    for (int row = 0; row <= kLastRegisterRow; ++row) {
      if (before[row].value != after[row].value) {
        EXPECT_TRUE(named[row]) << what << ": row " << row;
      }
    }
  };
  for (const RegisterImage& base : {FactoryDefaultImage(), Scrambled()}) {
    for (int row = 0; row <= kLastRegisterRow; ++row) {
      // Tries bits 0, 3 and 6 of each row; NoSingleBitChangeGoesUntold goes through all eight.
      for (int bit = 0; bit < 8; bit += 3) {
        RegisterImage after = base;
        after[row].value = static_cast<std::uint8_t>(after[row].value ^ (1u << bit));
        check(base, after, "row " + std::to_string(row) + " bit " + std::to_string(bit));
      }
    }
  }
  RegisterImage before = FactoryDefaultImage();
  SelectNone(before, 5);
  SelectNone(before, 26);
  // Clearing slot 24's bit here makes the filling touch the PortMap3 row of each port in use, even
  // where the group is otherwise full.
  for (int slot : kPortSlotsInUse) before.ClearBits(PortRow(PortBlock::PortMap3, slot), 0x01);
  RegisterImage after = before;
  SwitchPortBasedVlanOff(after);
  const std::vector<Change> off = DescribeChangesWithRows(before, after);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].text, "VLAN: on to off");
  // The one line has to carry the PortMap3 rows of the ports, the three other group rows of ports
  // 5 and 26, and the VLAN register, which together come to more than 26.
  EXPECT_GT(off[0].rows.size(), 26u) << "the groups of ports 5 and 26 and slot 24's bit of every PortMap3 row";
  check(before, after, "VLAN off");
}

// ---------------------------------------------------------------- settings

TEST(DescribeSettingsTest, PortSettingsInTheTablesWords) {
  RegisterImage image = FactoryDefaultImage();
  SetReg(image, 0x004, 0xC4);  // Port 2: 10 Mbit/s full duplex
  DisablePortFlowControl(image, Slot(13));
  ChooseQos(image, 13, QosOption::Qos1);
  SetPortDuplexMode(image, Slot(26), DuplexMode::DuplexHalf);
  SetPortMap3Qos(image, Slot(26), QosOption::Qos1);
  // The list goes by label and not by slot, so a port sits at its label minus one: ports[12] is
  // Port 13. Gigabit ports have a duplex mode and leave link_speed empty, and their QoS reads on
  // or off instead of an option number.
  const std::vector<PortSettingWords> ports = DescribePortSettings(image);
  ASSERT_EQ(ports.size(), 26u);
  EXPECT_EQ(ports[1].label, 2);
  EXPECT_EQ(ports[1].link_speed, "10M/Full (shown as 10M/Half)");
  EXPECT_EQ(ports[12].flow_control, "off");
  EXPECT_EQ(ports[12].qos, "1");
  EXPECT_FALSE(ports[12].gigabit);
  EXPECT_TRUE(ports[25].gigabit);
  EXPECT_EQ(ports[25].link_speed, "");
  EXPECT_EQ(ports[25].duplex_mode, "Half");
  EXPECT_EQ(ports[25].qos, "on");
  ApplyTrunkChoice(image, 0, 3);
  // ApplyTrunkChoice is bypassed because no radio button offers code 10. The text then gives the
  // stored code together with what the screen shows for it.
  SetReg(image, 0x20B, 0x02);
  EXPECT_EQ(DescribeTrunkGroup(image, 0), "Port 1, 2, 13, and 14");
  EXPECT_EQ(DescribeTrunkGroup(image, 1), "code 10 (shown as None)");
}

// The positions follow from the counts: 26 port lines at 0 to 25, VLAN at 26, 26 group lines at 27
// to 52, and the trunk groups at 53 and 54. A full group is shortened to "all ports" and so takes
// one line.
TEST(DescribeSettingsTest, FactoryDefaults) {
  const Lines lines = DescribeSettings(FactoryDefaultImage());
  ASSERT_EQ(lines.size(), 26u + 1 + 26 + 2);
  EXPECT_EQ(lines[0], "Port  1   Link Speed 100M/Full   Flow Control on    QoS 0");
  EXPECT_EQ(lines[1], "Port  2   Link Speed 100M/Full   Flow Control on    QoS 0");
  EXPECT_EQ(lines[12], "Port 13   Link Speed 100M/Full   Flow Control on    QoS 0");
  EXPECT_EQ(lines[24], "Port 25   Duplex Mode Full       Flow Control on    QoS off");
  EXPECT_EQ(lines[25], "Port 26   Duplex Mode Full       Flow Control on    QoS off");
  EXPECT_EQ(lines[26], "VLAN: on");
  EXPECT_EQ(lines[27], "Port 1 sends to: all ports");
  EXPECT_EQ(lines[52], "Port 26 sends to: all ports");
  EXPECT_EQ(lines[53], "Trunk group 0: None");
  EXPECT_EQ(lines[54], "Trunk group 1: None");
}

// The longest entry sets the column width for the whole table. Port 2's speed with its note in
// brackets moves Flow Control to the right on each port line, Port 1's included.
TEST(DescribeSettingsTest, EditedSettingsInWordsWithinEightyColumns) {
  RegisterImage image = FactoryDefaultImage();
  SetPortLinkMode(image, Slot(13), LinkMode::Mode10Half);
  DisablePortFlowControl(image, Slot(13));
  ChooseQos(image, 13, QosOption::Qos1);
  SetReg(image, 0x004, 0xC4);  // Port 2: 10 Mbit/s full duplex
  SetPortDuplexMode(image, Slot(26), DuplexMode::DuplexHalf);
  SetPortMap3Qos(image, Slot(26), QosOption::Qos1);
  SelectNone(image, 5);
  // Even the port's own bit is cleared, unlike in SelectNone. Port 6 therefore reads "no port",
  // while Port 5 still lists itself.
  for (int dest : kDestinationSlots) SetGroupMember(image, Slot(6), dest, false);
  // Port 7: every third port missing, so no run is three long.
  for (int label = 3; label <= 24; label += 3) SetGroupMember(image, Slot(7), Slot(label), false);
  SetGroupMember(image, Slot(8), Slot(1), false);
  // The bit is set directly, since SwitchPortBasedVlanOff would also fill the groups prepared
  // above and undo the cases for ports 5 to 8.
  image.SetBits(kVlanControlRow, kVlanOffBit);
  ApplyTrunkChoice(image, 0, 3);
  SetReg(image, 0x20B, 0x02);

  const Lines lines = DescribeSettings(image);
  EXPECT_EQ(lines[1], "Port  2   Link Speed 10M/Full (shown as 10M/Half)   Flow Control on    QoS 0");
  EXPECT_EQ(lines[0], "Port  1   Link Speed 100M/Full                      Flow Control on    QoS 0");
  EXPECT_EQ(lines[12], "Port 13   Link Speed 10M/Half                       Flow Control off   QoS 1");
  EXPECT_EQ(lines[25], "Port 26   Duplex Mode Half                          Flow Control on    QoS on");
  EXPECT_EQ(lines[26], "VLAN: off");
  EXPECT_EQ(lines[31], "Port 5 sends to: 5");
  EXPECT_EQ(lines[32], "Port 6 sends to: no port");
  EXPECT_EQ(lines[33], "Port 7 sends to: 1, 2, 4, 5, 7, 8, 10, 11, 13, 14, 16, 17, 19, 20, 22, 23, 25,");
  // This line is 78 characters long. A space and "26" would make it 81, over the limit of 80, so
  // the last port moves to a line indented by the 17 characters of the heading, and Port 8 lands
  // at index 35 instead of 34.
  EXPECT_EQ(lines[34], "                 26");
  EXPECT_EQ(lines[35], "Port 8 sends to: 2-26");
  // Counted from the end, because the wrapped group of Port 7 pushes the trunk lines down by one.
  EXPECT_EQ(lines[lines.size() - 2], "Trunk group 0: Port 1, 2, 13, and 14");
  EXPECT_EQ(lines.back(), "Trunk group 1: code 10 (shown as None)");
  for (const std::string& line : lines) EXPECT_LE(line.size(), 80u) << line;
  // The columns stand one under the other.
  for (int i = 0; i < 26; ++i) {
    EXPECT_EQ(lines[i].find("Flow Control"), lines[0].find("Flow Control")) << lines[i];
    EXPECT_EQ(lines[i].find("QoS"), lines[0].find("QoS")) << lines[i];
  }
}

// A group register covers only some of the ports, so the text for 0x132 speaks of 1-4 and 13-16
// and leaves Port 7's other members to their own rows. The PortMap3 rows hold the gigabit ports
// and the QoS together.
TEST(DescribeRowTest, RowsInWordsWithTheirValues) {
  RegisterImage image = FactoryDefaultImage();
  SetGroupMember(image, Slot(7), Slot(1), false);
  ChooseQos(image, 13, QosOption::Qos1);
  SelectNone(image, 5);
  // No QoS option writes 0x20, so the text has to give the raw value instead of an option number.
  // The QoS on the screen comes from 0x10D.
  SetReg(image, 0x005, 0x20);
  struct Case {
    std::uint16_t address;
    const char* words;
  };
  for (const Case& c : std::vector<Case>{
           {0x002, "Port 13: Link Speed 100M/Full, Flow Control on"},
           {0x034, "Port 26: Duplex Mode Full, Flow Control on"},
           {0x003, "Port 13: QoS option code 1; the screen shows QoS from 0x109"},
           {0x005, "Port 2: QoS option code 0x20 (no option writes it); the screen shows QoS from 0x10D"},
           {0x033, "register 0x033, shown on no screen"},
           {0x132, "Port 7 sends to 2-4, 13-16; not to 1"},
           {0x122, "Port 5 sends to none of 1-4, 13-16"},
           {0x123, "Port 5 sends to 5; not to 6-8, 17-20"},
           {0x125, "Port 5 sends to none of 25, 26; QoS 0"},
           {0x109, "Port 13 sends to 25, 26; QoS 1"},
           {0x16D, "Port 26 sends to 25, 26; QoS off"},
           {0x162, "register 0x162, shown on no screen"},
           {0x170, "VLAN: on"},
           {0x20B, "Trunk group 1: None"},
           {0x101, "register 0x101, shown on no screen"},
       }) {
    EXPECT_EQ(DescribeRow(image, RowOfRegister(c.address)), c.words) << std::hex << c.address;
  }
  EXPECT_EQ(DescribeRow(image, ChecksumRow), "checksum: all 254 values add up to 0x00");
  // Rows without a setting give an empty string, and so does a row number of -1, which is accepted
  // as input.
  EXPECT_EQ(DescribeRow(image, kSpareRowA), "");
  EXPECT_EQ(DescribeRow(image, -1), "");
  EXPECT_EQ(Reg(image, 0x005), 0x20);
}

}  // namespace
}  // namespace core
