// VLAN membership rows and masks, the VLAN-off switch and the trunk codes.
#include "core/switching.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace core {
namespace {

// Checks the switching operations against a register image held in memory, with no switch or link
// involved. Each test starts from factory defaults. The tests that change registers fill them with
// known values, run one operation, and compare a snapshot of the whole image, so a write to the
// wrong row shows as well as a wrong value. The table tests instead hold the port, slot and trunk
// tables against the lookup functions and against register addresses written out by hand.
class SwitchingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_.FillAddresses();
    image_.LoadFactoryDefaults();
  }

  std::array<std::uint8_t, kRegisterRows> Values() const {
    std::array<std::uint8_t, kRegisterRows> v{};
    for (int row = 0; row < kRegisterRows; ++row) v[row] = image_[row].value;
    return v;
  }
  // The row is used as an index unchecked, and RowOfRegister can give a negative row, so the
  // address must be one the image holds.
  std::uint8_t Reg(std::uint16_t address) const { return image_[RowOfRegister(address)].value; }
  void SetReg(std::uint16_t address, std::uint8_t value) { image_[RowOfRegister(address)].value = value; }

  // Neighbouring rows differ and no row is 0x00 or 0xFF, the values the
  // operations write, so a row they touch shows (34 values repeat down the
  // image: 256 rows cannot all differ in eight bits without 0x00 and 0xFF).
  void Scramble() {
    for (int row = 0; row < kRegisterRows; ++row) {
      // % binds before +, so row * 7 wraps at 238 and the values run from 0x11 to 0xF8. Row 34
      // gives 238 % 238 = 0 and starts again at 0x11.
      image_[row].value = static_cast<std::uint8_t>(0x11 + row * 7 % 0xEE);
    }
  }

  RegisterImage image_;
};

TEST_F(SwitchingTest, PortTableAgreesWithSlotsAndImageLayout) {
  for (int i = 0; i < kVlanPorts; ++i) {
    const VlanPort& p = kVlanPortTable[i];
    SCOPED_TRACE(p.port);
    EXPECT_EQ(p.port, i + 1);
    EXPECT_EQ(p.slot, PortSlot(p.port));
    EXPECT_EQ(RegisterAddressTable[MembershipRow(0, p.slot)], 0x102 + p.slot / 8);
    // The block picks the byte of eight destination slots; PortRow's second argument is the slot
    // of the group's own port.
    EXPECT_EQ(MembershipRow(0, p.slot), PortRow(p.block, 0));
    EXPECT_EQ(MembershipMask(p.slot), p.mask);
    const PortBlock blocks[] = {PortBlock::PortMap0, PortBlock::PortMap1, PortBlock::PortMap2, PortBlock::PortMap3};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(RegisterAddressTable[PortRow(blocks[k], p.slot)], p.group_registers[k]);
    // Compares pointers: the lookup must return the table's own entry, not an equal one.
    EXPECT_EQ(VlanPortOfSlot(p.slot), &p);
  }
  EXPECT_EQ(VlanPortOfSlot(24), nullptr);
  EXPECT_EQ(VlanPortOfSlot(27), nullptr);
  EXPECT_EQ(VlanPortOfSlot(-1), nullptr);
}

TEST_F(SwitchingTest, DestinationSlotsAreTheSlotsWithAPortInOrder) {
  std::vector<int> slots;
  for (int slot = 0; slot < kPortSlots; ++slot) {
    if (VlanPortOfSlot(slot) != nullptr) slots.push_back(slot);
  }
  EXPECT_EQ(slots, std::vector<int>(kDestinationSlots.begin(), kDestinationSlots.end()));
}

TEST_F(SwitchingTest, MembershipBitsOfNamedPairs) {
  struct Case {
    int origin_port, dest_port;
    std::uint16_t reg;
    std::uint8_t mask;
  };
  // Each group has four registers from 0x102 + 4 * origin slot, one per eight destination slots.
  // For 2 -> 26, slots 2 and 26: 0x10A + 26 / 8 = 0x10D, and bit 26 % 8 = 2 is mask 0x04.
  const Case cases[] = {
      {1, 1, 0x102, 0x01},  {1, 2, 0x102, 0x04},  {26, 25, 0x16D, 0x02}, {2, 26, 0x10D, 0x04},
      {13, 13, 0x106, 0x02}, {5, 5, 0x123, 0x01},  {5, 25, 0x125, 0x02},  {24, 24, 0x160, 0x80},
      {12, 9, 0x15C, 0x01},  {16, 17, 0x11F, 0x02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.origin_port << " -> " << c.dest_port);
    const int row = MembershipRow(PortSlot(c.origin_port), PortSlot(c.dest_port));
    EXPECT_EQ(RegisterAddressTable[row], c.reg);
    EXPECT_EQ(MembershipMask(PortSlot(c.dest_port)), c.mask);
  }
  // Slot 24's bit is bit 0x01 of PortMap3.
  EXPECT_EQ(MembershipRow(0, 24), PortRow(PortBlock::PortMap3, 0));
  EXPECT_EQ(MembershipMask(24), 0x01);
}

TEST_F(SwitchingTest, SetGroupMemberChangesOneBitOnly) {
  Scramble();
  const auto before = Values();
  const int o = PortSlot(2), d = PortSlot(26);
  // The test flips whatever Scramble left in the bit and then flips it back, so both setting and
  // clearing are run.
  const bool was = IsGroupMember(image_, o, d);
  SetGroupMember(image_, o, d, !was);
  EXPECT_EQ(IsGroupMember(image_, o, d), !was);
  for (int row = 0; row < kRegisterRows; ++row) {
    const std::uint8_t diff = before[row] ^ image_[row].value;
    EXPECT_EQ(diff, row == RowOfRegister(0x10D) ? 0x04 : 0x00) << row;
  }
  SetGroupMember(image_, o, d, was);
  EXPECT_EQ(Values(), before);
}

TEST_F(SwitchingTest, VlanOffFillsEveryGroupButSlot24sRows) {
  Scramble();
  // Bit 0 is clear and other bits are set, so 0xA5 afterwards shows that only the VLAN-off bit was
  // added.
  SetReg(0x170, 0xA4);
  const auto before = Values();
  SwitchPortBasedVlanOff(image_);
  EXPECT_TRUE(IsPortBasedVlanOff(image_));
  EXPECT_EQ(Reg(0x170), 0xA5);
  for (int row = 0; row < kRegisterRows; ++row) {
    SCOPED_TRACE(row);
    const std::uint16_t a = RegisterAddressTable[row];
    // These are the 108 membership rows, 27 slots times four blocks, stored block by block.
    const bool map_row = row >= 56 && row <= 163;
    // Slot 24 has no port. Its group starts at 0x102 + 4 * 24 = 0x162, and its four registers must
    // keep their values.
    const bool slot24 = a >= 0x162 && a <= 0x165;
    if (!map_row || slot24) {
      if (row != kVlanControlRow) {
        EXPECT_EQ(image_[row].value, before[row]);
      }
    } else if (row < 137) {
      EXPECT_EQ(image_[row].value, 0xFF);
    } else {
      // The last block holds only slots 24 to 26, bits 0x07; the five bits above them must be
      // kept.
      EXPECT_EQ(image_[row].value, before[row] | 0x07);
    }
  }
  const auto off = Values();
  SwitchPortBasedVlanOn(image_);
  EXPECT_FALSE(IsPortBasedVlanOff(image_));
  EXPECT_EQ(Reg(0x170), 0xA4);
  // With the control row put back, the rest must equal the VLAN-off state: switching on does not
  // restore the memberships that were overwritten.
  image_[kVlanControlRow].value = off[kVlanControlRow];
  EXPECT_EQ(Values(), off) << "switching on touches nothing but the VLAN-off bit";
}

TEST_F(SwitchingTest, TrunkRegistersAndOptionTable) {
  for (const TrunkRegister& t : kTrunkRegisterTable) EXPECT_EQ(RowOfRegister(t.address), t.row);
  int next_choice[kTrunkGroups] = {0, 0};
  for (const TrunkOption& o : kTrunkOptionTable) {
    SCOPED_TRACE(o.text);
    // The post-increment makes each group's options appear in the table in ascending order, with
    // no gap or repeat.
    EXPECT_EQ(o.choice, next_choice[o.group]++) << "choices count from 0 within each group";
    EXPECT_EQ(FindTrunkOption(o.group, o.choice), &o);
  }
  EXPECT_EQ(FindTrunkOption(1, 3), nullptr);
  EXPECT_EQ(FindTrunkOption(2, 0), nullptr);
  EXPECT_EQ(FindTrunkOption(0, -1), nullptr);
}

TEST_F(SwitchingTest, GetTrunkChoiceDecodesTheLowTwoBits) {
  struct Case {
    int group;
    std::uint8_t value;
    int choice;
  };
  // Group 0 takes the low two bits as the choice. Group 1 does not: 0x02 reads as choice 0 and
  // 0x03 as choice 2.
  const Case cases[] = {
      {0, 0x00, 0}, {0, 0x01, 1}, {0, 0x02, 2}, {0, 0x03, 3}, {0, 0xF2, 2}, {0, 0xFC, 0},
      {1, 0x00, 0}, {1, 0x01, 1}, {1, 0x02, 0}, {1, 0x03, 2}, {1, 0xFE, 0}, {1, 0x87, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "group " << c.group << " value " << int{c.value});
    // The other group's register gets a value that decodes to a nonzero choice, so mixing up the
    // two registers shows.
    SetReg(0x203, c.group == 0 ? c.value : 0x01);
    SetReg(0x20B, c.group == 1 ? c.value : 0x03);
    EXPECT_EQ(GetTrunkChoice(image_, c.group), c.choice);
  }
  EXPECT_EQ(GetTrunkChoice(image_, 2), 0);
  EXPECT_EQ(GetTrunkChoice(image_, -1), 0);
}

TEST_F(SwitchingTest, ApplyTrunkChoiceWritesItsGroupOnly) {
  struct Case {
    int group, choice;
    std::uint16_t reg;
    std::uint8_t before, after;
  };
  // Choice 0 clears the whole register, 0xF2 to 0x00. The others replace the low two bits and keep
  // the rest: 0xF2 to 0xF1 for choice 1, and 0x80 to 0x83 for group 1's choice 2.
  const Case cases[] = {
      {0, 0, 0x203, 0xF2, 0x00}, {0, 1, 0x203, 0xF2, 0xF1}, {0, 1, 0x203, 0xF3, 0xF1},
      {0, 2, 0x203, 0xF1, 0xF2}, {0, 2, 0x203, 0x03, 0x02}, {0, 3, 0x203, 0xF1, 0xF3},
      {0, 3, 0x203, 0x00, 0x03}, {1, 0, 0x20B, 0x02, 0x00}, {1, 0, 0x20B, 0xFF, 0x00},
      {1, 1, 0x20B, 0xFE, 0xFD}, {1, 1, 0x20B, 0x03, 0x01}, {1, 2, 0x20B, 0x80, 0x83},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "group " << c.group << " choice " << c.choice);
    Scramble();
    SetReg(c.reg, c.before);
    auto expected = Values();
    expected[RowOfRegister(c.reg)] = c.after;
    ApplyTrunkChoice(image_, c.group, c.choice);
    EXPECT_EQ(Reg(c.reg), c.after);
    EXPECT_EQ(Values(), expected);
  }
  Scramble();
  const auto before = Values();
  // One past the last choice of either group, and groups that do not exist, must write nothing
  // rather than fall back to choice 0.
  for (const auto& [group, choice] : {std::pair{1, 3}, {2, 0}, {-1, 0}, {0, 4}}) ApplyTrunkChoice(image_, group, choice);
  EXPECT_EQ(Values(), before);
}

}  // namespace
}  // namespace core
