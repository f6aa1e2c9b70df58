// An emulated standard parallel port (SPP) with the emulated switch on its
// cable, behind the same port seam as the real backends.
//
//   register        pins                      what the switch sees
//   data    (b+0)   2-5 = bits 0-3            data out (bit 0; bits 0-3 must agree)
//   status  (b+1)   10, acknowledge = 0x40    data in, driven by the switch
//   control (b+2)   1, strobe = bit 0x01      clock (see EmulatedPort::Write)
//
// Only a change of level reaches the switch: writing a line's level again
// is still an access (traced, and counted by line_writes()), but the switch
// neither decodes nor times it, and level_changes() does not count it. The
// switch times every change it sees: by the caller's clock reading for a
// WriteAt, else by a reading of its own taken only then, so that a write
// that changes nothing for the switch reads no clock (unless traced).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/port_io.h"
#include "emu/emulated_switch.h"

namespace emu {

class EmulatedPort final : public core::PortIo {
 public:
  using Clock = std::chrono::steady_clock;
  using Bases = std::array<std::uint16_t, core::kLptPorts>;

  // LPT1 at 0x378, no LPT2..LPT4.
  static constexpr Bases kDefaultBases = {0x378, 0, 0, 0};

  // Status bits other than data in, as a port reads them with nothing else
  // driving its inputs: error, select, paper-out and the reserved bits float
  // high; busy floats high too and reads as 0 (the port inverts it).
  static constexpr std::uint8_t kStatusIdleBits = 0x3F;
  static constexpr std::uint8_t kStatusDataIn = 0x40;

  // One register access, for line-level checks in tests.
  struct Access {
    unsigned port;        // 0 = LPT1
    std::uint8_t offset;  // 0 data, 1 status, 2 control
    bool write;
    std::uint8_t value;  // written, or read
    Clock::time_point time;
  };

  // `bases`: the base address of LPT1..LPT4 as the platform would list them,
  // 0 for none. `cabled`: the LPT whose cable leads to `device` (not owned);
  // the other listed ports have nothing attached. The port starts as a PC
  // leaves it after power-on: data 0x00 (data out low), control 0x04 (clock
  // high).
  explicit EmulatedPort(EmulatedSwitch& device, Bases bases = kDefaultBases, unsigned cabled = 0);

  // Writes a port register; an address of no listed port records a fault.
  void Write(std::uint16_t address, std::uint8_t value) override;
  // The same, the write timed by `now` (the caller's reading right before):
  // the switch takes the change as made then. Returns true.
  bool WriteAt(std::uint16_t address, std::uint8_t value, Clock::time_point now) override;
  // Reads a port register; 0xFF and a fault for an address of no listed port.
  std::uint8_t Read(std::uint16_t address) override;
  std::uint16_t LptBase(unsigned index) override;
  std::string Name() const override { return "emulated switch"; }
  // The refusal text for the cabled port while it is refused; empty otherwise.
  std::string NoPortReason(unsigned index) override;

  // The cabled port is held by another program from now on, as a real port
  // whose claim failed: it stays listed, every access to it records
  // `reason` as a fault (reads give 0xFF) and reaches no switch.
  void RefuseAccess(std::string reason) { refusal_ = std::move(reason); }

  EmulatedSwitch& device() { return device_; }
  const EmulatedSwitch& device() const { return device_; }

  // Trace of every access to a listed port, off until started. `reserve`
  // entries are allocated up front.
  void StartTrace(std::size_t reserve = 4096);
  void StopTrace() { tracing_ = false; }
  void ClearTrace() { trace_.clear(); }
  const std::vector<Access>& trace() const { return trace_; }

  // Writes to the data and control registers of the cabled port, whether
  // they move a line or not.
  unsigned long line_writes() const { return line_writes_; }
  // Of those, the writes that moved the clock or the data-out line as the
  // port drives it (strobe bit 0x01, data bit 0): what the switch sees and
  // what a settle time is owed for.
  unsigned long level_changes() const { return level_changes_; }

 private:
  static constexpr std::uint8_t kRegisterSpan = 3;
  static constexpr unsigned kNoPort = core::kLptPorts;

  struct Registers {
    std::uint8_t data = 0x00;
    std::uint8_t control = 0x04;
  };

  // Index of the listed port that `address` belongs to, or kNoPort.
  unsigned PortOf(std::uint16_t address) const {
    if (cabled_base_ != 0 && address >= cabled_base_ && address - cabled_base_ < kRegisterSpan) return cabled_;
    return ListedPortOf(address);
  }
  unsigned ListedPortOf(std::uint16_t address) const;
  void RecordMissingPort(std::uint16_t address);
  // Write and WriteAt: `now` is the caller's reading when `timed`.
  void Store(std::uint16_t address, std::uint8_t value, bool timed, Clock::time_point now);

  EmulatedSwitch& device_;
  Bases bases_;
  unsigned cabled_;
  // The cabled port's base, for the one comparison that finds nearly every
  // access; 0 when another listed port's registers overlap it (the first
  // listed one wins) or none is cabled.
  std::uint16_t cabled_base_ = 0;
  std::string refusal_;
  std::array<Registers, core::kLptPorts> registers_{};
  bool tracing_ = false;
  std::vector<Access> trace_;
  unsigned long line_writes_ = 0;
  unsigned long level_changes_ = 0;
};

}  // namespace emu
