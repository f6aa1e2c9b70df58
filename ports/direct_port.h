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
  // 0, or -errno (-EWOULDBLOCK: another open file holds the lock).
  std::function<int(int fd, int operation)> flock;

  static DirectCalls Real();
};

// The lock file every direct-I/O copy of this program takes for parportN:
// /run/lock/trebo-utility-parportN.lock (the system's lock directory, emptied at boot).
std::string DirectLockPath(unsigned n);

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

 private:
  // Root check, the kernel claim and the lock file, then ioperm for exactly the three registers.
  bool AcquireListed(unsigned index) override;
  void ReleaseOwn(unsigned index) override;
  // 0 with the lock held; -EWOULDBLOCK when another copy holds it; -errno.
  int TakeLock(unsigned index);

  DirectCalls calls_;
  std::array<int, core::kLptPorts> lock_fds_{-1, -1, -1, -1};
};

}  // namespace ports
