// The two lines driven into the switch model as the link drives them, with
// made-up timestamps, and every call kept so that it can be played again
// into another switch, with one change left out or made three.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "emu/emulated_switch.h"

namespace emu {

// One call into the switch: a level on the clock or on the data-out line.
struct LineCall {
  bool clock;
  bool high;
  std::chrono::steady_clock::time_point time;
};

// Drives the two lines as the link does, one line write per `step`;
// `keep_calls` keeps every call for calls().
class LineDriver {
 public:
  using Clock = std::chrono::steady_clock;

  LineDriver(EmulatedSwitch& device, std::chrono::nanoseconds step, bool keep_calls = false)
      : device_(device), step_(step), keep_calls_(keep_calls) {
    device_.ConnectCable(false, true);  // how a transfer leaves the lines
  }

  void ClockTo(bool high) {
    time_ += step_;
    if (high != clock_) ++changes_;
    clock_ = high;
    if (keep_calls_) calls_.push_back({true, high, time_});
    device_.SetClock(high, time_);
  }
  void DataTo(bool high) {
    time_ += step_;
    if (high != data_) ++changes_;
    data_ = high;
    if (keep_calls_) calls_.push_back({false, high, time_});
    device_.SetDataOut(high, time_);
  }
  void Start() {
    DataTo(true);
    ClockTo(true);
    DataTo(false);
    ClockTo(false);
  }
  void Bit(bool one) {
    DataTo(one);
    ClockTo(true);
    ClockTo(false);
  }
  void Address(std::uint16_t address) {
    for (int bit = 0; bit < 12; ++bit) Bit(((address >> bit) & 1) != 0);
  }
  void Trailer() {
    DataTo(true);
    ClockTo(true);
    ClockTo(false);
    ClockTo(true);
    ClockTo(false);
  }
  void Write(std::uint16_t address, std::uint8_t value) {
    Start();
    Address(address);
    Bit(true);
    for (int bit = 0; bit < 8; ++bit) Bit(((value >> bit) & 1) != 0);
    Trailer();
  }
  std::uint8_t Read(std::uint16_t address) {
    Start();
    Address(address);
    Bit(false);
    std::uint8_t value = 0;
    for (int bit = 0; bit < 8; ++bit) {
      ClockTo(true);
      if (device_.DataIn()) value = static_cast<std::uint8_t>(value | (1u << bit));
      ClockTo(false);
    }
    Trailer();
    return value;
  }
  // Moves the made-up clock on without a line change.
  void Wait(std::chrono::nanoseconds span) { time_ += span; }
  Clock::time_point now() const { return time_; }
  // Changes that moved a line; writes of a line's level again do not count.
  unsigned long changes() const { return changes_; }
  const std::vector<LineCall>& calls() const { return calls_; }

 private:
  EmulatedSwitch& device_;
  std::chrono::nanoseconds step_;
  bool keep_calls_;
  bool clock_ = false;
  bool data_ = true;
  unsigned long changes_ = 0;
  Clock::time_point time_ = Clock::time_point{} + std::chrono::seconds(1);
  std::vector<LineCall> calls_;
};

// How call `edited` is played again: as it was, left out, or as the level,
// its opposite and the level again at the same time.
enum class CallEdit : std::uint8_t { kKeep, kDrop, kTriple };

// Plays `calls` into `device` (its cable connected as LineDriver leaves it),
// with call number `edited` changed as `edit` says.
inline void Replay(EmulatedSwitch& device, const std::vector<LineCall>& calls, std::size_t edited = 0,
                   CallEdit edit = CallEdit::kKeep) {
  device.ConnectCable(false, true);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const LineCall& c = calls[i];
    const auto set = [&](bool high) {
      if (c.clock) {
        device.SetClock(high, c.time);
      } else {
        device.SetDataOut(high, c.time);
      }
    };
    if (i == edited && edit == CallEdit::kDrop) continue;
    set(c.high);
    if (i == edited && edit == CallEdit::kTriple) {
      set(!c.high);
      set(c.high);
    }
  }
}

}  // namespace emu
