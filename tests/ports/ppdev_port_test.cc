// The ppdev backend against a fake kernel, and its real calls on this machine.
#include "ports/ppdev_port.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/ports/fake_kernel.h"

namespace {

using ports::PortState;
using ports::PpdevCalls;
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

// The offset from the base picks the ioctl: 0x378 - 0x378 = 0 gives PPWDATA, 0x379 gives offset 1
// and PPRSTATUS, 0x37A gives offset 2 and PPWCONTROL or PPRCONTROL. No explicit Open is needed:
// the first Write opens and claims the port.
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
  // O_CLOEXEC keeps the descriptor out of any program this process starts with exec; an inherited
  // copy would keep the device open after the backend closes it.
  EXPECT_EQ(kernel_.open_flags[0], O_RDWR | O_CLOEXEC);
  const int fd = kernel_.FdOf("/dev/parport0");
  // The whole sequence is compared, so an extra or reordered call fails too. PPCLAIM must come
  // before any register access, and is recorded with -1 because it carries no byte.
  EXPECT_THAT(kernel_.ioctls, ElementsAre(IoctlCall{fd, PPCLAIM, -1}, IoctlCall{fd, PPWDATA, 0x0F},
                                          IoctlCall{fd, PPWDATA, 0x00}, IoctlCall{fd, PPWCONTROL, 0x04},
                                          IoctlCall{fd, PPWCONTROL, 0x05}, IoctlCall{fd, PPRSTATUS, 0x7F},
                                          IoctlCall{fd, PPRCONTROL, 0x05}));
  EXPECT_EQ(port.FaultCount(), 0u);
  EXPECT_EQ(port.StateOf(0), PortState::kClaimed);
  EXPECT_EQ(kernel_.bad_calls, 0);
}

// Accesses alternate between the two ports, so a backend that kept just one port open at a time
// would claim again on each change. 500 rounds must still give two opens and two claims.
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
  // Calls 0 and 2 are the two claims, each made just before the first access to its port; 1, 3 and
  // 4 are the accesses of the first round.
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

  // Indexes from 4 up must give 0 without touching the reader; the count is taken here so that the
  // reads for the valid indexes above do not blur that.
  const std::size_t reads = kernel.reads.size();
  EXPECT_EQ(port.LptBase(4), 0);
  EXPECT_EQ(port.LptBase(0xFFFF), 0);
  EXPECT_EQ(kernel.reads.size(), reads);
  EXPECT_TRUE(kernel.opened.empty());

  // A port loaded after start shows up when it is chosen again.
  kernel.files[FakeKernel::Proc(1, "base-addr")] = "632\t-1\n";
  // This index gave 0 above, so the earlier answer must not be remembered: LptBase reads the file
  // anew.
  EXPECT_EQ(port.LptBase(1), 0x278);
}

enum class Access { kWriteData, kWriteControl, kReadStatus, kWriteStatus, kStrayWrite };

struct ErrorCase {
  const char* name;
  std::function<void(FakeKernel&)> breaks;  // what goes wrong with parport0
  Access access;
  // When false, only LastFault and the count show the fault; the port stays kClosed and its
  // FaultFor is empty.
  bool port_fails;  // the port is marked failed (not only the one access)
  const char* message;
};

// Used where the kernel needs no change: invoking an empty std::function would throw
// std::bad_function_call.
void Noop(FakeKernel&) {}

// The rows cover opening the node, the holder named in devices/active, the claim, and single
// register calls. The holder's name picks the wording: lp is the printer driver, ppdev0 another
// program, plip0 some other kernel driver. With held_elsewhere the list shows no holder and the
// claim itself waits until the bound. The last two rows change nothing in the kernel; 0x3BC lies
// outside both 0x378 to 0x37A and 0x278 to 0x27A.
const ErrorCase kErrorCases[] = {
    {"no device node", [](FakeKernel& k) { k.nodes.erase("/dev/parport0"); }, Access::kWriteData, true,
     "/dev/parport0 is missing although the kernel lists LPT1: the ppdev module that provides it is not loaded. "
     "Load it with sudo modprobe ppdev and choose the port again."},
    {"permission denied", [](FakeKernel& k) { k.open_error["/dev/parport0"] = EACCES; }, Access::kWriteData, true,
     "Cannot open /dev/parport0: permission denied (only root and the device's group, usually lp, may open it). "
     "Add yourself to the group with sudo usermod -aG lp $USER, then log out and in again."},
    {"not permitted", [](FakeKernel& k) { k.open_error["/dev/parport0"] = EPERM; }, Access::kReadStatus, true,
     "Cannot open /dev/parport0: permission denied (only root and the device's group, usually lp, may open it). "
     "Add yourself to the group with sudo usermod -aG lp $USER, then log out and in again."},
    {"no port behind the node", [](FakeKernel& k) { k.open_error["/dev/parport0"] = ENXIO; }, Access::kReadStatus,
     true,
     "cannot open /dev/parport0: no parallel port behind it; load the parport_pc module (modprobe parport_pc) "
     "or enable the parallel port in the BIOS setup"},
    {"other open error", [](FakeKernel& k) { k.open_error["/dev/parport0"] = EIO; }, Access::kWriteControl, true,
     "cannot open /dev/parport0 (Input/output error): check the device node (ls -l /dev/parport0) "
     "and the kernel log (dmesg)"},
    {"held by the lp driver", [](FakeKernel& k) { k.files[FakeKernel::Proc(0, "devices/active")] = "lp\n"; },
     Access::kWriteData, true,
     "/dev/parport0 is in use by the lp printer driver. Unload it with sudo rmmod lp and choose the port again."},
    {"held by another program", [](FakeKernel& k) { k.files[FakeKernel::Proc(0, "devices/active")] = "ppdev0\n"; },
     Access::kReadStatus, true,
     "/dev/parport0 is in use by another program, perhaps a second copy of this one (the kernel names the holder "
     "ppdev0). Close that program (fuser -v /dev/parport0 names it) and choose the port again."},
    {"held by another driver", [](FakeKernel& k) { k.files[FakeKernel::Proc(0, "devices/active")] = "plip0\n"; },
     Access::kWriteData, true,
     "/dev/parport0 is in use by the kernel driver plip0. Unload that driver's module (lsmod lists the modules) "
     "and choose the port again."},
    {"claim not handed over", [](FakeKernel& k) { k.held_elsewhere.insert("/dev/parport0"); }, Access::kWriteData,
     true,
     "/dev/parport0 is in use by another program: the kernel did not hand the port over within 50 ms. Close that "
     "program (fuser -v /dev/parport0 names it), or choose another port."},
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
     "choose the port again"},
};

// One access of the kind the case names; true when a read gave 0xFF.
bool MakeAccess(PpdevPort& port, Access access) {
  // A write gives no result to test, so its arms return true and the caller's check bites only for
  // reads; the effect of a write shows in the recorded fault.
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
    // The second access meets the state the first one left. A failed port answers from its
    // recorded fault: it must count one more fault, giving 2, with the same message and without
    // another claim.
    EXPECT_TRUE(MakeAccess(port, c.access));
    EXPECT_EQ(port.LastFault(), c.message);
    EXPECT_EQ(port.FaultCount(), 2u);
    // Holds for a port that never opened and also for one that fails after its claim, as in the
    // PPWDATA row: there the error itself must close the device.
    EXPECT_FALSE(kernel.IsOpen("/dev/parport0"));
    EXPECT_EQ(port.StateOf(0), c.port_fails ? PortState::kFailed : PortState::kClosed);
    EXPECT_EQ(port.FaultFor(0), c.port_fails ? c.message : "");
    // 0 where the port fails before the claim, 1 where it fails at the claim or later; 2 would
    // mean that the second access tried again.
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

// Trying again on each access would repeat a failing system call, and for a held port a wait too.
// The failure is therefore kept until LptBase or Open asks for a new try.
TEST_F(PpdevPortTest, FailedOpenIsNotRetriedOnEveryAccessOnlyWhenChosenAgain) {
  kernel_.open_error["/dev/parport0"] = EACCES;
  PpdevPort port(kernel_.Ppdev());
  for (int i = 0; i < 16000; ++i) ASSERT_EQ(port.Read(0x379), 0xFF);
  EXPECT_EQ(kernel_.opened.size(), 1u);
  // Faults count accesses, not attempts to open: 16000 reads, one open.
  EXPECT_EQ(port.FaultCount(), 16000u);
  EXPECT_THAT(port.LastFault(), StartsWith("Cannot open /dev/parport0: permission denied"));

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

// The three refusals differ in what the list holds: no entry for index 2, an entry with base 0 for
// index 3, and an index above 3, which has no device path at all. None of them may open a node.
TEST_F(PpdevPortTest, OpenReportsTheFaultOfTheChosenPortAtOnce) {
  PpdevPort port(kernel_.Ppdev());
  EXPECT_EQ(port.DeviceFor(0), "/dev/parport0");
  EXPECT_EQ(port.DeviceFor(3), "/dev/parport3");
  EXPECT_EQ(port.DeviceFor(4), "");

  EXPECT_TRUE(port.Open(1));
  EXPECT_EQ(port.StateOf(1), PortState::kClaimed);

  // LPT3: not listed; its node, even where one exists, is not opened.
  kernel_.nodes.insert("/dev/parport2");
  EXPECT_FALSE(port.Open(2));
  EXPECT_EQ(port.LastFault(),
            "LPT3 (/dev/parport2) is not listed by the kernel, which lists only LPT1 (0x378) and LPT2 (0x278). "
            "Choose one of those ports.");
  EXPECT_EQ(port.StateOf(2), PortState::kFailed);
  EXPECT_EQ(port.FaultFor(2), port.LastFault());

  // LPT4: listed and a node, but with no I/O base (not a PC-style port).
  kernel_.AddPort(3, 0);
  EXPECT_FALSE(port.Open(3));
  EXPECT_EQ(port.LastFault(),
            "/dev/parport3 has no I/O base address in /proc/sys/dev/parport/parport3/base-addr: "
            "this program needs a PC-style parallel port (parport_pc)");

  // The message now lists LPT4 as well, without an address because its base is 0. LPT5 is named
  // without a device path, as DeviceFor gives an empty string for index 4.
  EXPECT_FALSE(port.Open(4));
  EXPECT_EQ(port.LastFault(),
            "LPT5 is not listed by the kernel, which lists only LPT1 (0x378), LPT2 (0x278) and LPT4. "
            "Choose one of those ports.");
  EXPECT_EQ(port.FaultCount(), 3u);
  EXPECT_EQ(kernel_.Count(PPCLAIM), 1);
  EXPECT_THAT(kernel_.opened, ElementsAre("/dev/parport1"));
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
  // Ports are released in index order, and the failed LPT1 must not appear: releasing it would be
  // a call for a port that was never claimed.
  EXPECT_THAT(std::vector<IoctlCall>(kernel_.ioctls.begin() + static_cast<long>(before), kernel_.ioctls.end()),
              ElementsAre(IoctlCall{fd1, PPRELEASE, -1}, IoctlCall{fd2, PPRELEASE, -1}));
  EXPECT_THAT(kernel_.closed, ElementsAre(fd1, fd2));
  EXPECT_EQ(kernel_.OpenCount(), 0u);
  EXPECT_EQ(kernel_.ClaimedCount(), 0u);
  EXPECT_EQ(kernel_.bad_calls, 0);
}

// When the claim fails the device is already open, so the error path must close it itself instead
// of leaving it to the destructor.
TEST_F(PpdevPortTest, AFailedClaimClosesTheDeviceAtOnce) {
  kernel_.ioctl_error[{"/dev/parport0", PPCLAIM}] = EIO;
  auto port = std::make_unique<PpdevPort>(kernel_.Ppdev());
  port->Write(0x378, 0x0F);
  const int fd0 = kernel_.FdOf("/dev/parport0");
  EXPECT_THAT(kernel_.closed, ElementsAre(fd0));
  EXPECT_EQ(kernel_.Count(PPRELEASE), 0);  // never claimed, so never released
  port.reset();
  // Still one entry after the destructor: closing the same number twice could hit a descriptor
  // that has been given out again in between.
  EXPECT_THAT(kernel_.closed, ElementsAre(fd0));
  EXPECT_EQ(kernel_.bad_calls, 0);
}

// An empty reason means the port is claimed or may still be tried; any other text says why it is
// not usable.
struct ReasonCase {
  const char* name;
  std::function<void(FakeKernel&)> kernel;  // how the kernel differs from two free ports
  bool changed_after_start;                 // the kernel changed after the backend started
  std::function<void(PpdevPort&)> before;   // what the program did first
  unsigned index;
  const char* reason;
};

// A port is named by index + 1, and for index 0xFFFF the sum 65535 + 1 = 65536 must not wrap to 0
// in 16 bits. The ending depends on how many ports are listed: one gives "Choose that port", two
// give "Choose one of those ports".
const ReasonCase kReasonCases[] = {
    {"no parallel port at all", [](FakeKernel& k) { k.files.clear(); }, false, [](PpdevPort&) {}, 0,
     "The kernel lists no parallel port, so LPT1 (/dev/parport0) cannot be used. Load the drivers with sudo "
     "modprobe -a parport_pc ppdev (and enable the port in the BIOS setup if it is off), or start with --emulate "
     "to try the program without hardware."},
    {"no parallel port, index above 3", [](FakeKernel& k) { k.files.clear(); }, false, [](PpdevPort&) {}, 0xFFFF,
     "The kernel lists no parallel port, so LPT65536 cannot be used. Load the drivers with sudo modprobe -a "
     "parport_pc ppdev (and enable the port in the BIOS setup if it is off), or start with --emulate to try the "
     "program without hardware."},
    {"another port than the listed one", [](FakeKernel& k) { k.files.erase(FakeKernel::Proc(1, "base-addr")); },
     false, [](PpdevPort&) {}, 2,
     "LPT3 (/dev/parport2) is not listed by the kernel, which lists only LPT1 (0x378). Choose that port."},
    {"two listed, index 4", Noop, false, [](PpdevPort&) {}, 4,
     "LPT5 is not listed by the kernel, which lists only LPT1 (0x378) and LPT2 (0x278). Choose one of those "
     "ports."},
    {"listed without an I/O base", [](FakeKernel& k) { k.AddPort(2, 0); }, false, [](PpdevPort&) {}, 2,
     "/dev/parport2 has no I/O base address in /proc/sys/dev/parport/parport2/base-addr: "
     "this program needs a PC-style parallel port (parport_pc)"},
    {"listed, not tried yet", Noop, false, [](PpdevPort&) {}, 0, ""},
    {"claimed", Noop, false, [](PpdevPort& p) { p.Write(0x378, 0x0F); }, 0, ""},
    {"failed: the fault of its open",
     [](FakeKernel& k) { k.open_error["/dev/parport0"] = EACCES; }, false, [](PpdevPort& p) { p.Write(0x378, 0x0F); }, 0,
     "Cannot open /dev/parport0: permission denied (only root and the device's group, usually lp, may open it). "
     "Add yourself to the group with sudo usermod -aG lp $USER, then log out and in again."},
    {"failed, then chosen again", [](FakeKernel& k) { k.open_error["/dev/parport0"] = EACCES; },
     false, [](PpdevPort& p) {
       p.Write(0x378, 0x0F);
       // Choosing it again returns the port to untried, and the reason becomes empty although the
       // kernel would still refuse the open.
       p.LptBase(0);
     },
     0, ""},
    {"gone from the list since the start", [](FakeKernel& k) { k.files.erase(FakeKernel::Proc(0, "base-addr")); },
     true, [](PpdevPort& p) { p.LptBase(0); }, 0,
     "LPT1 (/dev/parport0) is not listed by the kernel, which lists only LPT2 (0x278). Choose that port."},
};

TEST(PpdevPortReasons, EachPortWithoutUseHasItsReason) {
  for (const ReasonCase& c : kReasonCases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel;
    kernel.AddPort(0, 0x378);
    kernel.AddPort(1, 0x278);
    if (!c.changed_after_start) c.kernel(kernel);
    PpdevPort port(kernel.Ppdev());
    // Applied after the constructor, the change shows that the reason follows the present list and
    // not one taken at the start.
    if (c.changed_after_start) c.kernel(kernel);
    c.before(port);
    // Counted after the row's first step has run, because some rows open and claim a port there;
    // NoPortReason itself may add nothing.
    const std::size_t opened = kernel.opened.size();
    const std::size_t ioctls = kernel.ioctls.size();
    EXPECT_EQ(port.NoPortReason(c.index), c.reason);
    // Asking opens and claims nothing.
    EXPECT_EQ(kernel.opened.size(), opened);
    EXPECT_EQ(kernel.ioctls.size(), ioctls);
    EXPECT_EQ(kernel.bad_calls, 0);
  }
}

TEST_F(PpdevPortTest, AnOpenThatFailsRecordsThePreciseReasonEverywhere) {
  kernel_.files.erase(FakeKernel::Proc(1, "base-addr"));
  kernel_.files.erase(FakeKernel::Proc(0, "base-addr"));
  PpdevPort port(kernel_.Ppdev());
  EXPECT_EQ(port.LptBase(0), 0);
  // Asked for before Open is called, so the equal texts below show that asking ahead and failing
  // give the same words.
  const std::string reason = port.NoPortReason(0);
  EXPECT_THAT(reason, StartsWith("The kernel lists no parallel port"));
  EXPECT_FALSE(port.Open(0));
  EXPECT_EQ(port.LastFault(), reason);
  EXPECT_EQ(port.FaultFor(0), reason);
  EXPECT_TRUE(kernel_.opened.empty());
}

TEST_F(PpdevPortTest, AClaimThatWaitsIsCutShortAfterTheBoundAndTriedAgainOnlyWhenChosen) {
  // devices/active says "none", but the port was claimed since (or the
  // holder does not show): PPCLAIM blocks until the bound's signal.
  kernel_.held_elsewhere.insert("/dev/parport0");
  PpdevPort port(kernel_.Ppdev());
  // Only the first write may wait. If each did, 100 writes at 50 ms would hold the caller for 5
  // seconds.
  for (int i = 0; i < 100; ++i) port.Write(0x378, 0x0F);
  EXPECT_EQ(kernel_.blocked_claims, 1);
  EXPECT_EQ(port.FaultCount(), 100u);
  EXPECT_EQ(port.LastFault(),
            "/dev/parport0 is in use by another program: the kernel did not hand the port over within 50 ms. "
            "Close that program (fuser -v /dev/parport0 names it), or choose another port.");
  EXPECT_EQ(port.StateOf(0), PortState::kFailed);
  EXPECT_FALSE(kernel_.IsOpen("/dev/parport0"));
  // The claim was cut short and never granted, so there is nothing to release and closing is
  // enough.
  EXPECT_EQ(kernel_.Count(PPRELEASE), 0);

  // The other program ends; the user chooses the port again.
  kernel_.held_elsewhere.clear();
  EXPECT_TRUE(port.Open(0));
  port.Write(0x378, 0x0F);
  EXPECT_EQ(kernel_.ioctls.back(), (IoctlCall{kernel_.FdOf("/dev/parport0"), PPWDATA, 0x0F}));
  EXPECT_EQ(kernel_.bad_calls, 0);
}

TEST_F(PpdevPortTest, AHolderThatLetsGoWithinTheBoundGivesTheClaim) {
  kernel_.held_elsewhere.insert("/dev/parport0");
  int waits = 0;
  // Called for a claim that would block: -EINTR interrupts the first, 0 grants the second.
  kernel_.blocked_claim = [&](const std::string&) {
    // First a signal of another program's making (EINTR before the bound),
    // then the holder lets go.
    return ++waits == 1 ? -EINTR : 0;
  };
  PpdevCalls calls = kernel_.Ppdev();
  // With a bound of 30 seconds the interruption cannot be mistaken for the time running out, even
  // on a slow machine. An EINTR alone must therefore lead to another PPCLAIM and not to the
  // timeout fault.
  calls.claim_bound = std::chrono::seconds(30);
  PpdevPort port(calls);
  EXPECT_TRUE(port.Open(0));
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(kernel_.Count(PPCLAIM), 2);
  EXPECT_EQ(port.FaultCount(), 0u);
  EXPECT_EQ(kernel_.ClaimerOf("/dev/parport0"), kernel_.FdOf("/dev/parport0"));
  EXPECT_EQ(kernel_.bad_calls, 0);
}

TEST_F(PpdevPortTest, ASecondCopyIsRefusedAndAnUnreadableHolderListStillClaims) {
  PpdevPort first(kernel_.Ppdev());
  ASSERT_TRUE(first.Open(0));
  PpdevPort second(kernel_.Ppdev());
  EXPECT_FALSE(second.Open(0));
  EXPECT_THAT(second.LastFault(), StartsWith("/dev/parport0 is in use by another program, perhaps a second copy of "
                                             "this one (the kernel names the holder ppdev0)."));
  // The holder's name in devices/active is enough to refuse, so the second copy never reaches a
  // claim that would have to wait.
  EXPECT_EQ(kernel_.blocked_claims, 0);

  // No devices/active to read: the claim goes ahead, bounded.
  kernel_.files.erase(FakeKernel::Proc(1, "devices/active"));
  // A list that cannot be read counts as no known holder; refusing here would shut out a port that
  // is free.
  EXPECT_TRUE(second.Open(1));
  EXPECT_EQ(second.StateOf(1), PortState::kClaimed);
  EXPECT_EQ(first.StateOf(0), PortState::kClaimed);
  EXPECT_EQ(kernel_.bad_calls, 0);
}

// The system's own calls, where this machine allows: no parallel port here.
TEST(PpdevPortReal, AnUnlistedPortIsNamedWithTheFix) {
  // The default constructor uses the system's calls, so on a machine that has parport0 Open could
  // claim real hardware; the test is skipped there.
  if (::access("/proc/sys/dev/parport/parport0", F_OK) == 0) GTEST_SKIP() << "this machine lists parport0";
  PpdevPort port;
  EXPECT_FALSE(port.Open(0));
  // Without the parport directory the full message is fixed. With it the text goes on to name
  // whatever ports this machine lists, so only its beginning can be compared.
  if (::access("/proc/sys/dev/parport", F_OK) != 0) {
    EXPECT_EQ(port.LastFault(),
              "The kernel lists no parallel port, so LPT1 (/dev/parport0) cannot be used. Load the drivers with "
              "sudo modprobe -a parport_pc ppdev (and enable the port in the BIOS setup if it is off), or start "
              "with --emulate to try the program without hardware.");
  } else {
    EXPECT_THAT(port.LastFault(), StartsWith("LPT1 (/dev/parport0) is not listed by the kernel"));
  }
  EXPECT_EQ(port.StateOf(0), PortState::kFailed);
  EXPECT_EQ(port.NoPortReason(0), port.LastFault());
  EXPECT_EQ(port.Name(), "ppdev");
}

TEST(PpdevPortReal, AMachineWithoutPortsListsNoneAndRefusesEveryAddress) {
  // Skips on the directory and not just on parport0, because any listed port could own 0x378 or
  // give a base other than 0.
  if (::access("/proc/sys/dev/parport", F_OK) == 0) GTEST_SKIP() << "this machine lists parallel ports";
  PpdevPort port;
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(port.LptBase(i), 0) << i;
  // No base is listed, so both accesses are refused by address: two faults, of which LastFault
  // keeps the later one, for 0x379. The refused read still returns 0xFF, as a read from a failed
  // port does.
  port.Write(0x378, 0x0F);
  EXPECT_EQ(port.Read(0x379), 0xFF);
  EXPECT_EQ(port.FaultCount(), 2u);
  EXPECT_THAT(port.LastFault(), StartsWith("I/O address 0x379 belongs to no parallel port"));
}

}  // namespace
