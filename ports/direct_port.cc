// Direct I/O backend: ioperm for exactly the three registers of a port, then inb/outb.
#include "ports/direct_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "core/safe_file.h"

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

std::string NoIopermFault(unsigned index, std::uint16_t base) {
  return "This kernel has no ioperm (it was built without CONFIG_X86_IOPL_IOPERM), so direct I/O cannot reach " +
         RangeText(base) + " of " + LptName(index) + ". Leave out --direct-io to use " + ParportDevicePath(index) +
         ".";
}

std::string RootGivenUpFault(unsigned index, std::uint16_t base, const std::string& user) {
  return "Direct I/O on " + LptName(index) + " (" + RangeText(base) + ") needs root, which this program gave up " +
         "after opening its start port, to run as " + user + ". Start it again with --direct-io --lpt " +
         std::to_string(index + 1) + " to use " + LptName(index) + ".";
}

// A lock fault: what stands at the lock file's name and what to do.
DirectLock Refused(std::string fault) {
  DirectLock lock;
  lock.fault = std::move(fault);
  return lock;
}

DirectLock FailedWith(int error) {
  DirectLock lock;
  lock.error = error;
  return lock;
}

// The users whose processes hold a flock on the file `st` describes, as
// /proc/locks lists them (lines "1: FLOCK ADVISORY WRITE <pid>
// <major>:<minor>:<inode> 0 EOF", major and minor in hexadecimal); waiters
// ("->") are left out.
std::vector<uid_t> LockHolders(const struct stat& st) {
  std::vector<uid_t> holders;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos || line.find("FLOCK") == std::string::npos) continue;
    std::istringstream words(line);
    std::string id, type, kind, mode, pid, file;
    if (!(words >> id >> type >> kind >> mode >> pid >> file)) continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) continue;
    if (inode != st.st_ino || major_number != major(st.st_dev) || minor_number != minor(st.st_dev)) continue;
    struct stat process {};
    if (::stat(("/proc/" + pid).c_str(), &process) == 0) holders.push_back(process.st_uid);
  }
  return holders;
}

}  // namespace

std::string DirectLockPath(unsigned n) {
  return std::string(kDirectLockDirectory) + "/parport" + std::to_string(n) + ".lock";
}

DirectLock TakeDirectLock(const std::string& directory, const std::string& name) {
  const std::string path = directory + "/" + name;
  const std::string remove = ": remove it (sudo rm " + path + ") and choose the port again";
  bool created = ::mkdir(directory.c_str(), 0755) == 0;
  if (!created && errno != EEXIST) return FailedWith(errno);
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return Refused(directory + " is not this program's lock directory (a link or a file stands there): remove it "
                     "(sudo rm " + directory + ") and choose the port again");
    }
    return FailedWith(errno);
  }
  struct stat dir_st {};
  if (::fstat(dir, &dir_st) != 0) {
    const int error = errno;
    ::close(dir);
    return FailedWith(error);
  }
  if (dir_st.st_uid != 0 || (dir_st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(dir);
    return Refused(directory + " is not this program's lock directory: it " +
                   (dir_st.st_uid != 0 ? "belongs to " + core::UserText(dir_st.st_uid)
                                       : std::string("may be written by others")) +
                   "; remove it (sudo rm -r " + directory + ") and choose the port again");
  }
  // mkdir took the umask off.
  if (created && (dir_st.st_mode & 07777) != 0755) ::fchmod(dir, 0755);

  int fd;
  do fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  const int open_error = errno;
  ::close(dir);
  if (fd < 0 && open_error == ELOOP) return Refused("a symbolic link stands at " + path + ", the lock file" + remove);
  if (fd < 0) return FailedWith(open_error);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return FailedWith(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Refused(path + " is not a regular file (a FIFO, a device or a socket stands there)" + remove);
  }
  if (st.st_uid != 0) {
    ::close(fd);
    return Refused(path + " belongs to " + core::UserText(st.st_uid) + ", who cannot have made it" + remove);
  }
  // Readable by others, another user could open it and hold its lock.
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  int locked;
  do locked = ::flock(fd, LOCK_EX | LOCK_NB);
  while (locked < 0 && errno == EINTR);
  if (locked == 0) {
    DirectLock lock;
    lock.fd = fd;
    return lock;
  }
  const int lock_error = errno;
  ::close(fd);
  if (lock_error == EWOULDBLOCK) {
    for (const uid_t holder : LockHolders(st)) {
      if (holder != 0) return Refused(path + " is held by " + core::UserText(holder) + ", who cannot have made it" + remove);
    }
  }
  return FailedWith(lock_error);
}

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
      .lock = [](unsigned n) { return TakeDirectLock(kDirectLockDirectory, "parport" + std::to_string(n) + ".lock"); },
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

void DirectPort::RootGivenUp(std::string user) {
  root_given_up_to_ = std::move(user);
  for (unsigned i = 0; i < core::kLptPorts; ++i) faults_at_drop_[i] = FaultFor(i);
}

bool DirectPort::AcquireListed(unsigned index) {
  const std::uint16_t base = BaseOf(index);
  if (!root_given_up_to_.empty()) {
    const std::string& before = faults_at_drop_[index];
    Fail(index, before.empty() ? RootGivenUpFault(index, base, root_given_up_to_) : before);
    return false;
  }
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
  const DirectLock lock = calls_.lock(index);
  if (!lock.fault.empty()) {
    Fail(index, LptName(index) + " (" + RangeText(base) + ") cannot be used with --direct-io: " + lock.fault + ".");
    return false;
  }
  if (lock.error == EWOULDBLOCK) {
    Fail(index, LockHeldFault(index, base));
    return false;
  }
  if (lock.fd < 0 && opened < 0) {
    Fail(index, NoExclusionFault(index, base, -opened, lock.error));
    return false;
  }
  lock_fds_[index] = lock.fd;
  const int result = calls_.ioperm(base, kRegisterCount, 1);
  if (result == -EPERM) {
    // Root, so not a missing capability of the user: a kernel in lockdown,
    // or a container that drops CAP_SYS_RAWIO.
    Fail(index, LockedDownFault(index, base));
    return false;
  }
  if (result == -ENOSYS) {
    Fail(index, NoIopermFault(index, base));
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

}  // namespace ports
