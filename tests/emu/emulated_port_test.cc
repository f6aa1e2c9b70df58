// The emulated parallel port: its listed bases, its registers, and what an
// access to a port that is not there or that is refused does.
#include "emu/emulated_port.h"

#include <gtest/gtest.h>

#include <string>

#include "core/config_transfer.h"
#include "core/serial_link.h"
#include "emu/emulated_switch.h"
#include "tests/emu/link_fixture.h"

namespace emu {
namespace {

TEST(EmulatedPort, ListsItsBasesAndCarriesTheLinkOnTheCabledOne) {
  struct Case {
    EmulatedPort::Bases bases;
    unsigned cabled;
  };
  const Case cases[] = {
      {EmulatedPort::kDefaultBases, 0},
      {{0x3BC, 0, 0, 0}, 0},
      {{0x378, 0x20F, 0, 0}, 1},
      {{0x3BC, 0x378, 0x278, 0x3010}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bases[c.cabled]);
    EmulatedSwitch device;
    EmulatedPort port(device, c.bases, c.cabled);
    for (unsigned index = 0; index < core::kLptPorts; ++index) EXPECT_EQ(port.LptBase(index), c.bases[index]);
    EXPECT_EQ(port.LptBase(4), 0);
    LinkOn on(port, c.bases[c.cabled]);
    EXPECT_EQ(on.link.LptBaseFromBios(static_cast<std::uint16_t>(c.cabled)), c.bases[c.cabled]);
    EXPECT_TRUE(on.link.SwitchAnswers());
    on.link.WriteSwitchRegister(0x123, 0x77);
    EXPECT_EQ(device.Register(0x123), 0x77);
    EXPECT_EQ(port.FaultCount(), 0u);
    EXPECT_EQ(device.protocol_errors(), 0u);
  }
}

TEST(EmulatedPort, DefaultsToLpt1At0x378) {
  EmulatedSwitch device;
  EmulatedPort port(device);
  EXPECT_EQ(port.LptBase(0), 0x378);
  EXPECT_EQ(port.LptBase(1), 0);
  EXPECT_EQ(port.Name(), "emulated switch");
}

TEST(EmulatedPort, AccessWithoutAListedPortIsAFault) {
  EmulatedSwitch device;
  EmulatedPort port(device, {0x378, 0, 0, 0});
  port.Write(0x278, 0x0F);
  EXPECT_EQ(port.FaultCount(), 1u);
  EXPECT_EQ(port.LastFault(), "no emulated parallel port at 0x278");
  EXPECT_EQ(port.Read(0x37B), 0xFF) << "only the three SPP registers exist";
  EXPECT_EQ(port.FaultCount(), 2u);
  EXPECT_EQ(port.LastFault(), "no emulated parallel port at 0x37B");

  EmulatedPort none(device, {0, 0, 0, 0});
  EXPECT_EQ(none.Read(0x379), 0xFF);
  EXPECT_EQ(none.FaultCount(), 1u);
  LinkOn on(none, 0x378);
  EXPECT_FALSE(on.link.SwitchAnswers());
  EXPECT_GT(none.FaultCount(), 1u);
}

TEST(EmulatedPort, StatusShowsDataInOnlyOnTheCabledPort) {
  EmulatedSwitch device;
  EmulatedPort port(device, {0x378, 0x278, 0, 0}, 0);
  const std::uint8_t idle = EmulatedPort::kStatusIdleBits | EmulatedPort::kStatusDataIn;
  EXPECT_EQ(port.Read(0x379), idle);
  EXPECT_EQ(port.Read(0x279), idle);

  LinkOn on(port, 0x278);
  EXPECT_FALSE(on.link.SwitchAnswers()) << "nothing on LPT2's cable";
  EXPECT_TRUE(device.transfers().empty());
  EXPECT_EQ(port.FaultCount(), 0u);
  on.link.SetLptBaseAddress(0x378);
  EXPECT_TRUE(on.link.SwitchAnswers());
}

TEST(EmulatedPort, DataPinsThatDisagreeAreAProtocolError) {
  EmulatedSwitch device;
  EmulatedPort port(device);
  port.Write(0x37A, 0x05);  // clock low, so data may move
  port.Write(0x378, 0x0F);
  port.Write(0x378, 0x00);
  EXPECT_EQ(device.protocol_errors(), 0u);
  port.Write(0x378, 0x03);
  EXPECT_EQ(device.protocol_errors(), 1u);
  port.Write(0x378, 0xF0);  // pins 6-9 are not on the cable
  EXPECT_EQ(device.protocol_errors(), 1u);
  EXPECT_EQ(port.Read(0x378), 0xF0) << "the data register reads back its latch";
}

// Refused as a real port that another program holds: still listed, every
// access a fault with the reason, nothing on the cable, and the link check
// names the reason.
TEST(EmulatedPort, ARefusedPortGivesItsReasonForEveryAccess) {
  const std::string reason = "held by another copy";
  EmulatedSwitch device;
  EmulatedPort port(device, {0x378, 0x278, 0, 0}, 0);
  port.RefuseAccess(reason);
  EXPECT_EQ(port.LptBase(0), 0x378);
  EXPECT_EQ(port.NoPortReason(0), reason);
  EXPECT_EQ(port.NoPortReason(1), "") << "the port without the switch is not held";
  LinkOn on(port);
  EXPECT_EQ(on.link.ReadSwitchRegister(0xFFF), 0xFF);
  on.link.WriteSwitchRegister(0x700, 0x77);
  EXPECT_EQ(port.LastFault(), reason);
  EXPECT_EQ(port.FaultCount(), 64u + 8 + 72) << "every access of both transfers";
  EXPECT_EQ(device.transfers().size(), 0u);
  EXPECT_EQ(device.Register(0x700), 0x00);
  EXPECT_EQ(port.line_writes(), 0u);

  port.ClearFaults();
  const core::LinkCheck check = core::CheckLink(on.link);
  EXPECT_EQ(check.status, core::LinkStatus::kPortFault);
  EXPECT_NE(check.message.find(reason), std::string::npos) << check.message;
}

}  // namespace
}  // namespace emu
