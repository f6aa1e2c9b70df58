// The direct I/O backend against a fake kernel, and its real calls on this machine.
#include "ports/direct_port.h"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/ports/fake_kernel.h"

namespace {

using ports::DirectPort;
using ports::PortState;
using ports_test::FakeKernel;
using ports_test::IopermCall;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

constexpr char kNeedsRoot[] =
    "direct port I/O needs root (CAP_SYS_RAWIO) and no kernel lockdown; "
    "run without --direct-io to use /dev/parportN";

class DirectPortTest : public ::testing::Test {
 protected:
  DirectPortTest() {
    kernel_.AddPort(0, 0x378);
    kernel_.AddPort(1, 0x278);
  }
  FakeKernel kernel_;
};

TEST_F(DirectPortTest, AsksForExactlyTheThreeRegistersOnceAndMovesRawBytes) {
  kernel_.in_values[0x379] = 0x5A;
  DirectPort port(kernel_.Direct());
  port.Write(0x378, 0x0F);
  port.Write(0x37A, 0x04);
  port.Write(0x37A, 0x05);
  EXPECT_EQ(port.Read(0x379), 0x5A);
  for (int i = 0; i < 100; ++i) port.Write(0x378, 0x00);

  EXPECT_THAT(kernel_.ioperms, ElementsAre(IopermCall{0x378, 3, 1}));
  ASSERT_GE(kernel_.outs.size(), 3u);
  EXPECT_THAT(std::vector(kernel_.outs.begin(), kernel_.outs.begin() + 3),
              ElementsAre(Pair(0x378, 0x0F), Pair(0x37A, 0x04), Pair(0x37A, 0x05)));
  EXPECT_THAT(kernel_.ins, ElementsAre(0x379));
  EXPECT_EQ(port.StateOf(0), PortState::kClaimed);
  EXPECT_EQ(port.DeviceFor(0), "I/O ports 0x378-0x37A");
  EXPECT_EQ(port.Name(), "direct I/O");

  port.Write(0x278, 0x0F);
  EXPECT_THAT(kernel_.ioperms, ElementsAre(IopermCall{0x378, 3, 1}, IopermCall{0x278, 3, 1}));
  EXPECT_EQ(port.FaultCount(), 0u);
  EXPECT_EQ(kernel_.bad_calls, 0);
}

struct ErrorCase {
  const char* name;
  std::function<void(FakeKernel&)> breaks;
  std::uint16_t address;  // accessed twice, written then read
  bool other_port_works;
  const char* message;
};

const ErrorCase kErrorCases[] = {
    {"not root", [](FakeKernel& k) { k.euid = 1000; }, 0x378, false, kNeedsRoot},
    {"root without CAP_SYS_RAWIO or in lockdown", [](FakeKernel& k) { k.ioperm_error[0x378] = EPERM; }, 0x37A,
     true,
     "ioperm for I/O ports 0x378-0x37A refused: direct port I/O needs root (CAP_SYS_RAWIO) and no kernel "
     "lockdown; run without --direct-io to use /dev/parportN"},
    {"ioperm fails otherwise", [](FakeKernel& k) { k.ioperm_error[0x378] = EINVAL; }, 0x379, true,
     "ioperm for I/O ports 0x378-0x37A failed (Invalid argument): run without --direct-io to use /dev/parportN"},
    {"address of no listed port", [](FakeKernel&) {}, 0x3BC, true,
     "I/O address 0x3BC belongs to no parallel port the kernel lists (/proc/sys/dev/parport): "
     "choose the port again on the LPT Setup page"},
};

TEST(DirectPortErrors, EachFaultIsWordedTouchesNoRegisterAndIsNotRetried) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel;
    kernel.AddPort(0, 0x378);
    kernel.AddPort(1, 0x278);
    c.breaks(kernel);
    DirectPort port(kernel.Direct());

    port.Write(c.address, 0x0F);
    EXPECT_EQ(port.Read(c.address), 0xFF);
    EXPECT_EQ(port.LastFault(), c.message);
    EXPECT_EQ(port.FaultCount(), 2u);
    EXPECT_TRUE(kernel.outs.empty());
    EXPECT_TRUE(kernel.ins.empty());
    EXPECT_LE(kernel.ioperms.size(), 1u);
    if (kernel.euid != 0) {
      EXPECT_TRUE(kernel.ioperms.empty());
    }

    port.Write(0x278, 0x0F);
    if (c.other_port_works) {
      EXPECT_THAT(kernel.outs, ElementsAre(Pair(0x278, 0x0F)));
      EXPECT_EQ(port.FaultCount(), 2u);
    } else {
      EXPECT_TRUE(kernel.outs.empty());
      EXPECT_EQ(port.FaultCount(), 3u);
    }
    EXPECT_EQ(kernel.bad_calls, 0);
  }
}

TEST_F(DirectPortTest, OpenChecksTheChosenPortAndTheDestructorDropsThePermission) {
  auto port = std::make_unique<DirectPort>(kernel_.Direct());
  EXPECT_TRUE(port->Open(0));
  EXPECT_TRUE(port->Open(0));
  EXPECT_THAT(kernel_.ioperms, ElementsAre(IopermCall{0x378, 3, 1}));

  EXPECT_FALSE(port->Open(2));
  EXPECT_EQ(port->LastFault(),
            "LPT3 is not listed by the kernel (/proc/sys/dev/parport/parport2/base-addr): load the parport_pc "
            "module (modprobe parport_pc) or enable the parallel port in the BIOS setup");
  EXPECT_EQ(port->DeviceFor(2), "");
  EXPECT_FALSE(port->Open(4));
  EXPECT_EQ(port->LastFault(), "LPT5 does not exist: choose one of LPT1 to LPT4");
  EXPECT_EQ(port->LptBase(4), 0);
  EXPECT_EQ(port->LptBase(0xFFFF), 0);

  port.reset();
  EXPECT_THAT(kernel_.ioperms, ElementsAre(IopermCall{0x378, 3, 1}, IopermCall{0x378, 3, 0}));
  EXPECT_EQ(kernel_.bad_calls, 0);
}

TEST_F(DirectPortTest, ARefusedPortGetsANewTryOnlyWhenChosenAgain) {
  kernel_.ioperm_error[0x378] = EPERM;
  DirectPort port(kernel_.Direct());
  for (int i = 0; i < 1000; ++i) port.Write(0x378, 0x0F);
  EXPECT_EQ(kernel_.ioperms.size(), 1u);
  EXPECT_EQ(port.FaultCount(), 1000u);

  kernel_.ioperm_error.clear();
  EXPECT_EQ(port.LptBase(0), 0x378);
  port.Write(0x378, 0x0F);
  EXPECT_EQ(kernel_.ioperms.size(), 2u);
  EXPECT_THAT(kernel_.outs, ElementsAre(Pair(0x378, 0x0F)));
  EXPECT_EQ(port.StateOf(0), PortState::kClaimed);
  EXPECT_EQ(kernel_.bad_calls, 0);
}

// The system's own calls: without a listed port no register is ever touched.
TEST(DirectPortReal, AMachineWithoutPortsRefusesEveryAddress) {
  if (::access("/proc/sys/dev/parport", F_OK) == 0) GTEST_SKIP() << "this machine lists parallel ports";
  DirectPort port;
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(port.LptBase(i), 0) << i;
  port.Write(0x378, 0x0F);
  EXPECT_EQ(port.Read(0x379), 0xFF);
  EXPECT_EQ(port.FaultCount(), 2u);
  EXPECT_THAT(port.LastFault(), StartsWith("I/O address 0x379 belongs to no parallel port"));
  EXPECT_FALSE(port.Open(0));
  EXPECT_THAT(port.LastFault(), StartsWith("LPT1 is not listed by the kernel"));
}

}  // namespace
