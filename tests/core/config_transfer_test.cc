// Transfer passes against the emulated switch: the start-up read, the write
// pass with its checksum, the commit writes, and the link checks that keep a
// save from claiming success when nothing listened.
#include "core/config_transfer.h"

#include <gtest/gtest.h>

#include "core/port_io.h"
#include "core/register_image.h"
#include "core/serial_link.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"

namespace core {
namespace {

using emu::Direction;

class ConfigTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallPortIo(&port_);
    FillAddresses();
    LptBaseAddress = 0;
  }
  void TearDown() override {
    InstallPortIo(nullptr);
    LptBaseAddress = 0;
  }

  emu::EmulatedSwitch switch_;
  emu::EmulatedPort port_{switch_};
};

TEST_F(ConfigTransferTest, StartUpReadTakesEveryTransferredRowInRowOrder) {
  switch_.SetRegister(0x002, 0xC7);
  switch_.SetRegister(0x60B, 0x33);
  RegisterImage[253].value = 0x11;  // zeroed by FillAddresses, never read
  LoadConfiguration();
  EXPECT_EQ(LptBaseAddress, 0x378);
  const auto& transfers = switch_.transfers();
  ASSERT_EQ(transfers.size(), 254u);
  int i = 0;
  for (int row = 0; row < kRegisterRows; ++row) {
    if (!IsTransferredRow(row)) continue;
    EXPECT_EQ(transfers[i].direction, Direction::Read);
    EXPECT_EQ(transfers[i].address, RegisterAddressTable[row]) << row;
    EXPECT_EQ(RegisterImage[row].value, switch_.Register(RegisterAddressTable[row])) << row;
    ++i;
  }
  EXPECT_EQ(RegisterImage[RowOfRegister(0x002)].value, 0xC7);
  EXPECT_EQ(RegisterImage[ChecksumRow].value, 0x33);
  EXPECT_EQ(RegisterImage[253].value, 0);
  EXPECT_EQ(RegisterImage[254].value, 0);
  EXPECT_EQ(switch_.protocol_errors(), 0u);
}

TEST_F(ConfigTransferTest, SaveWritesRowsInOrderChecksumLastThenTheCommitPulse) {
  switch_.SetRegister(0x60B, 0x33);  // whatever was read there is replaced
  LoadConfiguration();
  SetBits(RowOfRegister(0x002), 0x01);
  switch_.ClearTransfers();

  ASSERT_TRUE(BeginSave().ok());
  ASSERT_TRUE(FinishSave().ok());

  const auto& t = switch_.transfers();
  ASSERT_EQ(t.size(), 1u + 254 + 2 + 1);
  EXPECT_EQ(t.front().address, kIdentityRegister);
  EXPECT_EQ(t.back().address, kIdentityRegister);
  int i = 1;
  for (int row = 0; row < kRegisterRows; ++row) {
    if (!IsTransferredRow(row)) continue;
    EXPECT_EQ(t[i].direction, Direction::Write);
    EXPECT_EQ(t[i].address, RegisterAddressTable[row]) << row;
    EXPECT_EQ(t[i].value, RegisterImage[row].value) << row;
    ++i;
  }
  EXPECT_EQ(t[254].address, 0x60B);
  EXPECT_EQ(t[254].value, ComputeChecksum());
  EXPECT_NE(t[254].value, 0x33);
  EXPECT_EQ(t[255].address, CommitRegister);
  EXPECT_EQ(t[255].value, 0x01);
  EXPECT_EQ(t[256].address, CommitRegister);
  EXPECT_EQ(t[256].value, 0x00);
  ASSERT_EQ(switch_.commits().size(), 1u);
  EXPECT_TRUE(switch_.commits()[0].checksum_ok);
  EXPECT_EQ(switch_.Register(0x002), 0xC1);
}

TEST_F(ConfigTransferTest, FactoryDefaultsSaveWithChecksum0x90) {
  LptBaseAddress = LptBaseFromBios(0);
  LoadFactoryDefaults();
  switch_.SetRegister(0x325, 0x77);
  ASSERT_TRUE(WriteAllRegisters());
  EXPECT_EQ(RegisterImage[ChecksumRow].value, 0x90);
  EXPECT_EQ(switch_.Register(0x60B), 0x90);
  EXPECT_EQ(switch_.Register(0x325), 0x08);
  WriteSwitchRegister(CommitRegister, 0x01);
  WriteSwitchRegister(CommitRegister, 0x00);
  ASSERT_EQ(switch_.commits().size(), 1u);
  EXPECT_TRUE(switch_.commits()[0].checksum_ok);
}

TEST_F(ConfigTransferTest, LinkChecksNameWhatFailed) {
  struct Case {
    const char* name;
    std::uint16_t base;
    bool absent;
    LinkStatus status;
    const char* in_message;
  };
  const Case cases[] = {
      {"switch answers", 0x378, false, LinkStatus::Ok, ""},
      {"no port known", 0, false, LinkStatus::NoPort, "No parallel port"},
      {"no switch on the cable", 0x378, true, LinkStatus::NoAnswer, "0x378"},
      {"port the platform does not have", 0x3BC, false, LinkStatus::PortFault, "no emulated parallel port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port_.ClearFaults();
    switch_.SetAbsent(c.absent);
    LptBaseAddress = c.base;
    const LinkCheck check = CheckLink();
    EXPECT_EQ(check.status, c.status);
    EXPECT_NE(check.message.find(c.in_message), std::string::npos) << check.message;
    EXPECT_EQ(check.ok(), c.status == LinkStatus::Ok);
  }
}

TEST_F(ConfigTransferTest, FailedCheckWritesNothing) {
  LoadConfiguration();
  switch_.SetAbsent(true);
  port_.StartTrace();
  const LinkCheck check = BeginSave();
  EXPECT_EQ(check.status, LinkStatus::NoAnswer);
  // Only the identity read went out.
  int line_changes = 0;
  for (const emu::EmulatedPort::Access& a : port_.trace()) line_changes += a.write ? 1 : 0;
  EXPECT_EQ(line_changes, kReadLineChanges);
  EXPECT_TRUE(switch_.commits().empty());
}

}  // namespace
}  // namespace core
