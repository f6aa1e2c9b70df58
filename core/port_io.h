// The port-access seam: every parallel-port register access of a link goes
// through the PortIo it owns.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace core {

inline constexpr unsigned kLptPorts = 4;  // LPT1..LPT4

class PortIo {
 public:
  virtual ~PortIo() = default;

  // Writes one byte to an I/O address. Failures are recorded, never thrown.
  virtual void Write(std::uint16_t address, std::uint8_t value) = 0;
  // Write, from a caller that read the monotonic clock right before the
  // call (`now`) and made no other access since. A backend that times its
  // writes (the emulated switch) takes `now` as the moment of this one
  // instead of reading the clock again, and returns true: a wait that is
  // owed from the change may count from `now`. Any other writes as Write
  // does and returns false: the change is made only when the call returns.
  virtual bool WriteAt(std::uint16_t address, std::uint8_t value, std::chrono::steady_clock::time_point now) {
    static_cast<void>(now);
    Write(address, value);
    return false;
  }
  // Reads one byte from an I/O address; 0xFF (floating bus) on failure.
  virtual std::uint8_t Read(std::uint16_t address) = 0;
  // Base address of LPT(index+1) as the platform lists it; 0 where none.
  virtual std::uint16_t LptBase(unsigned index) = 0;
  // Short human-readable name ("ppdev", "direct I/O", "emulated switch").
  virtual std::string Name() const = 0;
  // Why LPT(index+1) cannot be used now, in words for the user (what is
  // wrong and what to do); empty when nothing is known against it. Asked
  // when LptBase(index) gives 0, or after an access to the port failed.
  virtual std::string NoPortReason(unsigned /*index*/) { return {}; }

  // Port health: the platform errors seen since the last ClearFaults. The
  // switch itself never acknowledges, but a failed open, claim or ioctl is
  // seen here, so a save or a port test can tell that nothing went out.
  unsigned long FaultCount() const { return fault_count_; }
  const std::string& LastFault() const { return last_fault_; }
  void ClearFaults() {
    fault_count_ = 0;
    last_fault_.clear();
  }

 protected:
  // Backends call this on every failed access. Repeated faults with the same
  // text are counted without copying the text again.
  void RecordFault(const std::string& message) {
    ++fault_count_;
    if (last_fault_ != message) last_fault_ = message;
  }

 private:
  unsigned long fault_count_ = 0;
  std::string last_fault_;
};

}  // namespace core
