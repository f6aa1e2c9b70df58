// The direct I/O backend against a fake kernel, and its real calls on this machine.
#include "ports/direct_port.h"

#include <sys/ioctl.h>
#include <linux/ppdev.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/ports/fake_kernel.h"

namespace {

using ports::DirectLockPath;
using ports::DirectPort;
using ports::PortState;
using ports_test::FakeKernel;
using ports_test::IopermCall;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

// Written out rather than taken from DirectLockPath, so that comparing the two below catches a
// change of the path. The fake kernel's lock maps use it as their key.
const std::string kLock0 = "/run/trebo-utility/parport0.lock";

// The functions from kernel_.Direct() hold a pointer to kernel_, so the kernel must outlive each
// DirectPort. As a fixture member it does: ports local to a test body are destroyed first.
class DirectPortTest : public ::testing::Test {
 protected:
  DirectPortTest() {
    kernel_.AddPort(0, 0x378);
    kernel_.AddPort(1, 0x278);
  }
  FakeKernel kernel_;
};

TEST_F(DirectPortTest, AsksForExactlyTheThreeRegistersOnceAndMovesRawBytes) {
  // The fake returns this for a read of 0x379; an address without an entry reads as 0.
  kernel_.in_values[0x379] = 0x5A;
  DirectPort port(kernel_.Direct());
  port.Write(0x378, 0x0F);
  port.Write(0x37A, 0x04);
  port.Write(0x37A, 0x05);
  EXPECT_EQ(port.Read(0x379), 0x5A);
  // A hundred more writes to a port already held must not add an ioperm call.
  for (int i = 0; i < 100; ++i) port.Write(0x378, 0x00);

  // One call from 0x378 with count 3 covers 0x378, 0x379 and 0x37A.
  EXPECT_THAT(kernel_.ioperms, ElementsAre(IopermCall{0x378, 3, 1}));
  // An ASSERT, because begin() + 3 below would run past the end of a shorter list.
  ASSERT_GE(kernel_.outs.size(), 3u);
  // Just the first three are compared; how many of the repeated zero writes reach the register is
  // left open.
  EXPECT_THAT(std::vector(kernel_.outs.begin(), kernel_.outs.begin() + 3),
              ElementsAre(Pair(0x378, 0x0F), Pair(0x37A, 0x04), Pair(0x37A, 0x05)));
  EXPECT_THAT(kernel_.ins, ElementsAre(0x379));
  EXPECT_EQ(port.StateOf(0), PortState::kClaimed);
  EXPECT_EQ(port.DeviceFor(0), "I/O ports 0x378-0x37A");
  EXPECT_EQ(port.Name(), "direct I/O");

  port.Write(0x278, 0x0F);
  // The second port gets its own call at its first access, and the first port's call is not
  // repeated.
  EXPECT_THAT(kernel_.ioperms, ElementsAre(IopermCall{0x378, 3, 1}, IopermCall{0x278, 3, 1}));
  EXPECT_EQ(port.FaultCount(), 0u);
  // bad_calls counts register access without permission, double claims and calls on closed fds, so
  // zero means that the order of steps was right too.
  EXPECT_EQ(kernel_.bad_calls, 0);
}

TEST_F(DirectPortTest, HoldsTheKernelClaimAndTheLockFileOfEachPortItUses) {
  DirectPort port(kernel_.Direct());
  port.Write(0x378, 0x0F);
  // Claimed once, like a ppdev user, although no register ioctl follows.
  const int fd0 = kernel_.FdOf("/dev/parport0");
  // Both FdOf and ClaimerOf give -1 when there is nothing to find, so without this check the
  // comparison below could pass with no device opened.
  ASSERT_NE(fd0, -1);
  EXPECT_EQ(kernel_.ClaimerOf("/dev/parport0"), fd0);
  // The fake rewrites this text at each claim, so it shows what other programs would read in the
  // kernel's list.
  EXPECT_EQ(kernel_.files[FakeKernel::Proc(0, "devices/active")], "ppdev0\n");
  EXPECT_EQ(kernel_.Count(PPCLAIM), 1);
  EXPECT_EQ(kernel_.ioctls.size(), 1u);
  EXPECT_EQ(DirectLockPath(0), kLock0);
  EXPECT_NE(kernel_.LockerOf(kLock0), -1);
  // The lock file comes after the device: it is the last path opened.
  EXPECT_EQ(kernel_.opened.back(), kLock0);
  // LPT2 is not touched, so not claimed.
  EXPECT_EQ(kernel_.ClaimerOf("/dev/parport1"), -1);
  // Two open files: the device and the lock file.
  EXPECT_EQ(kernel_.OpenCount(), 2u);
  EXPECT_EQ(kernel_.bad_calls, 0);
}

// breaks spoils a fresh kernel before the DirectPort is built. message must match LastFault
// exactly, after the write as well as the read.
struct ErrorCase {
  const char* name;
  std::function<void(FakeKernel&)> breaks;
  std::uint16_t address;  // accessed twice, written then read
  // False where the cause is the process and not the port: without root, 0x278 is refused too.
  bool other_port_works;
  const char* message;
};

// Most failures are keyed to 0x378, /dev/parport0 or its lock file, which leaves the second port
// usable. An address such as 0x37A or 0x379 shows that each register leads to the same port and
// the same text.
const ErrorCase kErrorCases[] = {
    {"not root", [](FakeKernel& k) { k.euid = 1000; }, 0x378, false,
     "Direct I/O on LPT1 (I/O ports 0x378-0x37A) needs root. Run the program as root, or leave out --direct-io "
     "to use /dev/parport0."},
    {"root, but the kernel is locked down", [](FakeKernel& k) { k.ioperm_error[0x378] = EPERM; }, 0x37A, true,
     "The kernel refuses raw access to I/O ports 0x378-0x37A of LPT1 although this program runs as root: it is "
     "locked down, as under Secure Boot (see kernel_lockdown(7)), or the program lacks CAP_SYS_RAWIO. Leave out "
     "--direct-io to use /dev/parport0, which is not affected."},
    {"kernel without ioperm", [](FakeKernel& k) { k.ioperm_error[0x378] = ENOSYS; }, 0x378, true,
     "This kernel has no ioperm (it was built without CONFIG_X86_IOPL_IOPERM), so direct I/O cannot reach I/O ports "
     "0x378-0x37A of LPT1. Leave out --direct-io to use /dev/parport0."},
    // Refused although the device claim alone would keep other programs off.
    {"lock file planted by another user",
     [](FakeKernel& k) { k.lock_fault[kLock0] = "/run/trebo-utility/parport0.lock is held by user nobody"; }, 0x378,
     true,
     "LPT1 (I/O ports 0x378-0x37A) cannot be used with --direct-io: /run/trebo-utility/parport0.lock is held by user "
     "nobody."},
    {"ioperm fails otherwise", [](FakeKernel& k) { k.ioperm_error[0x378] = EINVAL; }, 0x379, true,
     "ioperm for I/O ports 0x378-0x37A failed (Invalid argument): run without --direct-io to use /dev/parportN"},
    {"held by the lp driver", [](FakeKernel& k) { k.files[FakeKernel::Proc(0, "devices/active")] = "lp\n"; }, 0x378,
     true, "/dev/parport0 is in use by the lp printer driver. Unload it with sudo rmmod lp and choose the port again."},
    {"held by a ppdev user", [](FakeKernel& k) { k.files[FakeKernel::Proc(0, "devices/active")] = "ppdev0\n"; },
     0x379, true,
     "/dev/parport0 is in use by another program, perhaps a second copy of this one (the kernel names the holder "
     "ppdev0). Close that program (fuser -v /dev/parport0 names it) and choose the port again."},
    {"claim not handed over", [](FakeKernel& k) { k.held_elsewhere.insert("/dev/parport0"); }, 0x378, true,
     "/dev/parport0 is in use by another program: the kernel did not hand the port over within 50 ms. Close that "
     "program (fuser -v /dev/parport0 names it), or choose another port."},
    {"lock file held by another copy", [](FakeKernel& k) { k.flock_error[kLock0] = EWOULDBLOCK; }, 0x378, true,
     "LPT1 (I/O ports 0x378-0x37A) is in use by another copy of this program with --direct-io, which holds "
     "/run/trebo-utility/parport0.lock. Close that copy (fuser -v /run/trebo-utility/parport0.lock names "
     "it) and choose the port again."},
    {"neither the device nor the lock file",
     [](FakeKernel& k) {
       // Both guards have to fail for this refusal. With the lock file alone the port still opens,
       // as a later test shows.
       k.nodes.erase("/dev/parport0");
       k.open_error[kLock0] = EROFS;
     },
     0x378, true,
     "Direct I/O cannot keep other programs off LPT1 (I/O ports 0x378-0x37A): /dev/parport0 cannot be opened (No "
     "such file or directory) and the lock file /run/trebo-utility/parport0.lock cannot be taken (Read-only "
     "file system). Load the driver behind /dev/parport0 with sudo modprobe ppdev and choose the port again."},
    {"address of no listed port", [](FakeKernel&) {}, 0x3BC, true,
     "I/O address 0x3BC belongs to no parallel port the kernel lists (/proc/sys/dev/parport): "
     "choose the port again"},
};

TEST(DirectPortErrors, EachFaultIsWordedTouchesNoRegisterAndIsNotRetried) {
  // Each case gets its own kernel and port, so a remembered refusal cannot reach the next case.
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel;
    kernel.AddPort(0, 0x378);
    kernel.AddPort(1, 0x278);
    c.breaks(kernel);
    DirectPort port(kernel.Direct());

    port.Write(c.address, 0x0F);
    // A refused read gives 0xFF and does not touch the register.
    EXPECT_EQ(port.Read(c.address), 0xFF);
    EXPECT_EQ(port.LastFault(), c.message);
    // Each refused access counts as a fault, one for the write and one for the read, even when the
    // second is answered without a new try.
    EXPECT_EQ(port.FaultCount(), 2u);
    EXPECT_TRUE(kernel.outs.empty());
    EXPECT_TRUE(kernel.ins.empty());
    // At most one, since some cases are refused before ioperm is reached; two would mean that the
    // read tried again.
    EXPECT_LE(kernel.ioperms.size(), 1u);
    EXPECT_LE(kernel.Count(PPCLAIM), 1);
    // The root check comes before anything else: no file is opened and no permission asked for.
    if (kernel.euid != 0) {
      EXPECT_TRUE(kernel.ioperms.empty());
      EXPECT_TRUE(kernel.opened.empty());
    }
    // A refused port keeps nothing: no claim, no lock, no open file.
    EXPECT_EQ(kernel.ClaimerOf("/dev/parport0"), -1);
    // Also covers the case where the lock was taken before ioperm failed: it must be given back.
    EXPECT_EQ(kernel.LockerOf(kLock0), -1);
    EXPECT_EQ(kernel.OpenCount(), 0u);
    EXPECT_EQ(kernel.ClaimedCount(), 0u);

    // The other port is tried on the same object, so one port's refusal must not block the rest.
    port.Write(0x278, 0x0F);
    if (c.other_port_works) {
      EXPECT_THAT(kernel.outs, ElementsAre(Pair(0x278, 0x0F)));
      // Still 2 because this write succeeded; in the branch below it is refused and makes 3.
      EXPECT_EQ(port.FaultCount(), 2u);
    } else {
      EXPECT_TRUE(kernel.outs.empty());
      EXPECT_EQ(port.FaultCount(), 3u);
    }
    EXPECT_EQ(kernel.bad_calls, 0);
  }
}

TEST_F(DirectPortTest, WithoutTheDeviceNodeTheLockFileAloneKeepsASecondCopyOut) {
  // With the node gone, opening the device gives ENOENT and there is nothing to claim, so only the
  // lock file is left as a guard.
  kernel_.nodes.erase("/dev/parport0");  // ppdev not loaded
  // Held by pointer so that the test can end the first copy while the second still exists.
  auto first = std::make_unique<DirectPort>(kernel_.Direct());
  EXPECT_TRUE(first->Open(0));
  EXPECT_EQ(kernel_.Count(PPCLAIM), 0);
  const int lock = kernel_.LockerOf(kLock0);
  EXPECT_NE(lock, -1);
  first->Write(0x378, 0x0F);
  EXPECT_THAT(kernel_.outs, ElementsAre(Pair(0x378, 0x0F)));

  DirectPort second(kernel_.Direct());
  // The second object opens the same lock path under a new fd, and the fake's flock answers
  // EWOULDBLOCK because another fd holds it.
  EXPECT_FALSE(second.Open(0));
  EXPECT_THAT(second.LastFault(), StartsWith("LPT1 (I/O ports 0x378-0x37A) is in use by another copy of this "
                                             "program with --direct-io, which holds " +
                                             kLock0));
  // Writing to the refused port adds nothing to outs.
  second.Write(0x378, 0x00);
  EXPECT_THAT(kernel_.outs, ElementsAre(Pair(0x378, 0x0F)));
  // The refused copy closed its own fd only; the first copy's lock is untouched.
  EXPECT_EQ(kernel_.LockerOf(kLock0), lock);

  // The first copy ends: the second gets the port when it is chosen again.
  first.reset();
  EXPECT_EQ(kernel_.LockerOf(kLock0), -1);
  // An explicit Open makes a new try although this object was refused before.
  EXPECT_TRUE(second.Open(0));
  second.Write(0x378, 0x00);
  EXPECT_THAT(kernel_.outs, ElementsAre(Pair(0x378, 0x0F), Pair(0x378, 0x00)));
  EXPECT_EQ(kernel_.bad_calls, 0);
}

TEST_F(DirectPortTest, ASecondCopyOnTheSamePortIsRefusedNamingTheDevice) {
  DirectPort first(kernel_.Direct());
  ASSERT_TRUE(first.Open(0));
  const int first_fd = kernel_.FdOf("/dev/parport0");
  // Counted after the first copy has opened its files, so the difference below belongs to the
  // second copy alone.
  const std::size_t opened = kernel_.opened.size();

  // The kernel's list shows the first copy's claim: refused before any claim.
  DirectPort second(kernel_.Direct());
  EXPECT_FALSE(second.Open(0));
  EXPECT_EQ(second.LastFault(),
            "/dev/parport0 is in use by another program, perhaps a second copy of this one (the kernel names the "
            "holder ppdev0). Close that program (fuser -v /dev/parport0 names it) and choose the port again.");
  EXPECT_EQ(second.NoPortReason(0), second.LastFault());
  // Still the first copy's claim; the second read the list and never asked.
  EXPECT_EQ(kernel_.Count(PPCLAIM), 1);
  EXPECT_EQ(kernel_.blocked_claims, 0);
  EXPECT_EQ(kernel_.opened.size(), opened + 1);  // opened, refused, closed

  // A list that cannot be read: the claim itself waits, and is cut short.
  kernel_.files.erase(FakeKernel::Proc(0, "devices/active"));
  // The fake's claim sleeps until a signal arrives, so this call returns only if the backend
  // interrupts its own wait at the 50 ms bound.
  EXPECT_FALSE(second.Open(0));
  EXPECT_THAT(second.LastFault(), StartsWith("/dev/parport0 is in use by another program: the kernel did not hand "
                                             "the port over within 50 ms."));
  EXPECT_EQ(kernel_.blocked_claims, 1);

  // Another port is free for the second copy.
  EXPECT_TRUE(second.Open(1));
  // The first copy kept its claim throughout.
  EXPECT_EQ(first.StateOf(0), PortState::kClaimed);
  // Closing the second copy's fd must not release a claim that belongs to another fd.
  EXPECT_EQ(kernel_.ClaimerOf("/dev/parport0"), first_fd);
  EXPECT_TRUE(kernel_.outs.empty());
  EXPECT_TRUE(kernel_.ins.empty());
  EXPECT_EQ(kernel_.bad_calls, 0);
}

TEST_F(DirectPortTest, OpenChecksTheChosenPortAndTheDestructorGivesEverythingBack) {
  auto port = std::make_unique<DirectPort>(kernel_.Direct());
  EXPECT_TRUE(port->Open(0));
  // Opening a port already held succeeds and asks for no second permission.
  EXPECT_TRUE(port->Open(0));
  EXPECT_THAT(kernel_.ioperms, ElementsAre(IopermCall{0x378, 3, 1}));

  // LPT3 and LPT5 are both unlisted, but only the text for LPT3 names a device node.
  EXPECT_FALSE(port->Open(2));
  EXPECT_EQ(port->LastFault(),
            "LPT3 (/dev/parport2) is not listed by the kernel, which lists only LPT1 (0x378) and LPT2 (0x278). "
            "Choose one of those ports.");
  EXPECT_EQ(port->DeviceFor(2), "");
  EXPECT_FALSE(port->Open(4));
  EXPECT_EQ(port->LastFault(),
            "LPT5 is not listed by the kernel, which lists only LPT1 (0x378) and LPT2 (0x278). "
            "Choose one of those ports.");
  // 0 is the answer for a port that does not exist, even for a number far out of range.
  EXPECT_EQ(port->LptBase(4), 0);
  EXPECT_EQ(port->LptBase(0xFFFF), 0);

  // Both fds are noted before the reset: once the lock file is closed, LockerOf gives -1.
  const int fd0 = kernel_.FdOf("/dev/parport0");
  const int lock = kernel_.LockerOf(kLock0);
  port.reset();
  // The same three ports are switched off again, with turn_on 0.
  EXPECT_THAT(kernel_.ioperms, ElementsAre(IopermCall{0x378, 3, 1}, IopermCall{0x378, 3, 0}));
  // The claim is released by its own ioctl, and not left for the close to undo.
  EXPECT_EQ(kernel_.ioctls.back(), (ports_test::IoctlCall{fd0, PPRELEASE, -1}));
  // Files close in reverse order of opening, the lock file first and then the device.
  EXPECT_THAT(kernel_.closed, ElementsAre(lock, fd0));
  EXPECT_EQ(kernel_.OpenCount(), 0u);
  EXPECT_EQ(kernel_.files[FakeKernel::Proc(0, "devices/active")], "none\n");
  EXPECT_EQ(kernel_.bad_calls, 0);
}

TEST_F(DirectPortTest, ARefusedPortGetsANewTryOnlyWhenChosenAgain) {
  kernel_.ioperm_error[0x378] = EPERM;
  DirectPort port(kernel_.Direct());
  // Only the first write tries the port. The other 999 are refused from memory, so 1000 faults
  // stand against one ioperm and one claim.
  for (int i = 0; i < 1000; ++i) port.Write(0x378, 0x0F);
  EXPECT_EQ(kernel_.ioperms.size(), 1u);
  EXPECT_EQ(kernel_.Count(PPCLAIM), 1);
  EXPECT_EQ(port.FaultCount(), 1000u);

  kernel_.ioperm_error.clear();
  // Asking for the base counts as choosing the port again and clears the remembered refusal.
  // Removing the cause alone would not do so.
  EXPECT_EQ(port.LptBase(0), 0x378);
  port.Write(0x378, 0x0F);
  // The second call comes from the write after the new choice, and this time it succeeds.
  EXPECT_EQ(kernel_.ioperms.size(), 2u);
  EXPECT_THAT(kernel_.outs, ElementsAre(Pair(0x378, 0x0F)));
  EXPECT_EQ(port.StateOf(0), PortState::kClaimed);
  EXPECT_EQ(kernel_.bad_calls, 0);
}

// Under sudo the program gives up root once the start port is held: that
// port goes on working (its I/O permission stays with the process), and
// another one is refused with the way to reach it, without an ioperm call
// that could only fail.
TEST_F(DirectPortTest, AfterRootIsGivenUpOnlyThePortsHeldWork) {
  DirectPort port(kernel_.Direct());
  // The port must be held while euid is still 0, since opening one needs root.
  ASSERT_TRUE(port.Open(0));
  // This text goes into the refusal message as it is. The fake's euid is a separate value and has
  // to be changed as well.
  port.RootGivenUp("user alice (uid 1000)");
  kernel_.euid = 1000;
  port.Write(0x378, 0x0F);
  EXPECT_FALSE(port.Open(1));
  EXPECT_EQ(port.LastFault(),
            "Direct I/O on LPT2 (I/O ports 0x278-0x27A) needs root, which this program gave up after opening its "
            "start port, to run as user alice (uid 1000). Start it again with --direct-io --lpt 2 to use LPT2.");
  port.Write(0x278, 0x0F);
  EXPECT_THAT(kernel_.outs, ElementsAre(Pair(0x378, 0x0F)));
  // No entry for 0x278: the refusal came before the kernel was asked.
  EXPECT_THAT(kernel_.ioperms, ElementsAre(IopermCall{0x378, 3, 1}));
  EXPECT_EQ(kernel_.ClaimerOf("/dev/parport1"), -1);
  EXPECT_EQ(kernel_.bad_calls, 0);
}

// The system's own calls: without a listed port no register is ever touched.
TEST(DirectPortReal, AMachineWithoutPortsRefusesEveryAddress) {
  // On a machine with real ports the writes below could reach hardware, so the test is skipped
  // there.
  if (::access("/proc/sys/dev/parport", F_OK) == 0) GTEST_SKIP() << "this machine lists parallel ports";
  // Without arguments the object uses the system's own calls and not the fake.
  DirectPort port;
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(port.LptBase(i), 0) << i;
  port.Write(0x378, 0x0F);
  EXPECT_EQ(port.Read(0x379), 0xFF);
  EXPECT_EQ(port.FaultCount(), 2u);
  // The text names 0x379 and not 0x378, since LastFault gives the latest refusal.
  EXPECT_THAT(port.LastFault(), StartsWith("I/O address 0x379 belongs to no parallel port"));
  EXPECT_FALSE(port.Open(0));
  EXPECT_THAT(port.LastFault(), StartsWith("The kernel lists no parallel port, so LPT1 (/dev/parport0) cannot be "
                                           "used."));
  EXPECT_EQ(port.NoPortReason(0), port.LastFault());
}

}  // namespace
