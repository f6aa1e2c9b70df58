// The serial link: line primitives and the two register transfers.
#include "core/serial_link.h"

#include <utility>

#include "core/wire_trace.h"

namespace core {
namespace {

using Clock = std::chrono::steady_clock;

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

SerialLink::~SerialLink() = default;

// Spins on the monotonic clock: a sleep would overshoot by tens of
// microseconds, a calibrated loop undershoots on fast processors.
void SerialLink::SettleWait() const {
  const Clock::time_point until = Clock::now() + settle_;
  while (Clock::now() < until) {
  }
}

void SerialLink::WriteData(std::uint8_t value) {
  if (base_ == 0) return;
  port_->Write(base_, value);
  if (trace_ != nullptr) trace_->DataWritten(value);
  SettleWait();
}

void SerialLink::WriteControl(std::uint8_t value) {
  if (base_ == 0) return;
  port_->Write(static_cast<std::uint16_t>(base_ + 2), value);
  if (trace_ != nullptr) trace_->ControlWritten(value);
  SettleWait();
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
  base_ = LptBaseFromBios(n);
}

void SerialLink::DataHigh() { WriteData(kDataHighValue); }
void SerialLink::DataLow() { WriteData(kDataLowValue); }
void SerialLink::ClockHigh() { WriteControl(kClockHighValue); }
void SerialLink::ClockLow() { WriteControl(kClockLowValue); }

int SerialLink::SampleDataIn() {
  if (base_ == 0) return 0;
  const std::uint8_t status = port_->Read(static_cast<std::uint16_t>(base_ + 1));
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
