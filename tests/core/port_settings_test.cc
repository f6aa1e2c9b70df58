// Link mode, duplex, flow control and QoS option operations on the register image.
#include "core/port_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/register_image.h"

namespace core {
namespace {

// Each test starts from the factory defaults, with before_ as the snapshot that ExpectOnlyChanged
// compares the image against.
class PortSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_.FillAddresses();
    image_.LoadFactoryDefaults();
    before_ = image_;
  }

  std::uint8_t Reg(std::uint16_t address) const { return image_[RowOfRegister(address)].value; }
  void SetReg(std::uint16_t address, std::uint8_t value) { image_[RowOfRegister(address)].value = value; }

  // Every row except those at `allowed` holds what it held after SetUp.
  void ExpectOnlyChanged(std::initializer_list<std::uint16_t> allowed) const {
    for (int row = 0; row < kRegisterRows; ++row) {
      bool skip = false;
      for (std::uint16_t a : allowed) skip = skip || row == RowOfRegister(a);
      if (skip) continue;
      EXPECT_EQ(image_[row].value, before_[row].value) << "row " << row;
    }
  }

  RegisterImage image_;
  RegisterImage before_;
};

TEST_F(PortSettingsTest, LinkModeFieldValuesReadBack) {
  struct Case {
    std::uint8_t value;
    LinkMode mode;
  };
  // 0x04 (10 Mbit/s, full duplex) has no entry and reads as 10M/Half.
  constexpr Case kCases[] = {
      {0xC6, LinkMode::Mode10Half},  {0xC4, LinkMode::Mode10Half}, {0xC2, LinkMode::Mode100Half},
      {0xC0, LinkMode::Mode100Full}, {0x07, LinkMode::Mode10Half}, {0xFB, LinkMode::Mode100Half},
      {0xF9, LinkMode::Mode100Full},
  };
  // Bits 0x06 decide the mode: 0xFB & 0x06 is 0x02, half duplex at 100, and 0xF9 & 0x06 is 0, full
  // duplex at 100. Port 5 is read from register 2 * 5 = 0x00A.
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "value 0x" << std::hex << int{c.value});
    SetReg(0x00A, c.value);
    EXPECT_EQ(GetPortLinkMode(image_, 5), c.mode);
    EXPECT_EQ(Reg(0x00A), c.value) << "reading changed the row";
  }
}

TEST_F(PortSettingsTest, LinkModeSequenceKeepsOtherBits) {
  SetReg(0x002, 0xC1);
  before_ = image_;
  // From 0xC1 the field 0x06 is filled to give 0xC7. The next mode must clear 0x04 again to reach
  // 0xC3, which ORing alone could not do. Bit 0x01 survives all three steps.
  SetPortLinkMode(image_, 1, LinkMode::Mode10Half);
  EXPECT_EQ(Reg(0x002), 0xC7);
  SetPortLinkMode(image_, 1, LinkMode::Mode100Half);
  EXPECT_EQ(Reg(0x002), 0xC3);
  SetPortLinkMode(image_, 1, LinkMode::Mode100Full);
  EXPECT_EQ(Reg(0x002), 0xC1);
  ExpectOnlyChanged({0x002});
}

TEST_F(PortSettingsTest, LinkModeReplacesWholeFieldFromEveryValue) {
  constexpr std::uint8_t kFieldValues[] = {0x00, 0x02, 0x04, 0x06};
  constexpr std::uint8_t kExpected[] = {0x06, 0x02, 0x00};  // by LinkMode
  for (std::uint8_t field : kFieldValues) {
    for (int mode = 0; mode < kLinkModes; ++mode) {
      SCOPED_TRACE(testing::Message() << "field 0x" << std::hex << int{field} << " mode " << mode);
      // 0xA9 has both field bits clear and a mix of the others set, so damage to a neighbouring
      // bit shows. Going from field 0x06 to Mode100Half, 0xAF must become 0xAB.
      SetReg(0x02E, static_cast<std::uint8_t>(0xA9 | field));
      SetPortLinkMode(image_, 23, static_cast<LinkMode>(mode));
      EXPECT_EQ(Reg(0x02E), 0xA9 | kExpected[mode]);
      EXPECT_EQ(GetPortLinkMode(image_, 23), static_cast<LinkMode>(mode));
    }
  }
}

TEST_F(PortSettingsTest, DuplexTouchesOnlyHalfDuplexBit) {
  SetPortDuplexMode(image_, 25, DuplexMode::DuplexHalf);
  EXPECT_EQ(Reg(0x032), 0xC2);
  EXPECT_EQ(GetPortDuplexMode(image_, 25), DuplexMode::DuplexHalf);
  // 0xC6 has 0x04 set besides the half-duplex bit 0x02. Full duplex clears 0x02 alone and leaves
  // 0xC4, whereas SetPortLinkMode replaces both bits.
  SetReg(0x034, 0xC6);
  SetPortDuplexMode(image_, 26, DuplexMode::DuplexFull);
  EXPECT_EQ(Reg(0x034), 0xC4);
  EXPECT_EQ(GetPortDuplexMode(image_, 26), DuplexMode::DuplexFull);
  before_[RowOfRegister(0x034)].value = 0xC6;
  ExpectOnlyChanged({0x032, 0x034});
}

TEST_F(PortSettingsTest, FlowControlOnEveryPortSlot) {
  for (int slot : kPortSlotsInUse) {
    const std::uint16_t reg = static_cast<std::uint16_t>(2 * slot);
    SCOPED_TRACE(testing::Message() << "slot " << slot);
    EXPECT_TRUE(IsPortFlowControlEnabled(image_, slot));
    // Bit 0x01 set means flow control is off, so disabling takes 0xC0 to 0xC1. The second call
    // checks that the bit is set, not toggled.
    DisablePortFlowControl(image_, slot);
    EXPECT_EQ(Reg(reg), 0xC1);
    EXPECT_FALSE(IsPortFlowControlEnabled(image_, slot));
    DisablePortFlowControl(image_, slot);
    EXPECT_EQ(Reg(reg), 0xC1);
    EnablePortFlowControl(image_, slot);
    EXPECT_EQ(Reg(reg), 0xC0);
    EXPECT_TRUE(IsPortFlowControlEnabled(image_, slot));
  }
  EXPECT_EQ(Reg(0x030), 0xC0);
}

TEST_F(PortSettingsTest, PortSlotsInUseAreTheSlotsOfThe26Labels) {
  std::array<int, 26> slots{};
  for (int label = 1; label <= 26; ++label) slots[label - 1] = PortSlot(label);
  // Slots need not rise with the labels. Sorting takes the label order out of the comparison,
  // which requires kPortSlotsInUse to be in ascending order.
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, kPortSlotsInUse);
}

TEST_F(PortSettingsTest, QosOptionReadsOnlyBit10OfPortMap3) {
  struct Case {
    std::uint8_t map3;
    QosOption option;
  };
  constexpr Case kCases[] = {
      {0xAF, QosOption::Qos0}, {0xBF, QosOption::Qos1}, {0x9F, QosOption::Qos1},
      {0x97, QosOption::Qos1}, {0x87, QosOption::Qos0}, {0x10, QosOption::Qos1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "PortMap3 0x" << std::hex << int{c.map3});
    SetReg(0x105, c.map3);
    SetReg(0x001, 0x30);  // the PortCtrlB code never counts
    EXPECT_EQ(GetPortQosOption(image_, 0), c.option);
  }
}

TEST_F(PortSettingsTest, QosFieldsAreReplacedNotOred) {
  // Qos0 has to clear 0x10 and set 0x28, so 0x97 becomes 0xAF. ORing 0x28 in would give 0xBF,
  // which reads back as Qos1.
  SetReg(0x105, 0x97);
  SetPortMap3Qos(image_, 0, QosOption::Qos0);
  EXPECT_EQ(Reg(0x105), 0xAF);
  SetPortMap3Qos(image_, 0, QosOption::Qos1);
  EXPECT_EQ(Reg(0x105), 0xBF);
  SetPortMap3Qos(image_, 0, QosOption::Qos0);
  EXPECT_EQ(Reg(0x105), 0xAF);

  // In PortCtrlB the field is 0x30, with 0x00 for Qos0 and 0x10 for Qos1, so 0xFF drops to 0xCF
  // and then becomes 0xDF.
  SetReg(0x001, 0xFF);
  SetPortCtrlBQos(image_, 0, QosOption::Qos0);
  EXPECT_EQ(Reg(0x001), 0xCF);
  SetPortCtrlBQos(image_, 0, QosOption::Qos1);
  EXPECT_EQ(Reg(0x001), 0xDF);
}

TEST_F(PortSettingsTest, QosOperationsReachTheSlotsRows) {
  // PortMap3 registers lie four addresses apart from 0x105: slot 25 is at 0x105 + 4 * 25 = 0x169.
  // PortCtrlB is at 2 * slot + 1, so slot 1 is at 0x003.
  SetPortMap3Qos(image_, 25, QosOption::Qos1);
  EXPECT_EQ(Reg(0x169), 0xBF);
  SetPortMap3Qos(image_, 26, QosOption::Qos1);
  EXPECT_EQ(Reg(0x16D), 0xBF);
  SetPortCtrlBQos(image_, 1, QosOption::Qos1);
  EXPECT_EQ(Reg(0x003), 0x10);
  ExpectOnlyChanged({0x169, 0x16D, 0x003});
}

}  // namespace
}  // namespace core
