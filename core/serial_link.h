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
// parallel-port cable carries cleanly, and one read of every register of
// the switch (254 reads, some 14,000 line changes) near 0.15 s.
inline constexpr std::chrono::nanoseconds kLineSettleTime = std::chrono::microseconds(10);

// Line-change steps of a transfer, one port write each. A step that drives
// a line to the level the link last drove on it moves nothing: it is owed no
// settle time and waits for none.
inline constexpr int kWriteLineChanges = 72;
inline constexpr int kReadLineChanges = 64;

// Identity check: register 0xFFF of the switch reads 0xDA.
inline constexpr std::uint16_t kIdentityRegister = 0xFFF;
inline constexpr std::uint8_t kIdentityValue = 0xDA;

// One serial link: the port backend it owns, the base address in use, the
// settle time, and the levels it last drove on the port's two output lines.
// Not thread-safe: one thread drives it, one transfer at a time.
//
// Timing: every port write that changes a line sets a deadline, the settle
// time after the write returned; the next change or sample waits for it. A
// write that changes nothing, and whatever else the link does between two
// changes, is done inside that wait, not on top of it. The clock reading
// that sees the deadline pass is handed to the port with the write
// (PortIo::WriteAt) as the time the change begins. A port that times its
// changes by it (the emulated one) has the next deadline counted from it,
// one clock reading per change; any other has it counted from a second
// reading, after the write.
class SerialLink {
 public:
  // nullptr: a link with no port access at all (no ports, every access a no-op).
  explicit SerialLink(std::unique_ptr<PortIo> port, std::chrono::nanoseconds settle = kLineSettleTime);
  // A link on a port it does not own, which must outlive it (a test bench's
  // emulated port, a benchmark's backend).
  explicit SerialLink(PortIo& port, std::chrono::nanoseconds settle = kLineSettleTime);
  // Waits out the settle time of the last change, so that a link made next
  // on the same port cannot change a line sooner.
  ~SerialLink();
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  PortIo& port() { return *port_; }
  const PortIo& port() const { return *port_; }

  // I/O base of the port in use; 0 means no port and no access at all.
  std::uint16_t LptBaseAddress() const { return base_; }
  // The port at `base` becomes the one in use; the link knows none of its
  // line levels, so its first access of each line drives it.
  void SetLptBaseAddress(std::uint16_t base);

  // Base address of LPT(n+1) from the platform's port list; 0 for n > 3 or
  // when the platform lists none, without any access.
  std::uint16_t LptBaseFromBios(std::uint16_t n);
  // The base of LPT(n+1) becomes the port in use, as SetLptBaseAddress; n is
  // remembered so that a missing port can be explained (0xFFFF, no choice,
  // gives no port).
  void SelectPort(std::uint16_t n);
  // The LPT index last selected; 0xFFFF when none was.
  std::uint16_t SelectedPort() const { return selected_; }

  // A flag that asks the passes to stop between two transfers (a signal
  // handler raises it); a transfer itself is never cut short. Not owned.
  void SetStopRequest(const std::atomic<bool>* flag) { stop_ = flag; }
  bool StopRequested() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

  // A recorder of every port write and sample on the port in use (not
  // owned; must outlive its use); nullptr, the default, records nothing.
  // Off, it costs one pointer test per access. A recorder set here does not
  // know the line levels yet, so the link drives each line at its next
  // access as if it did not know them either.
  void SetTrace(WireTrace* trace);
  WireTrace* trace() const { return trace_; }

  // The wait after every line change; the caller chooses it, the link never
  // shortens it by itself. A change already made keeps the wait it was
  // made with.
  std::chrono::nanoseconds LineSettleTime() const { return settle_; }
  void SetLineSettleTime(std::chrono::nanoseconds settle) { settle_ = settle; }

  // Line primitives; no-ops while the base is 0. The first four drive a
  // line: one register write. One that changes the line's level (or a level
  // the link does not know) waits for the settle time of the change before
  // it and is owed its own before the next access; one that does not is
  // made at once and owes nothing.
  void DataHigh();
  void DataLow();
  void ClockHigh();
  void ClockLow();
  // One status read, after the settle time of the last change: 1 when
  // status bit 0x40 is set; 0 while no port is known.
  int SampleDataIn();

  // 72 line-change steps: start, 12 address bits LSB first, direction 1,
  // 8 data bits LSB first, trailer. Returns once the last change is made;
  // its settle time is waited out by the next access. Nothing confirms the
  // write.
  void WriteSwitchRegister(std::uint16_t address, std::uint8_t value);
  // 64 line-change steps and 8 samples, each while the clock is high.
  std::uint8_t ReadSwitchRegister(std::uint16_t address);

  // Register 0xFFF reads 0xDA.
  bool SwitchAnswers();

 private:
  using Clock = std::chrono::steady_clock;

  // What the link holds for a line it cannot know the level of.
  static constexpr int kLevelUnknown = -1;

  // Writes `value` to the register at `offset`: at once when `driven` says
  // the register already holds it, else once the last change has settled. A
  // write that fails leaves both lines unknown.
  void Drive(std::uint8_t offset, std::uint8_t value, int& driven);
  void RecordWrite(std::uint8_t offset, std::uint8_t value, Clock::time_point when);
  void ForgetLineLevels();
  void AwaitSettled();
  // Waits for the deadline of the last change, which is not yet known to
  // have passed; returns the clock reading that saw it pass.
  Clock::time_point SpinUntilSettled();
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
  // The data and control register values last written, or kLevelUnknown.
  int data_driven_ = kLevelUnknown;
  int control_driven_ = kLevelUnknown;
  // No access of the port before this: the settle time after the last
  // change. `settled_`: the link has seen that time pass (a sample waited
  // for it), so the next access needs no clock read.
  Clock::time_point settled_at_{};
  bool settled_ = true;
};

}  // namespace core
