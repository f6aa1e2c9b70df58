// Direct I/O backend (root only, opt-in): inb/outb on the three registers of a listed port.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "core/port_io.h"
#include "ports/parport_list.h"

namespace ports {

// The calls the direct backend makes; Real() binds the system's own.
struct DirectCalls {
  // 0, or -errno.
  std::function<int(unsigned long from, unsigned long num, int turn_on)> ioperm;
  std::function<std::uint8_t(std::uint16_t port)> inb;
  // Argument order as in <sys/io.h>: value first.
  std::function<void(std::uint8_t value, std::uint16_t port)> outb;
  std::function<unsigned()> geteuid;
  TextReader read_text;

  static DirectCalls Real();
};

class DirectPort final : public core::PortIo {
 public:
  explicit DirectPort(DirectCalls calls = DirectCalls::Real());
  // Gives back the I/O permissions it was granted.
  ~DirectPort() override;
  DirectPort(const DirectPort&) = delete;
  DirectPort& operator=(const DirectPort&) = delete;

  // outb to a register of a listed port, asking for permission on first use; failures recorded.
  void Write(std::uint16_t address, std::uint8_t value) override;
  // inb from a register of a listed port; 0xFF on any failure.
  std::uint8_t Read(std::uint16_t address) override;
  // Base of parport<index> as listed now, 0 where none; an ungranted port gets a fresh try.
  std::uint16_t LptBase(unsigned index) override;
  std::string Name() const override { return "direct I/O"; }

  // Asks for LPT(index+1)'s permission now, also after a failure; false with the fault recorded.
  bool Open(unsigned index);
  // "I/O ports 0x378-0x37A"; empty for an unlisted port or an index above 3.
  std::string DeviceFor(unsigned index) const;
  // Closed (not asked yet), claimed (granted) or failed.
  PortState StateOf(unsigned index) const;
  // The last fault text of that port; empty when it has none.
  const std::string& FaultFor(unsigned index) const;

 private:
  struct Port {
    std::uint16_t base = 0;
    PortState state = PortState::kClosed;
    std::string fault;
  };

  // True once the port's three registers are granted; asks on first use.
  bool Ready(unsigned index);
  bool Grant(unsigned index);
  void Fail(unsigned index, std::string message);
  std::array<std::uint16_t, core::kLptPorts> Bases() const;

  DirectCalls calls_;
  std::array<Port, core::kLptPorts> ports_;
};

}  // namespace ports
