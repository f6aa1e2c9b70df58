// The switch model: line-level decoder, register file, commit register and
// fault injection.
#include "emu/emulated_switch.h"

#include <cmath>
#include <stdexcept>
#include <string>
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
// grows the vector now and then up to the log's limit, never per line change.
constexpr std::size_t kTransferReserve = 8192;

// SplitMix64: tiny, fast and defined bit for bit, so a seed gives the same flips
// with every compiler and standard library.
std::uint64_t Mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t NextRandom(std::uint64_t& state) { return Mix(state += 0x9E3779B97F4A7C15ull); }

// The start of the generator of fault kind `kind` for a plan's seed. The
// independent flips (kind 0) take the seed itself, as SetBitFlips always
// did; the others a mixed seed, since SplitMix64 streams that start a
// multiple of its increment apart are the same stream shifted.
enum class Stream : std::uint64_t { kFlips, kBursts, kGlitches, kLostChanges };

std::uint64_t StreamSeed(std::uint64_t seed, Stream kind) {
  if (kind == Stream::kFlips) return seed;
  return Mix(seed ^ (static_cast<std::uint64_t>(kind) * 0xD1B54A32D192ED03ull));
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
  state_ = State::kIdle;
  last_change_.reset();
}

void EmulatedSwitch::SetClock(bool high, Clock::time_point when) {
  if (high == clock_) return;
  if (absent_) {
    clock_ = high;
    return;
  }
  if (lost_.Draw()) {
    ++lost_changes_;
    NoteFault(InjectedKind::kLostChange);
    return;
  }
  if (glitches_.Draw()) {
    if (glitches_.Coin()) {
      ++lost_glitches_;
      NoteFault(InjectedKind::kLostEdge);
      return;
    }
    // Ringing on the clock line: three edges within the one change.
    ++doubled_glitches_;
    NoteFault(InjectedKind::kDoubledEdge);
    TimeChange(when);
    ClockEdge(high, when);
    ClockEdge(!high, when);
    ClockEdge(high, when);
    return;
  }
  TimeChange(when);
  ClockEdge(high, when);
}

void EmulatedSwitch::ClockEdge(bool high, Clock::time_point when) {
  clock_ = high;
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
  if (absent_) {
    data_ = high;
    return;
  }
  if (lost_.Draw()) {
    ++lost_changes_;
    NoteFault(InjectedKind::kLostChange);
    return;
  }
  data_ = high;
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

std::uint8_t EmulatedSwitch::Register(std::uint16_t address) const {
  const std::uint16_t reg = address & kAddressMask;
  return reg == core::CommitRegister ? CommitAnswer() : registers_[reg];
}

void EmulatedSwitch::SetRegister(std::uint16_t address, std::uint8_t value) {
  const std::uint16_t reg = address & kAddressMask;
  if (reg == core::kIdentityRegister || reg == core::CommitRegister) return;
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
  state_ = State::kIdle;
  data_in_ = true;
  last_change_.reset();
}

void EmulatedSwitch::SetStuckDataOut(std::optional<bool> level) {
  stuck_data_ = level;
  data_ = level.value_or(driven_data_);
}

void EmulatedSwitch::SetFaults(const FaultPlan& plan) {
  if (plan.burst_length < 1) {
    throw std::invalid_argument("a burst of flips must be 1 bit long at least, not " +
                                std::to_string(plan.burst_length));
  }
  if (plan.stuck_read_bit && (*plan.stuck_read_bit < 0 || *plan.stuck_read_bit > 7)) {
    throw std::invalid_argument("a stuck read bit must be bit 0 to 7 of the value, not bit " +
                                std::to_string(*plan.stuck_read_bit));
  }
  plan_ = plan;
  flips_.Set(plan.flip_rate, StreamSeed(plan.seed, Stream::kFlips));
  burst_starts_.Set(plan.burst_rate, StreamSeed(plan.seed, Stream::kBursts));
  burst_left_ = 0;
  glitches_.Set(plan.glitch_rate, StreamSeed(plan.seed, Stream::kGlitches));
  lost_.Set(plan.lost_change_rate, StreamSeed(plan.seed, Stream::kLostChanges));
  // A register that ignores its writes has lost any pulse it had begun.
  if (plan.commit == CommitFault::kIgnoresWrites) commit_armed_.reset();
}

void EmulatedSwitch::SetBitFlips(double rate, std::uint64_t seed, FlipTarget target) {
  plan_.flip_rate = rate;
  plan_.flip_target = target;
  flips_.Set(rate, StreamSeed(seed, Stream::kFlips));
}

void EmulatedSwitch::SetRegisterHook(RegisterHook hook) { hook_ = std::move(hook); }

void EmulatedSwitch::TimeChange(Clock::time_point when) {
  last_change_too_fast_ = last_change_ && when - *last_change_ < min_settle_;
  if (last_change_too_fast_) ++too_fast_changes_;
  last_change_ = when;
}

void EmulatedSwitch::OnClockRise(Clock::time_point when) {
  switch (state_) {
    case State::kIdle:
      return;
    case State::kAddress:
      if (data_) address_ = static_cast<std::uint16_t>(address_ | (1u << bit_));
      if (++bit_ == kAddressBits) state_ = State::kDirection;
      return;
    case State::kDirection:
      if (data_) {
        state_ = State::kWriteData;
        bit_ = 0;
        shift_ = 0;
      } else {
        BeginRead();
      }
      return;
    case State::kWriteData: {
      bool bit = data_;
      if (FlipDataBit(FlipTarget::kWrittenBits)) bit = !bit;
      if (bit) shift_ = static_cast<std::uint8_t>(shift_ | (1u << bit_));
      if (++bit_ == kDataBits) FinishWrite(when);
      return;
    }
    case State::kReadData:
      // The PC samples data in now; the bit stays driven until the clock falls.
      if (++bit_ == kDataBits) {
        Record({address_, driven_value_, Direction::kRead, when});
        state_ = State::kTrailer;
        bit_ = 0;
      }
      return;
    case State::kTrailer:
      if (!data_) {
        ++protocol_errors_;
        Abandon();
        return;
      }
      if (++bit_ == kTrailerPulses) state_ = State::kIdle;
      return;
  }
}

void EmulatedSwitch::OnClockFall() {
  if (state_ == State::kReadData) {
    DriveReadBit();
  } else if (state_ == State::kTrailer) {
    data_in_ = true;
  }
}

void EmulatedSwitch::OnDataChangeWhileClockHigh(bool now_high) {
  if (!now_high) {
    // Start condition; in the middle of a transfer it restarts decoding.
    if (state_ != State::kIdle) ++protocol_errors_;
    BeginTransfer();
    return;
  }
  // Data only ever changes while the clock is low, except for the start.
  if (state_ != State::kIdle) {
    ++protocol_errors_;
    Abandon();
  }
}

void EmulatedSwitch::OnDataChangeWhileClockLow() {
  // During a read's data phase the PC holds data out low.
  if (state_ == State::kReadData) ++protocol_errors_;
}

void EmulatedSwitch::BeginTransfer() {
  state_ = State::kAddress;
  bit_ = 0;
  address_ = 0;
  data_in_ = true;
}

void EmulatedSwitch::Abandon() {
  state_ = State::kIdle;
  data_in_ = true;
}

void EmulatedSwitch::FinishWrite(Clock::time_point when) {
  Record({address_, shift_, Direction::kWrite, when});
  const std::uint8_t value = hook_ ? hook_(Direction::kWrite, address_, shift_) : shift_;
  if (address_ == core::CommitRegister) {
    ApplyCommitWrite(value, when);
  } else if (address_ != core::kIdentityRegister) {
    registers_[address_] = value;
  }
  state_ = State::kTrailer;
  bit_ = 0;
}

void EmulatedSwitch::BeginRead() {
  read_value_ = Register(address_);
  if (hook_) read_value_ = hook_(Direction::kRead, address_, read_value_);
  driven_value_ = 0;
  state_ = State::kReadData;
  bit_ = 0;
}

void EmulatedSwitch::DriveReadBit() {
  bool bit = ((read_value_ >> bit_) & 1u) != 0;
  if (plan_.stuck_read_bit == bit_) bit = plan_.stuck_read_level;
  if (FlipDataBit(FlipTarget::kReadBits)) bit = !bit;
  if (misread_too_fast_ && last_change_too_fast_) bit = !bit;
  data_in_ = bit;
  if (bit) driven_value_ = static_cast<std::uint8_t>(driven_value_ | (1u << bit_));
}

void EmulatedSwitch::Record(const Transfer& transfer) {
  // Dropping half at once keeps the cost of a full log to one move per
  // kTransferLogLimit / 2 transfers, and the vector never reallocates again.
  if (transfers_.size() >= kTransferLogLimit) {
    transfers_.erase(transfers_.begin(), transfers_.begin() + kTransferLogLimit / 2);
  }
  transfers_.push_back(transfer);
  ++transfer_count_;
}

void EmulatedSwitch::ApplyCommitWrite(std::uint8_t value, Clock::time_point when) {
  if (plan_.commit == CommitFault::kIgnoresWrites) return;
  if (plan_.commit == CommitFault::kLosesClose && value == 0x00 && commit_armed_) return;
  // A second 0x01 leaves the pulse running from the first, and a value
  // that is neither state is no command: a write that the cable disturbed
  // can then always be read back and sent again, and never ends or restarts
  // a pulse unseen.
  if (value == 0x01) {
    if (!commit_armed_) commit_armed_ = when;
    return;
  }
  if (value != 0x00 || !commit_armed_) return;
  const std::uint8_t sum = ChecksumSum();
  commits_.push_back({sum == 0, sum, *commit_armed_, when});
  commit_armed_.reset();
  if (commit_hook_) commit_hook_(commits_.back());
}

std::uint8_t EmulatedSwitch::CommitAnswer() const { return commit_armed_ ? 0x01 : 0x00; }

void EmulatedSwitch::StoreChecksum() {
  registers_[kChecksumRegister] = 0;
  registers_[kChecksumRegister] = static_cast<std::uint8_t>(0x100 - ChecksumSum());
}

std::uint8_t EmulatedSwitch::ChecksumSum() const {
  unsigned sum = registers_[kChecksumRegister];
  for (int row = 0; row <= core::kLastRegisterRow; ++row) sum += registers_[core::RegisterAddressTable[row] & kAddressMask];
  return static_cast<std::uint8_t>(sum);
}

bool EmulatedSwitch::FlipDataBit(FlipTarget kind) {
  // The independent flips draw for every bit of their target whatever a
  // burst does, so turning bursts on leaves them as they were.
  bool flip = Hits(plan_.flip_target, kind) && flips_.Draw();
  if (Hits(plan_.burst_target, kind)) {
    if (burst_left_ > 0) {
      --burst_left_;
      flip = true;
    } else if (burst_starts_.Draw()) {
      ++bursts_;
      burst_left_ = plan_.burst_length - 1;
      flip = true;
    }
  }
  if (flip) {
    ++flipped_bits_;
    NoteFault(InjectedKind::kFlip);
  }
  return flip;
}

void EmulatedSwitch::NoteFault(InjectedKind kind) {
  if (!record_faults_) return;
  if (injected_.size() >= kTransferLogLimit) {
    injected_.erase(injected_.begin(), injected_.begin() + kTransferLogLimit / 2);
  }
  injected_.push_back({kind, transfer_count_});
}

void EmulatedSwitch::Chance::Set(double rate, std::uint64_t seed) {
  state_ = seed;
  always_ = rate >= 1.0;
  // 2^64 * rate; a NaN or a rate of 0 or below never hits.
  threshold_ = (rate > 0.0 && !always_) ? static_cast<std::uint64_t>(std::ldexp(rate, 64)) : 0;
}

bool EmulatedSwitch::Chance::Draw() {
  if (always_) return true;
  if (threshold_ == 0) return false;
  return NextRandom(state_) < threshold_;
}

bool EmulatedSwitch::Chance::Coin() { return (NextRandom(state_) >> 63) != 0; }

}  // namespace emu
