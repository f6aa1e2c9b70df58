// The port in use as the program tells of it: its address as shown, a read
// that makes the backend open it now, and the backend's fault text.
#pragma once

#include <cstdint>
#include <string>

#include "core/serial_link.h"

namespace core {

// The text of a base address: "N/A" for 0 (no port), else Hex(base).
std::string PortAddressText(std::uint16_t base);

// Clears the port's fault record and reads the status register of the port
// in use once, which makes a backend open the port now; returns the
// backend's fault text, empty when it saw none. No line changes, so the
// switch sees nothing; with no port known it touches nothing.
std::string ProbePort(SerialLink& link);
// The backend's fault text since the last clear; empty when it saw none.
std::string PortFault(const SerialLink& link);

}  // namespace core
