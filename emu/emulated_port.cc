// The emulated parallel port: register accesses turned into line levels for
// the emulated switch.
#include "emu/emulated_port.h"

#include <cstdio>

namespace emu {
namespace {

constexpr std::uint8_t kDataOffset = 0;
constexpr std::uint8_t kStatusOffset = 1;
constexpr std::uint8_t kControlOffset = 2;
constexpr std::uint8_t kDataPins = 0x0F;  // pins 2-5, tied together on the cable
constexpr std::uint8_t kStrobeBit = 0x01;

}  // namespace

EmulatedPort::EmulatedPort(EmulatedSwitch& device, Bases bases, unsigned cabled)
    : device_(device), bases_(bases), cabled_(cabled) {
  if (cabled_ < core::kLptPorts && PortOf(bases_[cabled_]) == cabled_ &&
      PortOf(static_cast<std::uint16_t>(bases_[cabled_] + kRegisterSpan - 1)) == cabled_) {
    cabled_base_ = bases_[cabled_];
  }
  const Registers power_on;
  device_.ConnectCable((power_on.control & kStrobeBit) == 0, (power_on.data & 1u) != 0);
}

void EmulatedPort::Write(std::uint16_t address, std::uint8_t value) { Store(address, value, false, {}); }

bool EmulatedPort::WriteAt(std::uint16_t address, std::uint8_t value, Clock::time_point now) {
  Store(address, value, true, now);
  return true;
}

void EmulatedPort::Store(std::uint16_t address, std::uint8_t value, bool timed, Clock::time_point now) {
  const unsigned port = PortOf(address);
  if (port == kNoPort) {
    RecordMissingPort(address);
    return;
  }
  if (port == cabled_ && !refusal_.empty()) {
    RecordFault(refusal_);
    return;
  }
  const auto offset = static_cast<std::uint8_t>(address - bases_[port]);
  // A trace stamps every access; the switch needs a time only for a change
  // it sees, and reads the clock itself for one when none is given here.
  if (tracing_) {
    if (!timed) now = Clock::now();
    timed = true;
    trace_.push_back({port, offset, true, value, now});
  }
  Registers& regs = registers_[port];
  bool moved = false;
  if (offset == kDataOffset) {
    moved = ((regs.data ^ value) & 1u) != 0;
    regs.data = value;
  } else if (offset == kControlOffset) {
    moved = ((regs.control ^ value) & kStrobeBit) != 0;
    regs.control = value;
  } else {
    return;  // the status register is read-only: its bits are input pins
  }
  if (port != cabled_) return;
  ++line_writes_;
  if (moved) ++level_changes_;
  if (offset == kDataOffset) {
    const std::uint8_t pins = value & kDataPins;
    if (pins != 0 && pins != kDataPins) device_.NoteProtocolError();
    const bool high = (value & 1u) != 0;
    if (timed) {
      device_.SetDataOut(high, now);
    } else {
      device_.SetDataOut(high);
    }
  } else {
    // The port hardware inverts the strobe pin: control bit 0x01 set pulls
    // the clock line low (0x05), clear leaves it high (0x04).
    const bool high = (value & kStrobeBit) == 0;
    if (timed) {
      device_.SetClock(high, now);
    } else {
      device_.SetClock(high);
    }
  }
}

std::uint8_t EmulatedPort::Read(std::uint16_t address) {
  const unsigned port = PortOf(address);
  if (port == kNoPort) {
    RecordMissingPort(address);
    return 0xFF;
  }
  if (port == cabled_ && !refusal_.empty()) {
    RecordFault(refusal_);
    return 0xFF;
  }
  const auto offset = static_cast<std::uint8_t>(address - bases_[port]);
  std::uint8_t value = 0;
  if (offset == kDataOffset) {
    value = registers_[port].data;
  } else if (offset == kControlOffset) {
    value = registers_[port].control;
  } else {
    // With no switch attached the acknowledge input floats high as well.
    const bool data_in = port != cabled_ || device_.DataIn();
    value = static_cast<std::uint8_t>(kStatusIdleBits | (data_in ? kStatusDataIn : 0));
  }
  if (tracing_) trace_.push_back({port, offset, false, value, Clock::now()});
  return value;
}

std::uint16_t EmulatedPort::LptBase(unsigned index) { return index < core::kLptPorts ? bases_[index] : 0; }

std::string EmulatedPort::NoPortReason(unsigned index) { return index == cabled_ ? refusal_ : std::string(); }

void EmulatedPort::StartTrace(std::size_t reserve) {
  trace_.reserve(reserve);
  tracing_ = true;
}

unsigned EmulatedPort::ListedPortOf(std::uint16_t address) const {
  for (unsigned port = 0; port < core::kLptPorts; ++port) {
    const std::uint16_t base = bases_[port];
    if (base != 0 && address >= base && address - base < kRegisterSpan) return port;
  }
  return kNoPort;
}

void EmulatedPort::RecordMissingPort(std::uint16_t address) {
  char text[48];
  std::snprintf(text, sizeof text, "no emulated parallel port at 0x%X", static_cast<unsigned>(address));
  RecordFault(text);
}

}  // namespace emu
