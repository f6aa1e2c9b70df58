// The two-wire serial link to the switch, bit-banged on the parallel port.
//
//   line      register        high         low     connector
//   clock     control (b+2)   write 0x04   0x05    pin 1, strobe (inverted by the port)
//   data out  data    (b+0)   write 0x0F   0x00    pins 2-5 together
//   data in   status  (b+1)   bit 0x40 set clear   pin 10, acknowledge
//
// Control bit 0x04 keeps the initialise line high in both clock values.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/port_io.h"

namespace core {

class WireTrace;

inline constexpr std::uint8_t kDataHighValue = 0x0F;
inline constexpr std::uint8_t kDataLowValue = 0x00;
inline constexpr std::uint8_t kClockHighValue = 0x04;
inline constexpr std::uint8_t kClockLowValue = 0x05;
inline constexpr std::uint8_t kDataInMask = 0x40;

// Wait after every line change. The switch's timing limits are not
// published; 10 us keeps the clock at 50 kHz at most, well inside what a
// parallel-port cable carries cleanly, and a full read of the switch (16256
// line changes) near 0.17 s.
inline constexpr std::chrono::nanoseconds kLineSettleTime = std::chrono::microseconds(10);

inline constexpr int kWriteLineChanges = 72;
inline constexpr int kReadLineChanges = 64;

// Identity check: register 0xFFF of the switch reads 0xDA.
inline constexpr std::uint16_t kIdentityRegister = 0xFFF;
inline constexpr std::uint8_t kIdentityValue = 0xDA;

// One serial link: the port backend it owns, the base address in use and the
// settle time. Not thread-safe: one thread drives it, one transfer at a time.
class SerialLink {
 public:
  // nullptr: a link with no port access at all (no ports, every access a no-op).
  explicit SerialLink(std::unique_ptr<PortIo> port, std::chrono::nanoseconds settle = kLineSettleTime);
  // A link on a port it does not own, which must outlive it (a test bench's
  // emulated port, a benchmark's backend).
  explicit SerialLink(PortIo& port, std::chrono::nanoseconds settle = kLineSettleTime);
  ~SerialLink();
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  PortIo& port() { return *port_; }
  const PortIo& port() const { return *port_; }

  // I/O base of the port in use; 0 means no port and no access at all.
  std::uint16_t LptBaseAddress() const { return base_; }
  void SetLptBaseAddress(std::uint16_t base) { base_ = base; }

  // Base address of LPT(n+1) from the platform's port list; 0 for n > 3 or
  // when the platform lists none, without any access.
  std::uint16_t LptBaseFromBios(std::uint16_t n);
  // The base of LPT(n+1) becomes the port in use; n is remembered so that a
  // missing port can be explained (0xFFFF, no choice, gives no port).
  void SelectPort(std::uint16_t n);
  // The LPT index last selected; 0xFFFF when none was.
  std::uint16_t SelectedPort() const { return selected_; }

  // A flag that asks the passes to stop between two transfers (a signal
  // handler raises it); a transfer itself is never cut short. Not owned.
  void SetStopRequest(const std::atomic<bool>* flag) { stop_ = flag; }
  bool StopRequested() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

  // A recorder of every line change and sample on the port in use (not
  // owned; must outlive its use); nullptr, the default, records nothing.
  // Off, it costs one pointer test per access.
  void SetTrace(WireTrace* trace) { trace_ = trace; }
  WireTrace* trace() const { return trace_; }

  // The wait after every line change; the caller chooses it, the link never
  // shortens it by itself.
  std::chrono::nanoseconds LineSettleTime() const { return settle_; }
  void SetLineSettleTime(std::chrono::nanoseconds settle) { settle_ = settle; }

  // Line primitives: one register access each; no-ops while the base is 0.
  // The first four are line changes and are followed by the settle wait.
  void DataHigh();
  void DataLow();
  void ClockHigh();
  void ClockLow();
  // 1 when status bit 0x40 is set; 0 while no port is known.
  int SampleDataIn();

  // 72 line changes: start, 12 address bits LSB first, direction 1, 8 data
  // bits LSB first, trailer. Nothing confirms the write.
  void WriteSwitchRegister(std::uint16_t address, std::uint8_t value);
  // 64 line changes and 8 samples, each while the clock is high.
  std::uint8_t ReadSwitchRegister(std::uint16_t address);

  // Register 0xFFF reads 0xDA.
  bool SwitchAnswers();

 private:
  void WriteData(std::uint8_t value);
  void WriteControl(std::uint8_t value);
  void SettleWait() const;
  void SendBit(bool one);
  void SendStartAndAddress(std::uint16_t address);
  void SendTrailer();

  std::unique_ptr<PortIo> owned_;
  PortIo* port_;
  std::uint16_t base_ = 0;
  std::uint16_t selected_ = 0xFFFF;
  std::chrono::nanoseconds settle_;
  const std::atomic<bool>* stop_ = nullptr;
  WireTrace* trace_ = nullptr;
};

}  // namespace core
