// The two-wire serial link to the switch, bit-banged on the parallel port.
//
//   line      register        high         low     connector
//   clock     control (b+2)   write 0x04   0x05    pin 1, strobe (inverted by the port)
//   data out  data    (b+0)   write 0x0F   0x00    pins 2-5 together
//   data in   status  (b+1)   bit 0x40 set clear   pin 10, acknowledge
//
// Control bit 0x04 keeps the initialise line high in both clock values.
#pragma once

#include <chrono>
#include <cstdint>

namespace core {

// I/O base of the port in use; 0 means no port and no access at all.
extern std::uint16_t LptBaseAddress;

inline constexpr std::uint8_t kDataHighValue = 0x0F;
inline constexpr std::uint8_t kDataLowValue = 0x00;
inline constexpr std::uint8_t kClockHighValue = 0x04;
inline constexpr std::uint8_t kClockLowValue = 0x05;
inline constexpr std::uint8_t kDataInMask = 0x40;

// Wait after every line change. The switch's limits are not published; the
// original tool busy-looped 2303 iterations, a few microseconds on the PCs
// of its day. 10 us is several times that, so a clock of 50 kHz at most,
// and keeps a full read of the switch (16256 line changes) near 0.17 s.
inline constexpr std::chrono::nanoseconds kLineSettleTime = std::chrono::microseconds(10);

inline constexpr int kWriteLineChanges = 72;
inline constexpr int kReadLineChanges = 64;

// Base address of LPT(n+1) from the platform's port list; 0 for n > 3 or
// when the platform lists none, without any access.
std::uint16_t LptBaseFromBios(std::uint16_t n);

// Line primitives: one register access each; no-ops while LptBaseAddress is 0.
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

// The wait actually used; never shorter than kLineSettleTime unless a test
// or the emulated mode asks for a shorter one explicitly.
std::chrono::nanoseconds LineSettleTime();
void SetLineSettleTime(std::chrono::nanoseconds settle);

// Identity check: register 0xFFF of the switch reads 0xDA.
inline constexpr std::uint16_t kIdentityRegister = 0xFFF;
inline constexpr std::uint8_t kIdentityValue = 0xDA;
bool SwitchAnswers();

}  // namespace core
