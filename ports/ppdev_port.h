// Linux ppdev backend: the parallel-port registers through /dev/parportN ioctls.
#pragma once

#include <cstdint>
#include <string>

#include "ports/port_table.h"

namespace ports {

// The kernel calls the ppdev backend makes: the port list, the claim and the register ioctls.
using PpdevCalls = ParportCalls;

class PpdevPort final : public PortTable {
 public:
  explicit PpdevPort(PpdevCalls calls = PpdevCalls::Real());

  // Raw write to data (base) or control (base + 2), claiming on first use; failures recorded.
  void Write(std::uint16_t address, std::uint8_t value) override;
  // Raw read of status (base + 1), data or control; 0xFF on any failure.
  std::uint8_t Read(std::uint16_t address) override;
  std::string Name() const override { return "ppdev"; }

  // "/dev/parport<index>"; empty for an index above 3.
  std::string DeviceFor(unsigned index) const;

 private:
  // Open and bounded claim of /dev/parport<index>; on failure the port is closed and failed.
  bool AcquireListed(unsigned index) override;
};

}  // namespace ports
