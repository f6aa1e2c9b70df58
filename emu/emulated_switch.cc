// The switch model: line-level decoder, register file, commit register and
// fault injection.
#include "emu/emulated_switch.h"

#include <cmath>
#include <utility>

#include "core/config_transfer.h"
#include "core/register_image.h"

namespace emu {
namespace {

constexpr std::uint16_t kAddressMask = 0xFFF;
constexpr int kAddressBits = 12;
constexpr int kDataBits = 8;
constexpr int kTrailerPulses = 2;

// Enough for a start-up read, a save and a long port test; a longer record
// grows the vector now and then, never per line change.
constexpr std::size_t kTransferReserve = 8192;

// SplitMix64: tiny, fast and defined bit for bit, so a seed gives the same flips
// with every compiler and standard library.
std::uint64_t NextRandom(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool Hits(FlipTarget target, FlipTarget kind) {
  return (static_cast<unsigned>(target) & static_cast<unsigned>(kind)) != 0;
}

}  // namespace

EmulatedSwitch::EmulatedSwitch(std::chrono::nanoseconds min_settle) : min_settle_(min_settle) {
  transfers_.reserve(kTransferReserve);
  commits_.reserve(16);
  RestoreFactoryValues();
}

void EmulatedSwitch::ConnectCable(bool clock_high, bool data_high) {
  clock_ = clock_high;
  driven_data_ = data_high;
  data_ = stuck_data_.value_or(data_high);
  data_in_ = true;
  state_ = State::Idle;
  last_change_.reset();
}

void EmulatedSwitch::SetClock(bool high, Clock::time_point when) {
  if (high == clock_) return;
  clock_ = high;
  if (absent_) return;
  TimeChange(when);
  if (high) {
    OnClockRise(when);
  } else {
    OnClockFall();
  }
}

void EmulatedSwitch::SetDataOut(bool high, Clock::time_point when) {
  driven_data_ = high;
  if (stuck_data_) return;
  if (high == data_) return;
  data_ = high;
  if (absent_) return;
  TimeChange(when);
  if (clock_) {
    OnDataChangeWhileClockHigh(high);
  } else {
    OnDataChangeWhileClockLow();
  }
}

void EmulatedSwitch::NoteProtocolError() {
  if (!absent_) ++protocol_errors_;
}

std::uint8_t EmulatedSwitch::Register(std::uint16_t address) const { return registers_[address & kAddressMask]; }

void EmulatedSwitch::SetRegister(std::uint16_t address, std::uint8_t value) {
  const std::uint16_t reg = address & kAddressMask;
  if (reg == core::kIdentityRegister) return;
  registers_[reg] = value;
}

void EmulatedSwitch::RestoreFactoryValues() {
  registers_.fill(0);
  // The spare rows share address 0x000 with row 0 and carry no register of
  // their own, so they must not overwrite row 0's default.
  for (int row = 0; row < core::kRegisterRows; ++row) {
    if (!core::IsTransferredRow(row)) continue;
    registers_[core::RegisterAddressTable[row] & kAddressMask] = core::DefaultRegisterValues[row];
  }
  registers_[core::kIdentityRegister] = core::kIdentityValue;
  // A switch leaves the factory with a checksum that matches its settings.
  StoreChecksum();
  commit_armed_.reset();
}

void EmulatedSwitch::SetAbsent(bool absent) {
  absent_ = absent;
  state_ = State::Idle;
  data_in_ = true;
  last_change_.reset();
}

void EmulatedSwitch::SetStuckDataOut(std::optional<bool> level) {
  stuck_data_ = level;
  data_ = level.value_or(driven_data_);
}

void EmulatedSwitch::SetBitFlips(double rate, std::uint64_t seed, FlipTarget target) {
  flip_target_ = target;
  prng_state_ = seed;
  flip_always_ = rate >= 1.0;
  // 2^64 * rate; a NaN or a rate of 0 or below never flips.
  flip_threshold_ = (rate > 0.0 && !flip_always_) ? static_cast<std::uint64_t>(std::ldexp(rate, 64)) : 0;
}

void EmulatedSwitch::SetRegisterHook(RegisterHook hook) { hook_ = std::move(hook); }

void EmulatedSwitch::TimeChange(Clock::time_point when) {
  last_change_too_fast_ = last_change_ && when - *last_change_ < min_settle_;
  if (last_change_too_fast_) ++too_fast_changes_;
  last_change_ = when;
}

void EmulatedSwitch::OnClockRise(Clock::time_point when) {
  switch (state_) {
    case State::Idle:
      return;
    case State::Address:
      if (data_) address_ = static_cast<std::uint16_t>(address_ | (1u << bit_));
      if (++bit_ == kAddressBits) state_ = State::Direction;
      return;
    case State::Direction:
      if (data_) {
        state_ = State::WriteData;
        bit_ = 0;
        shift_ = 0;
      } else {
        BeginRead();
      }
      return;
    case State::WriteData: {
      bool bit = data_;
      if (Flip(FlipTarget::WrittenBits)) bit = !bit;
      if (bit) shift_ = static_cast<std::uint8_t>(shift_ | (1u << bit_));
      if (++bit_ == kDataBits) FinishWrite(when);
      return;
    }
    case State::ReadData:
      // The PC samples data in now; the bit stays driven until the clock falls.
      if (++bit_ == kDataBits) {
        transfers_.push_back({address_, driven_value_, Direction::Read, when});
        state_ = State::Trailer;
        bit_ = 0;
      }
      return;
    case State::Trailer:
      if (!data_) {
        ++protocol_errors_;
        Abandon();
        return;
      }
      if (++bit_ == kTrailerPulses) state_ = State::Idle;
      return;
  }
}

void EmulatedSwitch::OnClockFall() {
  if (state_ == State::ReadData) {
    DriveReadBit();
  } else if (state_ == State::Trailer) {
    data_in_ = true;
  }
}

void EmulatedSwitch::OnDataChangeWhileClockHigh(bool now_high) {
  if (!now_high) {
    // Start condition; in the middle of a transfer it restarts decoding.
    if (state_ != State::Idle) ++protocol_errors_;
    BeginTransfer();
    return;
  }
  // Data only ever changes while the clock is low, except for the start.
  if (state_ != State::Idle) {
    ++protocol_errors_;
    Abandon();
  }
}

void EmulatedSwitch::OnDataChangeWhileClockLow() {
  // During a read's data phase the PC holds data out low.
  if (state_ == State::ReadData) ++protocol_errors_;
}

void EmulatedSwitch::BeginTransfer() {
  state_ = State::Address;
  bit_ = 0;
  address_ = 0;
  data_in_ = true;
}

void EmulatedSwitch::Abandon() {
  state_ = State::Idle;
  data_in_ = true;
}

void EmulatedSwitch::FinishWrite(Clock::time_point when) {
  transfers_.push_back({address_, shift_, Direction::Write, when});
  const std::uint8_t value = hook_ ? hook_(Direction::Write, address_, shift_) : shift_;
  if (address_ == core::CommitRegister) ApplyCommitWrite(value, when);
  if (address_ != core::kIdentityRegister) registers_[address_] = value;
  state_ = State::Trailer;
  bit_ = 0;
}

void EmulatedSwitch::BeginRead() {
  read_value_ = registers_[address_];
  if (hook_) read_value_ = hook_(Direction::Read, address_, read_value_);
  driven_value_ = 0;
  state_ = State::ReadData;
  bit_ = 0;
}

void EmulatedSwitch::DriveReadBit() {
  bool bit = ((read_value_ >> bit_) & 1u) != 0;
  if (Flip(FlipTarget::ReadBits)) bit = !bit;
  if (misread_too_fast_ && last_change_too_fast_) bit = !bit;
  data_in_ = bit;
  if (bit) driven_value_ = static_cast<std::uint8_t>(driven_value_ | (1u << bit_));
}

void EmulatedSwitch::ApplyCommitWrite(std::uint8_t value, Clock::time_point when) {
  if (value == 0x01) {
    commit_armed_ = when;
    return;
  }
  if (value == 0x00 && commit_armed_) {
    const std::uint8_t sum = ChecksumSum();
    commits_.push_back({sum == 0, sum, *commit_armed_, when});
    if (commit_hook_) commit_hook_(commits_.back());
  }
  commit_armed_.reset();
}

void EmulatedSwitch::StoreChecksum() {
  registers_[kChecksumRegister] = 0;
  registers_[kChecksumRegister] = static_cast<std::uint8_t>(0x100 - ChecksumSum());
}

std::uint8_t EmulatedSwitch::ChecksumSum() const {
  unsigned sum = registers_[kChecksumRegister];
  for (int row = 0; row <= core::kLastRegisterRow; ++row) sum += registers_[core::RegisterAddressTable[row] & kAddressMask];
  return static_cast<std::uint8_t>(sum);
}

bool EmulatedSwitch::Flip(FlipTarget kind) {
  if (!Hits(flip_target_, kind)) return false;
  if (!flip_always_ && flip_threshold_ == 0) return false;
  const bool flip = flip_always_ || NextRandom(prng_state_) < flip_threshold_;
  if (flip) ++flipped_bits_;
  return flip;
}

}  // namespace emu
