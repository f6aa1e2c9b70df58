// The kernel's list of parallel ports (/proc/sys/dev/parport), shared by the backends.
//
// The kernel probes 0x3BC, 0x378, 0x278 and then PCI cards, the order in
// which a PC BIOS fills its LPT table, so parportN stands for LPT(N+1).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/port_io.h"

namespace ports {

// Reads a whole (small) text file; nullopt when it is missing or unreadable.
using TextReader = std::function<std::optional<std::string>(const std::string& path)>;

// The system's reader behind TextReader: open, read, close; no exceptions.
std::optional<std::string> ReadTextFile(const std::string& path);

// What a backend knows about one of its ports.
enum class PortState {
  kClosed,   // not used yet: the first access opens it
  kClaimed,  // open and ready for register access
  kFailed,   // open or claim failed; accesses only record the fault
};

// "/proc/sys/dev/parport/parportN/<leaf>", e.g. leaf "base-addr".
std::string ParportProcPath(unsigned n, std::string_view leaf);

// "/dev/parportN", the ppdev node of parportN.
std::string ParportDevicePath(unsigned n);

// "LPT1" for index 0.
std::string LptName(unsigned index);

// Base address from the text of a base-addr file ("888\t-1\n": decimal base,
// tab, base_hi); 0 for garbage, 0, or a base whose three registers would not
// fit in 16 bits.
std::uint16_t ParseBaseAddr(std::string_view text);

// Base of parportN as the kernel lists it; 0 when it lists none or n > 3.
std::uint16_t ReadParportBase(const TextReader& read_text, unsigned n);

// One register of a listed port: LPT index and offset from its base (0..2).
struct RegisterRef {
  unsigned index;
  unsigned offset;
};

// The port whose three registers hold `address`; nullopt for any other address.
std::optional<RegisterRef> FindRegister(const std::array<std::uint16_t, core::kLptPorts>& bases,
                                        std::uint16_t address);

// The message for an address that is none of the listed ports' registers.
std::string NoPortFault(std::uint16_t address);

}  // namespace ports
