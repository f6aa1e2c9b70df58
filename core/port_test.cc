// The parallel-port test and the address texts of the LPT Setup page.
#include "core/port_test.h"

#include "core/port_io.h"
#include "core/serial_link.h"

namespace core {
namespace {

// Nibble value of a hexadecimal digit, -1 for any other byte.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string NumberToHex(std::uint16_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value & 0xF]);
    value = static_cast<std::uint16_t>(value >> 4);
  } while (value != 0);
  return "0x" + digits;
}

std::string PortAddressText(std::uint16_t base) { return base == 0 ? "N/A" : NumberToHex(base); }

std::uint16_t HexToNumber(std::string_view text) {
  std::uint16_t value = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) continue;
    value = static_cast<std::uint16_t>((value << 4) | digit);
  }
  return value;
}

void PortTest::Arm() {
  read_countdown_ = kReadTestReads;
  write_stage_ = kWriteStageArmed;
  read_passes_ = 0;
  write_passes_ = 0;
}

void PortTest::Run(PortTestView& view) {
  if (!read_test_pending() && !write_test_pending()) return;
  CurrentPortIo().ClearFaults();
  if (read_test_pending()) RunReadTest(view);
  if (write_test_pending()) RunWriteTest(view);
}

void PortTest::RunReadTest(PortTestView& view) {
  for (; read_countdown_ > 0; --read_countdown_) {
    if (ReadSwitchRegister(kIdentityRegister) == kIdentityValue) ++read_passes_;
    if (read_countdown_ % 10 == 0) view.ShowProgress((kReadTestReads - read_countdown_) / 2);
  }
  view.ShowReadTestDone(read_passes_ >= kReadTestPassesNeeded);
}

void PortTest::RunWriteTest(PortTestView& view) {
  view.ShowWriteTestStarted();
  view.ShowProgress(kWriteTestStartProgress);
  for (int r = kWriteTestFirstRegister; r >= 0; --r) {
    const auto reg = static_cast<std::uint16_t>(r);
    const std::uint8_t saved = ReadSwitchRegister(reg);
    WriteSwitchRegister(reg, kWritePatternFirst);
    bool pass = false;
    if (ReadSwitchRegister(reg) == kWritePatternFirst) {
      WriteSwitchRegister(reg, kWritePatternSecond);
      pass = ReadSwitchRegister(reg) == kWritePatternSecond;
    }
    WriteSwitchRegister(reg, saved);
    if (pass) ++write_passes_;
    if (r % 10 == 0) view.ShowProgress((100 - r) / 2 + 50);
  }
  write_stage_ = 0;
  view.ShowWriteTestDone(write_passes_ >= kWriteTestPassesNeeded);
}

std::string ProbePort() {
  PortIo& io = CurrentPortIo();
  io.ClearFaults();
  if (LptBaseAddress != 0) io.Read(static_cast<std::uint16_t>(LptBaseAddress + 1));
  return PortFault();
}

std::string PortFault() {
  const PortIo& io = CurrentPortIo();
  if (io.FaultCount() == 0) return {};
  // A backend that counts a fault without a text still must not pass as healthy.
  return io.LastFault().empty() ? io.Name() + ": port access failed" : io.LastFault();
}

}  // namespace core
