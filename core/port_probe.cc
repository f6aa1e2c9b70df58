// The port in use: its address text, the probe, its fault text.
#include "core/port_probe.h"

#include "core/hex.h"
#include "core/port_io.h"
#include "core/serial_link.h"

namespace core {

std::string PortAddressText(std::uint16_t base) { return base == 0 ? "N/A" : Hex(base); }

std::string ProbePort(SerialLink& link) {
  PortIo& io = link.port();
  io.ClearFaults();
  if (link.LptBaseAddress() != 0) io.Read(static_cast<std::uint16_t>(link.LptBaseAddress() + 1));
  return PortFault(link);
}

std::string PortFault(const SerialLink& link) {
  const PortIo& io = link.port();
  if (io.FaultCount() == 0) return {};
  // A backend that counts a fault without a text still must not pass as healthy.
  return io.LastFault().empty() ? io.Name() + ": port access failed" : io.LastFault();
}

}  // namespace core
