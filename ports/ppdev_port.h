// Linux ppdev backend: the parallel-port registers through /dev/parportN ioctls.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "core/port_io.h"
#include "ports/parport_list.h"

namespace ports {

// The kernel calls the ppdev backend makes. Each returns its result (an fd,
// or 0) or -errno; Real() binds the system's own calls.
struct PpdevCalls {
  std::function<int(const char* path, int flags)> open;
  std::function<int(int fd)> close;
  // arg: the register byte for PPW*/PPR*, nullptr for PPCLAIM/PPRELEASE.
  std::function<int(int fd, unsigned long request, unsigned char* arg)> ioctl;
  TextReader read_text;

  static PpdevCalls Real();
};

class PpdevPort final : public core::PortIo {
 public:
  explicit PpdevPort(PpdevCalls calls = PpdevCalls::Real());
  // Releases and closes every port it claimed.
  ~PpdevPort() override;
  PpdevPort(const PpdevPort&) = delete;
  PpdevPort& operator=(const PpdevPort&) = delete;

  // Raw write to data (base) or control (base + 2), claiming on first use; failures recorded.
  void Write(std::uint16_t address, std::uint8_t value) override;
  // Raw read of status (base + 1), data or control; 0xFF on any failure.
  std::uint8_t Read(std::uint16_t address) override;
  // Base of parport<index> as listed now, 0 where none; an unclaimed port gets a fresh try.
  std::uint16_t LptBase(unsigned index) override;
  std::string Name() const override { return "ppdev"; }

  // Opens and claims LPT(index+1) now, also after a failure; false with the fault recorded.
  // The LPT Setup page calls it when the user picks a port, so an error shows at once.
  bool Open(unsigned index);
  // "/dev/parport<index>"; empty for an index above 3.
  std::string DeviceFor(unsigned index) const;
  // Closed, claimed or failed; kClosed for an index above 3.
  PortState StateOf(unsigned index) const;
  // The last fault text of that port; empty when it has none.
  const std::string& FaultFor(unsigned index) const;

 private:
  struct Port {
    std::uint16_t base = 0;
    int fd = -1;
    PortState state = PortState::kClosed;
    std::string fault;
  };

  // True when the port is claimed, opening and claiming it if it has not
  // been tried yet; a failed port only records its fault again.
  bool Ready(unsigned index);
  // Open, holder check and PPCLAIM; on failure the port is closed and failed.
  bool Acquire(unsigned index);
  void Fail(unsigned index, std::string message);
  void Release(unsigned index);
  std::array<std::uint16_t, core::kLptPorts> Bases() const;

  PpdevCalls calls_;
  std::array<Port, core::kLptPorts> ports_;
};

}  // namespace ports
