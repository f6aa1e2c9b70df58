// Direct I/O backend: ioperm for exactly the three registers of a port, then inb/outb.
#include "ports/direct_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__i386__) || defined(__x86_64__)
#include <sys/io.h>

#include "core/hex.h"
#define TREBO_HAVE_PORT_IO 1
#else
#define TREBO_HAVE_PORT_IO 0
#endif

namespace ports {
namespace {

// Data, status and control: nothing beyond them is ever asked for (and
// never iopl, which would open every port and the interrupt flag).
constexpr unsigned long kRegisterCount = 3;

std::string RangeText(std::uint16_t base) {
  return "I/O ports " + core::Hex(base) + "-" + core::Hex(base + static_cast<unsigned>(kRegisterCount) - 1);
}

std::string NotRootFault(unsigned index, std::uint16_t base) {
  return "Direct I/O on " + LptName(index) + " (" + RangeText(base) + ") needs root. Run the program as root, " +
         "or leave out --direct-io to use " + ParportDevicePath(index) + ".";
}

std::string LockedDownFault(unsigned index, std::uint16_t base) {
  return "The kernel refuses raw access to " + RangeText(base) + " of " + LptName(index) +
         " although this program runs as root: it is locked down, as under Secure Boot (see kernel_lockdown(7)), "
         "or the program lacks CAP_SYS_RAWIO. Leave out --direct-io to use " +
         ParportDevicePath(index) + ", which is not affected.";
}

std::string LockHeldFault(unsigned index, std::uint16_t base) {
  const std::string lock = DirectLockPath(index);
  return LptName(index) + " (" + RangeText(base) + ") is in use by another copy of this program with --direct-io, " +
         "which holds " + lock + ". Close that copy (fuser -v " + lock + " names it) and choose the port again.";
}

std::string NoExclusionFault(unsigned index, std::uint16_t base, int open_error, int lock_error) {
  const std::string device = ParportDevicePath(index);
  return "Direct I/O cannot keep other programs off " + LptName(index) + " (" + RangeText(base) + "): " + device +
         " cannot be opened (" + std::strerror(open_error) + ") and the lock file " + DirectLockPath(index) +
         " cannot be taken (" + std::strerror(lock_error) + "). Load the driver behind " + device +
         " with sudo modprobe ppdev and choose the port again.";
}

}  // namespace

std::string DirectLockPath(unsigned n) { return "/run/lock/trebo-utility-parport" + std::to_string(n) + ".lock"; }

DirectCalls DirectCalls::Real() {
  DirectCalls calls{
      .parport = ParportCalls::Real(),
#if TREBO_HAVE_PORT_IO
      .ioperm =
          [](unsigned long from, unsigned long num, int turn_on) {
            return ::ioperm(from, num, turn_on) < 0 ? -errno : 0;
          },
      .inb = [](std::uint16_t port) { return static_cast<std::uint8_t>(::inb(port)); },
      .outb = [](std::uint8_t value, std::uint16_t port) { ::outb(value, port); },
#else
      // No port instructions on this processor: permission is never granted,
      // so inb/outb are never reached.
      .ioperm = [](unsigned long, unsigned long, int) { return -ENOSYS; },
      .inb = [](std::uint16_t) { return std::uint8_t{0xFF}; },
      .outb = [](std::uint8_t, std::uint16_t) {},
#endif
      .geteuid = [] { return static_cast<unsigned>(::geteuid()); },
      .flock =
          [](int fd, int operation) {
            int result;
            do result = ::flock(fd, operation);
            while (result < 0 && errno == EINTR);
            return result < 0 ? -errno : 0;
          },
  };
  return calls;
}

DirectPort::DirectPort(DirectCalls calls) : PortTable(calls.parport), calls_(std::move(calls)) {}

DirectPort::~DirectPort() {
  for (unsigned i = 0; i < core::kLptPorts; ++i) ReleaseOwn(i);
}

void DirectPort::Write(std::uint16_t address, std::uint8_t value) {
  const std::optional<RegisterRef> reg = FindRegister(Bases(), address);
  if (!reg) {
    RecordFault(NoPortFault(address));
    return;
  }
  if (!Ready(reg->index)) return;
  calls_.outb(value, address);
}

std::uint8_t DirectPort::Read(std::uint16_t address) {
  const std::optional<RegisterRef> reg = FindRegister(Bases(), address);
  if (!reg) {
    RecordFault(NoPortFault(address));
    return 0xFF;
  }
  if (!Ready(reg->index)) return 0xFF;
  return calls_.inb(address);
}

std::string DirectPort::DeviceFor(unsigned index) const {
  const std::uint16_t base = BaseOf(index);
  if (base == 0) return {};
  return RangeText(base);
}

bool DirectPort::AcquireListed(unsigned index) {
  const std::uint16_t base = BaseOf(index);
  if (calls_.geteuid() != 0) {
    Fail(index, NotRootFault(index, base));
    return false;
  }
  // inb/outb bypass the kernel's claim, so direct I/O holds both the
  // /dev/parportN claim (keeps every ppdev user and the lp driver out) and a
  // lock file (keeps a second direct-I/O copy out also where /dev/parportN
  // cannot be opened); one of the two is enough to go on.
  const int opened = OpenDevice(index);
  if (opened == 0 && !ClaimDevice(index)) return false;
  const int locked = TakeLock(index);
  if (locked == -EWOULDBLOCK) {
    Fail(index, LockHeldFault(index, base));
    return false;
  }
  if (locked < 0 && opened < 0) {
    Fail(index, NoExclusionFault(index, base, -opened, -locked));
    return false;
  }
  const int result = calls_.ioperm(base, kRegisterCount, 1);
  if (result == -EPERM) {
    // Root, so not a missing capability of the user: a kernel in lockdown,
    // or a container that drops CAP_SYS_RAWIO.
    Fail(index, LockedDownFault(index, base));
    return false;
  }
  if (result < 0) {
    Fail(index, "ioperm for " + RangeText(base) + " failed (" + std::strerror(-result) +
                    "): run without --direct-io to use /dev/parportN");
    return false;
  }
  return true;
}

void DirectPort::ReleaseOwn(unsigned index) {
  if (StateOf(index) == PortState::kClaimed) calls_.ioperm(BaseOf(index), kRegisterCount, 0);
  int& lock = lock_fds_[index];
  if (lock >= 0) {
    calls_.parport.close(lock);
    lock = -1;
  }
}

int DirectPort::TakeLock(unsigned index) {
  const std::string path = DirectLockPath(index);
  // O_NOFOLLOW: the lock directory is writable by everyone, and this runs as root.
  const int fd = calls_.parport.open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fd;
  const int locked = calls_.flock(fd, LOCK_EX | LOCK_NB);
  if (locked < 0) {
    calls_.parport.close(fd);
    return locked;
  }
  lock_fds_[index] = fd;
  return 0;
}

}  // namespace ports
