// The per-port bookkeeping both backends share, and the kernel's claim of /dev/parportN that both hold.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/port_io.h"
#include "ports/parport_list.h"

namespace ports {

// The kernel calls behind the port list and the /dev/parportN claim. Each
// returns its result (an fd, or 0) or -errno; Real() binds the system's own.
struct ParportCalls {
  // With O_CREAT a new file gets mode 0644.
  std::function<int(const char* path, int flags)> open;
  std::function<int(int fd)> close;
  // arg: the register byte for PPW*/PPR*, nullptr for PPCLAIM/PPRELEASE.
  // A PPCLAIM cut short by a signal gives -EINTR; other requests are retried.
  std::function<int(int fd, unsigned long request, unsigned char* arg)> ioctl;
  TextReader read_text;
  // How long a PPCLAIM may wait for the port's holder to let go.
  std::chrono::milliseconds claim_bound{2000};

  static ParportCalls Real();
};

// LPT1..LPT4 as the kernel lists them, each closed, claimed or failed with
// the text of its fault. A port is acquired on its first access (or by
// Open) and kept for the backend's life; a failed port is tried again only
// when it is chosen again (LptBase or Open).
class PortTable : public core::PortIo {
 public:
  // Releases the kernel claim of every port; the backend has given back
  // its own hold (ReleaseOwn) in its destructor.
  ~PortTable() override;
  PortTable(const PortTable&) = delete;
  PortTable& operator=(const PortTable&) = delete;

  // Base of parport<index> as listed now, 0 where none; a port not claimed
  // gets a fresh try on its next access. A claimed port keeps its base.
  std::uint16_t LptBase(unsigned index) final;
  // Empty for a claimed port or a listed one not tried yet; the fault of a
  // failed port; otherwise why the kernel lists no usable port there (no
  // parallel port at all, not this one, no I/O base, an index above 3).
  std::string NoPortReason(unsigned index) final;

  // Acquires LPT(index+1) now, also after a failure; false with the fault
  // recorded. The first register access of a closed port does the same by
  // itself (the LPT Setup page reads the status register when the user
  // picks a port, so that an error shows at once).
  bool Open(unsigned index);
  // Closed, claimed or failed; kClosed for an index above 3.
  PortState StateOf(unsigned index) const;
  // The last fault text of that port; empty when it has none.
  const std::string& FaultFor(unsigned index) const;

 protected:
  explicit PortTable(ParportCalls calls);

  const ParportCalls& parport() const { return calls_; }
  // The port's base as last read; 0 for an index above 3.
  std::uint16_t BaseOf(unsigned index) const;
  // The open /dev/parport<index>; -1 when it is not open.
  int DeviceFd(unsigned index) const;
  std::array<std::uint16_t, core::kLptPorts> Bases() const;

  // True when the port is claimed, acquiring it if it has not been tried
  // yet; a failed port only records its fault again.
  bool Ready(unsigned index);
  // Releases all the port holds, marks it failed and records `message`.
  void Fail(unsigned index, std::string message);

  // Opens /dev/parport<index>: 0, or -errno with nothing recorded.
  int OpenDevice(unsigned index);
  // PPCLAIM on the opened device, refused at once when devices/active
  // names a holder and cut short after the claim bound; false with the
  // port failed and the precise reason recorded.
  bool ClaimDevice(unsigned index);

 private:
  struct Port {
    std::uint16_t base = 0;
    PortState state = PortState::kClosed;
    std::string fault;
    int fd = -1;                  // /dev/parport<index>
    bool kernel_claimed = false;  // PPCLAIM succeeded on fd
  };

  // A listed port with an I/O base: the backend takes what it needs for
  // register access; false after calling Fail.
  virtual bool AcquireListed(unsigned index) = 0;
  // Gives back what the backend holds on the port besides the kernel claim.
  // Not reached from ~PortTable: backends call it from their destructor.
  virtual void ReleaseOwn(unsigned /*index*/) {}

  bool Acquire(unsigned index);
  // Why parport<index> cannot be used as listed now; empty when it is
  // listed with an I/O base.
  std::string ListingFault(unsigned index) const;
  void Release(unsigned index);
  void ReleaseClaim(unsigned index);

  ParportCalls calls_;
  std::array<Port, core::kLptPorts> ports_;
};

}  // namespace ports
