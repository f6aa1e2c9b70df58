// Direct I/O backend (root only, opt-in): inb/outb on the three registers of a listed port.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "ports/port_table.h"

namespace ports {

// The calls the direct backend makes; Real() binds the system's own.
struct DirectCalls {
  // The port list, the /dev/parportN claim and the lock file (open, close).
  ParportCalls parport;
  // 0, or -errno.
  std::function<int(unsigned long from, unsigned long num, int turn_on)> ioperm;
  std::function<std::uint8_t(std::uint16_t port)> inb;
  // Argument order as in <sys/io.h>: value first.
  std::function<void(std::uint8_t value, std::uint16_t port)> outb;
  std::function<unsigned()> geteuid;
  // Takes the lock file of parportN (TakeDirectLock); its fd is given back
  // with parport.close.
  std::function<struct DirectLock(unsigned n)> lock;

  static DirectCalls Real();
};

// The directory of the direct-I/O lock files: one of this program's own
// under /run, made by root with mode 0755, so that no other user can
// create, replace or open a file in it (the system's /run/lock is writable
// by everyone, and anyone could hold or plant a lock there).
inline constexpr const char* kDirectLockDirectory = "/run/trebo-utility";

// The lock file every direct-I/O copy of this program takes for parportN:
// /run/trebo-utility/parportN.lock (/run is emptied at boot).
std::string DirectLockPath(unsigned n);

// What taking a lock file gave.
struct DirectLock {
  int fd = -1;     // the open lock file, its exclusive lock held
  int error = 0;   // errno where it could not be taken; EWOULDBLOCK: another copy of this program holds it
  // Set where what stands at the name, or holds its lock, cannot be this
  // program's: a link, a FIFO, a file or a lock of another user's. The port
  // is then refused, whatever else keeps other programs off it.
  std::string fault;
};

// Takes the exclusive lock of the file `name` in `directory` (as root):
// creates the directory with mode 0755 where it is missing and refuses one
// that is not root's or that others may write; opens the file with
// O_NOFOLLOW and O_NONBLOCK (a FIFO does not wait), creating it with mode
// 0600, and takes it only when it is a regular file of root's; a lock held
// by a process of another user is reported as such, with the remedy.
DirectLock TakeDirectLock(const std::string& directory, const std::string& name);

class DirectPort final : public PortTable {
 public:
  explicit DirectPort(DirectCalls calls = DirectCalls::Real());
  // Gives back the I/O permissions and the lock files, then (PortTable) the claims.
  ~DirectPort() override;

  // outb to a register of a listed port, acquiring it on first use; failures recorded.
  void Write(std::uint16_t address, std::uint8_t value) override;
  // inb from a register of a listed port; 0xFF on any failure.
  std::uint8_t Read(std::uint16_t address) override;
  std::string Name() const override { return "direct I/O"; }

  // "I/O ports 0x378-0x37A"; empty for an unlisted port or an index above 3.
  std::string DeviceFor(unsigned index) const;

  // This program gave up root to run as `user` (a text such as "user alice
  // (uid 1000)"): ports held stay usable; a port that had failed keeps its
  // fault; any other port is refused with the way to reach it.
  void RootGivenUp(std::string user);

 private:
  // Root check, the kernel claim and the lock file, then ioperm for exactly the three registers.
  bool AcquireListed(unsigned index) override;
  void ReleaseOwn(unsigned index) override;

  DirectCalls calls_;
  std::array<int, core::kLptPorts> lock_fds_{-1, -1, -1, -1};
  std::string root_given_up_to_;
  // The fault each port had when root was given up: a port refused then
  // keeps its own reason, not "needs root".
  std::array<std::string, core::kLptPorts> faults_at_drop_;
};

}  // namespace ports
