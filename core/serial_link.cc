// The serial link: line primitives and the two register transfers.
#include "core/serial_link.h"

#include "core/port_io.h"

namespace core {

std::uint16_t LptBaseAddress = 0;

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds settle_time = kLineSettleTime;

// Spins on the monotonic clock: a sleep would overshoot by tens of
// microseconds, a calibrated loop undershoots on fast processors.
void SettleWait() {
  const Clock::time_point until = Clock::now() + settle_time;
  while (Clock::now() < until) {
  }
}

void WriteData(std::uint8_t value) {
  if (LptBaseAddress == 0) return;
  CurrentPortIo().Write(LptBaseAddress, value);
  SettleWait();
}

void WriteControl(std::uint8_t value) {
  if (LptBaseAddress == 0) return;
  CurrentPortIo().Write(static_cast<std::uint16_t>(LptBaseAddress + 2), value);
  SettleWait();
}

void SendBit(bool one) {
  if (one) {
    DataHigh();
  } else {
    DataLow();
  }
  ClockHigh();
  ClockLow();
}

// Start condition and the 12 address bits, least significant first.
void SendStartAndAddress(std::uint16_t address) {
  DataHigh();
  ClockHigh();
  DataLow();  // data falls while the clock is high
  ClockLow();
  for (int bit = 0; bit < 12; ++bit) SendBit(((address >> bit) & 1) != 0);
}

// Data high, two clock pulses; leaves data high and the clock low.
void SendTrailer() {
  DataHigh();
  ClockHigh();
  ClockLow();
  ClockHigh();
  ClockLow();
}

}  // namespace

std::uint16_t LptBaseFromBios(std::uint16_t n) {
  if (n >= 4) return 0;
  return CurrentPortIo().LptBase(n);
}

void DataHigh() { WriteData(kDataHighValue); }
void DataLow() { WriteData(kDataLowValue); }
void ClockHigh() { WriteControl(kClockHighValue); }
void ClockLow() { WriteControl(kClockLowValue); }

int SampleDataIn() {
  if (LptBaseAddress == 0) return 0;
  const std::uint8_t status = CurrentPortIo().Read(static_cast<std::uint16_t>(LptBaseAddress + 1));
  return (status & kDataInMask) != 0 ? 1 : 0;
}

void WriteSwitchRegister(std::uint16_t address, std::uint8_t value) {
  SendStartAndAddress(address);
  SendBit(true);  // direction: write
  for (int bit = 0; bit < 8; ++bit) SendBit(((value >> bit) & 1) != 0);
  SendTrailer();
}

std::uint8_t ReadSwitchRegister(std::uint16_t address) {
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

std::chrono::nanoseconds LineSettleTime() { return settle_time; }

void SetLineSettleTime(std::chrono::nanoseconds settle) { settle_time = settle; }

bool SwitchAnswers() { return ReadSwitchRegister(kIdentityRegister) == kIdentityValue; }

}  // namespace core
