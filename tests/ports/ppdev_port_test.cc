// The ppdev backend against a fake kernel, and its real calls on this machine.
#include "ports/ppdev_port.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/ports/fake_kernel.h"

namespace {

using ports::PortState;
using ports::PpdevPort;
using ports_test::FakeKernel;
using ports_test::IoctlCall;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// LPT1 at 0x378 and LPT2 at 0x278, both free.
class PpdevPortTest : public ::testing::Test {
 protected:
  PpdevPortTest() {
    kernel_.AddPort(0, 0x378);
    kernel_.AddPort(1, 0x278);
  }
  FakeKernel kernel_;
};

TEST_F(PpdevPortTest, RegisterValuesGoThroughTheRightIoctlOnTheRightFd) {
  kernel_.status["/dev/parport0"] = 0x7F;
  PpdevPort port(kernel_.Ppdev());
  port.Write(0x378, 0x0F);
  port.Write(0x378, 0x00);
  port.Write(0x37A, 0x04);
  port.Write(0x37A, 0x05);
  EXPECT_EQ(port.Read(0x379), 0x7F);
  EXPECT_EQ(port.Read(0x37A), 0x05);

  ASSERT_THAT(kernel_.opened, ElementsAre("/dev/parport0"));
  EXPECT_EQ(kernel_.open_flags[0], O_RDWR | O_CLOEXEC);
  const int fd = kernel_.FdOf("/dev/parport0");
  EXPECT_THAT(kernel_.ioctls, ElementsAre(IoctlCall{fd, PPCLAIM, -1}, IoctlCall{fd, PPWDATA, 0x0F},
                                          IoctlCall{fd, PPWDATA, 0x00}, IoctlCall{fd, PPWCONTROL, 0x04},
                                          IoctlCall{fd, PPWCONTROL, 0x05}, IoctlCall{fd, PPRSTATUS, 0x7F},
                                          IoctlCall{fd, PPRCONTROL, 0x05}));
  EXPECT_EQ(port.FaultCount(), 0u);
  EXPECT_EQ(port.StateOf(0), PortState::kClaimed);
  EXPECT_EQ(kernel_.bad_calls, 0);
}

TEST_F(PpdevPortTest, EachPortIsOpenedAndClaimedOnceOnItsOwnFd) {
  kernel_.status["/dev/parport1"] = 0x40;
  PpdevPort port(kernel_.Ppdev());
  for (int i = 0; i < 500; ++i) {
    port.Write(0x37A, 0x04);
    port.Write(0x278, 0x0F);
    EXPECT_EQ(port.Read(0x279), 0x40);
  }
  EXPECT_THAT(kernel_.opened, ElementsAre("/dev/parport0", "/dev/parport1"));
  EXPECT_EQ(kernel_.Count(PPCLAIM), 2);
  const int fd0 = kernel_.FdOf("/dev/parport0");
  const int fd1 = kernel_.FdOf("/dev/parport1");
  ASSERT_NE(fd0, fd1);
  EXPECT_EQ(kernel_.ioctls.at(1), (IoctlCall{fd0, PPWCONTROL, 0x04}));
  EXPECT_EQ(kernel_.ioctls.at(3), (IoctlCall{fd1, PPWDATA, 0x0F}));
  EXPECT_EQ(kernel_.ioctls.at(4), (IoctlCall{fd1, PPRSTATUS, 0x40}));

  // Choosing a claimed port again, or opening it, claims nothing new.
  EXPECT_EQ(port.LptBase(0), 0x378);
  EXPECT_TRUE(port.Open(0));
  EXPECT_EQ(kernel_.Count(PPCLAIM), 2);
  EXPECT_EQ(port.FaultCount(), 0u);
  EXPECT_EQ(kernel_.bad_calls, 0);
}

TEST(PpdevPortList, BasesComeFromTheKernelListAndNothingIsReadOutOfRange) {
  FakeKernel kernel;
  kernel.files[FakeKernel::Proc(0, "base-addr")] = "888\t-1\n";
  kernel.files[FakeKernel::Proc(2, "base-addr")] = "12304\t12296\n";  // a PCI card at 0x3010
  kernel.files[FakeKernel::Proc(3, "base-addr")] = "garbage\n";
  PpdevPort port(kernel.Ppdev());
  EXPECT_EQ(port.LptBase(0), 0x378);
  EXPECT_EQ(port.LptBase(1), 0);
  EXPECT_EQ(port.LptBase(2), 0x3010);
  EXPECT_EQ(port.LptBase(3), 0);

  const std::size_t reads = kernel.reads.size();
  EXPECT_EQ(port.LptBase(4), 0);
  EXPECT_EQ(port.LptBase(0xFFFF), 0);
  EXPECT_EQ(kernel.reads.size(), reads);
  EXPECT_TRUE(kernel.opened.empty());

  // A port loaded after start shows up when it is chosen again.
  kernel.files[FakeKernel::Proc(1, "base-addr")] = "632\t-1\n";
  EXPECT_EQ(port.LptBase(1), 0x278);
}

enum class Access { kWriteData, kWriteControl, kReadStatus, kWriteStatus, kStrayWrite };

struct ErrorCase {
  const char* name;
  std::function<void(FakeKernel&)> breaks;  // what goes wrong with parport0
  Access access;
  bool port_fails;  // the port is marked failed (not only the one access)
  const char* message;
};

void Noop(FakeKernel&) {}

const ErrorCase kErrorCases[] = {
    {"no device node", [](FakeKernel& k) { k.nodes.erase("/dev/parport0"); }, Access::kWriteData, true,
     "/dev/parport0 does not exist although the kernel lists the port: load the ppdev module (modprobe ppdev)"},
    {"permission denied", [](FakeKernel& k) { k.open_error["/dev/parport0"] = EACCES; }, Access::kWriteData, true,
     "cannot open /dev/parport0: permission denied; add your user to the group that owns it "
     "(usually lp: sudo usermod -aG lp $USER) and log in again"},
    {"no port behind the node", [](FakeKernel& k) { k.open_error["/dev/parport0"] = ENXIO; }, Access::kReadStatus,
     true,
     "cannot open /dev/parport0: no parallel port behind it; load the parport_pc module (modprobe parport_pc) "
     "or enable the parallel port in the BIOS setup"},
    {"other open error", [](FakeKernel& k) { k.open_error["/dev/parport0"] = EIO; }, Access::kWriteControl, true,
     "cannot open /dev/parport0 (Input/output error): check the device node (ls -l /dev/parport0) "
     "and the kernel log (dmesg)"},
    {"held by the lp driver", [](FakeKernel& k) { k.files[FakeKernel::Proc(0, "devices/active")] = "lp\n"; },
     Access::kWriteData, true,
     "/dev/parport0 is in use by the lp driver: unload it with rmmod lp and choose the port again"},
    {"held by another program", [](FakeKernel& k) { k.files[FakeKernel::Proc(0, "devices/active")] = "ppdev0\n"; },
     Access::kReadStatus, true,
     "/dev/parport0 is in use by another program (ppdev0): close the program that has the port open "
     "(fuser -v /dev/parport0) and choose the port again"},
    {"holder unknown", [](FakeKernel& k) { k.files.erase(FakeKernel::Proc(0, "devices/active")); },
     Access::kWriteData, true,
     "cannot read /proc/sys/dev/parport/parport0/devices/active to see whether another driver holds "
     "/dev/parport0, so the port was not claimed (a claim of a busy port would hang this program): "
     "check that /proc is mounted and choose the port again"},
    {"PPCLAIM fails", [](FakeKernel& k) { k.ioctl_error[{"/dev/parport0", PPCLAIM}] = EBUSY; },
     Access::kWriteData, true,
     "PPCLAIM on /dev/parport0 failed (Device or resource busy): close other programs that use the port "
     "and choose it again"},
    {"PPWDATA fails", [](FakeKernel& k) { k.ioctl_error[{"/dev/parport0", PPWDATA}] = ENODEV; },
     Access::kWriteData, true,
     "PPWDATA on /dev/parport0 failed (No such device): the port was released; check the kernel log (dmesg) "
     "and choose the port again"},
    {"PPWCONTROL fails", [](FakeKernel& k) { k.ioctl_error[{"/dev/parport0", PPWCONTROL}] = EIO; },
     Access::kWriteControl, true,
     "PPWCONTROL on /dev/parport0 failed (Input/output error): the port was released; check the kernel log "
     "(dmesg) and choose the port again"},
    {"PPRSTATUS fails", [](FakeKernel& k) { k.ioctl_error[{"/dev/parport0", PPRSTATUS}] = EIO; },
     Access::kReadStatus, true,
     "PPRSTATUS on /dev/parport0 failed (Input/output error): the port was released; check the kernel log "
     "(dmesg) and choose the port again"},
    {"write to the status register", Noop, Access::kWriteStatus, false,
     "the status register 0x379 of /dev/parport0 is read-only: nothing was written"},
    {"address of no listed port", Noop, Access::kStrayWrite, false,
     "I/O address 0x3BC belongs to no parallel port the kernel lists (/proc/sys/dev/parport): "
     "choose the port again on the LPT Setup page"},
};

// One access of the kind the case names; true when a read gave 0xFF.
bool MakeAccess(PpdevPort& port, Access access) {
  switch (access) {
    case Access::kWriteData: port.Write(0x378, 0x0F); return true;
    case Access::kWriteControl: port.Write(0x37A, 0x05); return true;
    case Access::kReadStatus: return port.Read(0x379) == 0xFF;
    case Access::kWriteStatus: port.Write(0x379, 0x00); return true;
    case Access::kStrayWrite: port.Write(0x3BC, 0x0F); return true;
  }
  return false;
}

TEST(PpdevPortErrors, EachFaultIsWordedAndLeavesTheBackendUsable) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel;
    kernel.AddPort(0, 0x378);
    kernel.AddPort(1, 0x278);
    c.breaks(kernel);
    PpdevPort port(kernel.Ppdev());

    EXPECT_TRUE(MakeAccess(port, c.access));
    EXPECT_TRUE(MakeAccess(port, c.access));
    EXPECT_EQ(port.LastFault(), c.message);
    EXPECT_EQ(port.FaultCount(), 2u);
    EXPECT_FALSE(kernel.IsOpen("/dev/parport0"));
    EXPECT_EQ(port.StateOf(0), c.port_fails ? PortState::kFailed : PortState::kClosed);
    EXPECT_EQ(port.FaultFor(0), c.port_fails ? c.message : "");
    EXPECT_LE(kernel.Count(PPCLAIM), 1);

    // The healthy LPT2 still works, and adds no fault.
    port.Write(0x278, 0x0F);
    const int fd1 = kernel.FdOf("/dev/parport1");
    ASSERT_NE(fd1, -1);
    EXPECT_EQ(kernel.ioctls.back(), (IoctlCall{fd1, PPWDATA, 0x0F}));
    EXPECT_EQ(port.FaultCount(), 2u);
    EXPECT_EQ(kernel.bad_calls, 0);
  }
}

TEST_F(PpdevPortTest, FailedOpenIsNotRetriedOnEveryAccessOnlyWhenChosenAgain) {
  kernel_.open_error["/dev/parport0"] = EACCES;
  PpdevPort port(kernel_.Ppdev());
  for (int i = 0; i < 16000; ++i) ASSERT_EQ(port.Read(0x379), 0xFF);
  EXPECT_EQ(kernel_.opened.size(), 1u);
  EXPECT_EQ(port.FaultCount(), 16000u);
  EXPECT_THAT(port.LastFault(), StartsWith("cannot open /dev/parport0: permission denied"));

  // The user picks the port again: one new try on the next access.
  EXPECT_EQ(port.LptBase(0), 0x378);
  EXPECT_EQ(port.StateOf(0), PortState::kClosed);
  port.Write(0x378, 0x0F);
  port.Write(0x378, 0x0F);
  EXPECT_EQ(kernel_.opened.size(), 2u);

  // Fixed (user added to the lp group): an explicit open succeeds at once.
  kernel_.open_error.clear();
  EXPECT_TRUE(port.Open(0));
  EXPECT_EQ(kernel_.opened.size(), 3u);
  EXPECT_EQ(port.StateOf(0), PortState::kClaimed);
  EXPECT_EQ(port.FaultFor(0), "");
  port.Write(0x378, 0x0F);
  EXPECT_EQ(kernel_.ioctls.back(), (IoctlCall{kernel_.FdOf("/dev/parport0"), PPWDATA, 0x0F}));
  EXPECT_EQ(kernel_.bad_calls, 0);
}

TEST_F(PpdevPortTest, OpenReportsTheFaultOfTheChosenPortAtOnce) {
  PpdevPort port(kernel_.Ppdev());
  EXPECT_EQ(port.DeviceFor(0), "/dev/parport0");
  EXPECT_EQ(port.DeviceFor(3), "/dev/parport3");
  EXPECT_EQ(port.DeviceFor(4), "");

  EXPECT_TRUE(port.Open(1));
  EXPECT_EQ(port.StateOf(1), PortState::kClaimed);

  // LPT3: neither listed nor a device node.
  EXPECT_FALSE(port.Open(2));
  EXPECT_EQ(port.LastFault(),
            "/dev/parport2 does not exist: load the parallel port drivers (modprobe parport_pc ppdev) "
            "or enable the parallel port in the BIOS setup");
  EXPECT_EQ(port.StateOf(2), PortState::kFailed);

  // LPT4: a node, but the kernel lists no I/O base for it.
  kernel_.nodes.insert("/dev/parport3");
  EXPECT_FALSE(port.Open(3));
  EXPECT_EQ(port.LastFault(),
            "/dev/parport3 has no I/O base address in /proc/sys/dev/parport/parport3/base-addr: "
            "this program needs a PC-style parallel port (parport_pc)");
  EXPECT_FALSE(kernel_.IsOpen("/dev/parport3"));

  EXPECT_FALSE(port.Open(4));
  EXPECT_EQ(port.LastFault(), "LPT5 does not exist: choose one of LPT1 to LPT4");
  EXPECT_EQ(port.FaultCount(), 3u);
  EXPECT_EQ(kernel_.Count(PPCLAIM), 1);
}

TEST_F(PpdevPortTest, DestructorReleasesAndClosesEveryClaimedPort) {
  kernel_.nodes.erase("/dev/parport0");
  kernel_.AddPort(2, 0x3BC);
  auto port = std::make_unique<PpdevPort>(kernel_.Ppdev());
  port->Write(0x378, 0x0F);  // fails: nothing to release later
  port->Write(0x278, 0x0F);
  port->Write(0x3BC, 0x0F);
  ASSERT_EQ(kernel_.ClaimedCount(), 2u);
  const int fd1 = kernel_.FdOf("/dev/parport1");
  const int fd2 = kernel_.FdOf("/dev/parport2");
  const std::size_t before = kernel_.ioctls.size();

  port.reset();
  EXPECT_THAT(std::vector<IoctlCall>(kernel_.ioctls.begin() + static_cast<long>(before), kernel_.ioctls.end()),
              ElementsAre(IoctlCall{fd1, PPRELEASE, -1}, IoctlCall{fd2, PPRELEASE, -1}));
  EXPECT_THAT(kernel_.closed, ElementsAre(fd1, fd2));
  EXPECT_EQ(kernel_.OpenCount(), 0u);
  EXPECT_EQ(kernel_.ClaimedCount(), 0u);
  EXPECT_EQ(kernel_.bad_calls, 0);
}

TEST_F(PpdevPortTest, AFailedClaimClosesTheDeviceAtOnce) {
  kernel_.ioctl_error[{"/dev/parport0", PPCLAIM}] = EINTR;
  auto port = std::make_unique<PpdevPort>(kernel_.Ppdev());
  port->Write(0x378, 0x0F);
  const int fd0 = kernel_.FdOf("/dev/parport0");
  EXPECT_THAT(kernel_.closed, ElementsAre(fd0));
  EXPECT_EQ(kernel_.Count(PPRELEASE), 0);  // never claimed, so never released
  port.reset();
  EXPECT_THAT(kernel_.closed, ElementsAre(fd0));
  EXPECT_EQ(kernel_.bad_calls, 0);
}

// The system's own calls, where this machine allows: no parallel port here.
TEST(PpdevPortReal, MissingDeviceNodeGivesTheDoesNotExistMessage) {
  if (::access("/dev/parport0", F_OK) == 0 || errno != ENOENT) GTEST_SKIP() << "this machine has /dev/parport0";
  PpdevPort port;
  EXPECT_FALSE(port.Open(0));
  EXPECT_THAT(port.LastFault(), StartsWith("/dev/parport0 does not exist"));
  EXPECT_EQ(port.StateOf(0), PortState::kFailed);
  EXPECT_EQ(port.Name(), "ppdev");
}

TEST(PpdevPortReal, AMachineWithoutPortsListsNoneAndRefusesEveryAddress) {
  if (::access("/proc/sys/dev/parport", F_OK) == 0) GTEST_SKIP() << "this machine lists parallel ports";
  PpdevPort port;
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(port.LptBase(i), 0) << i;
  port.Write(0x378, 0x0F);
  EXPECT_EQ(port.Read(0x379), 0xFF);
  EXPECT_EQ(port.FaultCount(), 2u);
  EXPECT_THAT(port.LastFault(), StartsWith("I/O address 0x379 belongs to no parallel port"));
}

}  // namespace
