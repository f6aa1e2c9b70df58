// The serial link: line primitives and the two register transfers.
#include "core/serial_link.h"

#include <utility>

#include "core/monotonic_clock.h"
#include "core/wire_trace.h"

namespace core {
namespace {

constexpr std::uint8_t kDataOffset = 0;
constexpr std::uint8_t kStatusOffset = 1;
constexpr std::uint8_t kControlOffset = 2;

// No ports at all: the link finds no base address and stays idle.
class NullPortIo final : public PortIo {
 public:
  void Write(std::uint16_t, std::uint8_t) override {}
  std::uint8_t Read(std::uint16_t) override { return 0xFF; }
  std::uint16_t LptBase(unsigned) override { return 0; }
  std::string Name() const override { return "no port access"; }
};

}  // namespace

SerialLink::SerialLink(std::unique_ptr<PortIo> port, std::chrono::nanoseconds settle)
    : owned_(port ? std::move(port) : std::make_unique<NullPortIo>()), port_(owned_.get()), settle_(settle) {}

SerialLink::SerialLink(PortIo& port, std::chrono::nanoseconds settle) : port_(&port), settle_(settle) {}

SerialLink::~SerialLink() { AwaitSettled(); }

void SerialLink::AwaitSettled() {
  if (!settled_) SpinUntilSettled();
}

// Spins on the monotonic clock: a sleep would overshoot by tens of
// microseconds, a calibrated loop undershoots on fast processors.
SerialLink::Clock::time_point SerialLink::SpinUntilSettled() {
  Clock::time_point now = ReadMonotonicClock();
  while (now < settled_at_) now = ReadMonotonicClock();
  settled_ = true;
  return now;
}

void SerialLink::ForgetLineLevels() {
  data_driven_ = kLevelUnknown;
  control_driven_ = kLevelUnknown;
}

void SerialLink::Drive(std::uint8_t offset, std::uint8_t value, int& driven) {
  if (base_ == 0) return;
  if (driven == value) {
    // The line is known to have this level already: the write moves nothing
    // and is owed no settle time, so it is made at once, inside the wait of
    // the change before it. It is made at all so that a change the cable
    // lost is made now: a lost change then costs one bit, not every bit up
    // to the line's next change.
    port_->Write(static_cast<std::uint16_t>(base_ + offset), value);
    if (trace_ != nullptr) RecordWrite(offset, value, ReadMonotonicClock());
    return;
  }
  const unsigned long faults = port_->FaultCount();
  const auto address = static_cast<std::uint16_t>(base_ + offset);
  // The settle time counts from the moment the port has made the change,
  // whatever the write cost: after the write returns, or, for a backend
  // that times its changes, the moment it took for this one.
  Clock::time_point done;
  if (settled_) {
    port_->Write(address, value);
    done = ReadMonotonicClock();
  } else {
    // The reading that saw the deadline pass is also the time this change
    // begins: a backend that times its changes need not read the clock.
    const Clock::time_point begun = SpinUntilSettled();
    done = port_->WriteAt(address, value, begun) ? begun : ReadMonotonicClock();
  }
  settled_at_ = done + settle_;
  settled_ = false;
  driven = value;
  // A failed write may have left the line anywhere, and a backend that
  // failed once (a lost claim) may have lost the other line too.
  if (port_->FaultCount() != faults) ForgetLineLevels();
  if (trace_ != nullptr) RecordWrite(offset, value, done);
}

void SerialLink::RecordWrite(std::uint8_t offset, std::uint8_t value, Clock::time_point when) {
  if (offset == kDataOffset) {
    trace_->DataWritten(value, when);
  } else {
    trace_->ControlWritten(value, when);
  }
}

void SerialLink::SetLptBaseAddress(std::uint16_t base) {
  base_ = base;
  ForgetLineLevels();
}

void SerialLink::SetTrace(WireTrace* trace) {
  trace_ = trace;
  if (trace_ != nullptr) ForgetLineLevels();
}

void SerialLink::SendBit(bool one) {
  if (one) {
    DataHigh();
  } else {
    DataLow();
  }
  ClockHigh();
  ClockLow();
}

// Start condition and the 12 address bits, least significant first.
void SerialLink::SendStartAndAddress(std::uint16_t address) {
  DataHigh();
  ClockHigh();
  DataLow();  // data falls while the clock is high
  ClockLow();
  for (int bit = 0; bit < 12; ++bit) SendBit(((address >> bit) & 1) != 0);
}

// Data high, two clock pulses; leaves data high and the clock low.
void SerialLink::SendTrailer() {
  DataHigh();
  ClockHigh();
  ClockLow();
  ClockHigh();
  ClockLow();
}

std::uint16_t SerialLink::LptBaseFromBios(std::uint16_t n) {
  if (n >= kLptPorts) return 0;
  return port_->LptBase(n);
}

void SerialLink::SelectPort(std::uint16_t n) {
  selected_ = n < kLptPorts ? n : 0xFFFF;
  SetLptBaseAddress(LptBaseFromBios(n));
}

void SerialLink::DataHigh() { Drive(kDataOffset, kDataHighValue, data_driven_); }
void SerialLink::DataLow() { Drive(kDataOffset, kDataLowValue, data_driven_); }
void SerialLink::ClockHigh() { Drive(kControlOffset, kClockHighValue, control_driven_); }
void SerialLink::ClockLow() { Drive(kControlOffset, kClockLowValue, control_driven_); }

int SerialLink::SampleDataIn() {
  if (base_ == 0) return 0;
  AwaitSettled();
  const std::uint8_t status = port_->Read(static_cast<std::uint16_t>(base_ + kStatusOffset));
  if (trace_ != nullptr) trace_->StatusRead(status);
  return (status & kDataInMask) != 0 ? 1 : 0;
}

void SerialLink::WriteSwitchRegister(std::uint16_t address, std::uint8_t value) {
  SendStartAndAddress(address);
  SendBit(true);  // direction: write
  for (int bit = 0; bit < 8; ++bit) SendBit(((value >> bit) & 1) != 0);
  SendTrailer();
}

std::uint8_t SerialLink::ReadSwitchRegister(std::uint16_t address) {
  SendStartAndAddress(address);
  SendBit(false);  // direction: read; data out stays low through the data phase
  std::uint8_t value = 0;
  for (int bit = 0; bit < 8; ++bit) {
    ClockHigh();
    if (SampleDataIn() != 0) value = static_cast<std::uint8_t>(value | (1u << bit));
    ClockLow();
  }
  SendTrailer();
  return value;
}

bool SerialLink::SwitchAnswers() { return ReadSwitchRegister(kIdentityRegister) == kIdentityValue; }

}  // namespace core
