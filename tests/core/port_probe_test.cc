// The port in use: its address text and the probe, against the emulated switch.
#include "core/port_probe.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/port_io.h"
#include "core/serial_link.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"

namespace core {
namespace {

TEST(PortAddressTextTest, NoPortShowsNotAvailable) {
  EXPECT_EQ(PortAddressText(0), "N/A");
  EXPECT_EQ(PortAddressText(0x378), "0x378");
  EXPECT_EQ(PortAddressText(0x3BC), "0x3BC");
}

// Declaration order is construction order: the port is built on the switch and the link on the
// port, so these three members cannot be reordered.
class PortProbeTest : public ::testing::Test {
 protected:
  emu::EmulatedSwitch switch_{std::chrono::nanoseconds(0)};
  emu::EmulatedPort port_{switch_};
  SerialLink link_{port_, std::chrono::nanoseconds(0)};
};

TEST_F(PortProbeTest, ReadsStatusOnlyAndClearsOldFaults) {
  // The emulated platform does not list 0x3BC, so this probe leaves a fault behind. Without it,
  // the zero count expected further down would prove nothing about clearing.
  link_.SetLptBaseAddress(0x3BC);
  (void)ProbePort(link_);
  ASSERT_NE(link_.port().FaultCount(), 0u);
  link_.SetLptBaseAddress(0x378);
  port_.StartTrace();
  EXPECT_EQ(ProbePort(link_), "");
  EXPECT_EQ(link_.port().FaultCount(), 0u);
  // One read at offset 1 is the whole probe, too little to clock a transfer to the switch.
  ASSERT_EQ(port_.trace().size(), 1u);
  EXPECT_EQ(port_.trace()[0].offset, 1);  // status
  EXPECT_FALSE(port_.trace()[0].write);
  EXPECT_TRUE(switch_.transfers().empty());
}

TEST_F(PortProbeTest, NoPortTouchesNothing) {
  link_.SetLptBaseAddress(0);
  port_.StartTrace();
  EXPECT_EQ(ProbePort(link_), "");
  EXPECT_TRUE(port_.trace().empty());
  EXPECT_EQ(port_.line_writes(), 0u);
}

}  // namespace
}  // namespace core
