// A model of the switch's serial interface that sees nothing but the levels of
// its clock and data-out lines, and drives the data-in line back.
//
// Protocol as the switch decodes it (all sampling on the rising clock edge):
//   start      data falls while the clock is high
//   address    12 bits, least significant first
//   direction  1 = write, 0 = read
//   data       8 bits, least significant first; on a write the switch samples
//              data out, on a read it drives data in
//   trailer    data high, two clock pulses; then idle again
//
// Read timing: bit i is put on data in at the falling clock edge that ends
// the previous pulse (the direction pulse for bit 0), so it has been stable
// for a whole low phase before the clock rises and stays so while the clock
// is high and the PC samples. Data in is released at the falling edge after
// the eighth data pulse. Released, it floats high.
//
// The write of a register takes effect when its eighth data bit is sampled;
// a malformed trailer is counted as a protocol error but does not undo it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/serial_link.h"

namespace emu {

enum class Direction : std::uint8_t { Read, Write };

// One decoded transfer, as the switch saw it on the cable: for a write the
// value sampled from data out (after any injected bit flips, before the
// register hook), for a read the value it drove on data in.
struct Transfer {
  std::uint16_t address;
  std::uint8_t value;
  Direction direction;
  // The rising clock edge of the eighth data bit.
  std::chrono::steady_clock::time_point time;

  bool operator==(const Transfer&) const = default;
};

// One 0x01-then-0x00 pulse of the commit register.
struct Commit {
  bool checksum_ok;
  std::uint8_t sum;  // registers of rows 0..252 plus 0x60B, mod 256
  std::chrono::steady_clock::time_point armed;    // the write of 0x01
  std::chrono::steady_clock::time_point applied;  // the write of 0x00
};

// Which bits an injected flip may hit: data bits latched by writes, bits
// driven on data in by reads, or both. Address and direction bits are never
// flipped, so a flip shows as a wrong value, not as a transfer elsewhere.
enum class FlipTarget : std::uint8_t { WrittenBits = 1, ReadBits = 2, Both = 3 };

// Called once per transfer with the value the register is about to take (a
// write) or to give (a read); the value it returns is latched or driven
// instead. Lets a test make one register fail one pattern exactly.
using RegisterHook = std::function<std::uint8_t(Direction, std::uint16_t address, std::uint8_t value)>;

class EmulatedSwitch {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kRegisterCount = 4096;
  static constexpr std::uint16_t kChecksumRegister = 0x60B;

  // min_settle: a line change sooner than this after the previous one (on
  // either line) is counted as too fast. It is still decoded.
  explicit EmulatedSwitch(std::chrono::nanoseconds min_settle = core::kLineSettleTime);

  // The cable is plugged in with these levels on it; the decoder starts idle
  // and the next change is not timed against anything before it.
  void ConnectCable(bool clock_high, bool data_high);

  // A change of a line as the switch sees it on the cable. A call with the
  // level the line already has is no change and is ignored.
  void SetClock(bool high, Clock::time_point when);
  void SetDataOut(bool high, Clock::time_point when);
  // Level the switch puts on the data-in line (true = high).
  bool DataIn() const { return absent_ || data_in_; }

  // Counts a malformed sequence seen by the cable side, such as the data
  // pins of the port disagreeing (the switch cannot tell what was meant).
  void NoteProtocolError();

  // Registers: masked to 12 bits like the wire. Register 0xFFF is the
  // identity register and keeps 0xDA whatever is written or set.
  std::uint8_t Register(std::uint16_t address) const;
  void SetRegister(std::uint16_t address, std::uint8_t value);
  // Factory values at the registers of the address table, 0 elsewhere, and
  // the checksum of those values in 0x60B.
  void RestoreFactoryValues();
  // Register 0x60B <- the checksum of the table's registers, as a save
  // leaves it; for a test that set registers by hand.
  void StoreChecksum();

  // Fault modes. None is active after construction.
  // No switch on the cable: data in floats high and nothing is decoded.
  void SetAbsent(bool absent);
  // The switch sees this constant data-out level whatever the PC drives;
  // nullopt repairs the line (the switch then sees the level last driven).
  void SetStuckDataOut(std::optional<bool> level);
  // Each bit of the selected kind is flipped with probability `rate` (0..1),
  // decided by a generator seeded with `seed`: the same seed and the same
  // transfers flip the same bits.
  void SetBitFlips(double rate, std::uint64_t seed, FlipTarget target);
  void SetRegisterHook(RegisterHook hook);
  // Called at the end of every commit pulse (the write of 0x00 after 0x01).
  void SetCommitHook(std::function<void(const Commit&)> hook) { commit_hook_ = std::move(hook); }
  // A switch slower than the link: a read bit that it is to drive at a
  // falling clock edge sooner than min_settle after the previous change is
  // driven inverted (its output has not turned yet). Off after construction.
  void SetMisreadWhenTooFast(bool on) { misread_too_fast_ = on; }

  const std::vector<Transfer>& transfers() const { return transfers_; }
  void ClearTransfers() { transfers_.clear(); }
  const std::vector<Commit>& commits() const { return commits_; }
  unsigned long protocol_errors() const { return protocol_errors_; }
  unsigned long too_fast_changes() const { return too_fast_changes_; }
  unsigned long flipped_bits() const { return flipped_bits_; }

 private:
  enum class State : std::uint8_t { Idle, Address, Direction, WriteData, ReadData, Trailer };

  void TimeChange(Clock::time_point when);
  void OnClockRise(Clock::time_point when);
  void OnClockFall();
  void OnDataChangeWhileClockHigh(bool now_high);
  void OnDataChangeWhileClockLow();
  void BeginTransfer();
  void Abandon();
  void FinishWrite(Clock::time_point when);
  void BeginRead();
  void DriveReadBit();
  void ApplyCommitWrite(std::uint8_t value, Clock::time_point when);
  std::uint8_t ChecksumSum() const;
  bool Flip(FlipTarget kind);

  std::chrono::nanoseconds min_settle_;
  std::array<std::uint8_t, kRegisterCount> registers_{};

  // Line levels: as driven by the PC, and as seen by the decoder (they
  // differ while the data line is stuck).
  bool clock_ = true;
  bool data_ = false;
  bool driven_data_ = false;
  bool data_in_ = true;
  std::optional<Clock::time_point> last_change_;
  bool last_change_too_fast_ = false;

  State state_ = State::Idle;
  int bit_ = 0;  // bits of the current phase sampled (or driven) so far
  std::uint16_t address_ = 0;
  std::uint8_t shift_ = 0;  // data bits of a write as sampled
  std::uint8_t read_value_ = 0;
  std::uint8_t driven_value_ = 0;  // read bits as actually driven

  // Commit register: the time of the write of 0x01, while no other value
  // has been written to it since.
  std::optional<Clock::time_point> commit_armed_;

  bool absent_ = false;
  std::optional<bool> stuck_data_;
  std::uint64_t flip_threshold_ = 0;  // flip when the next draw is below it
  bool flip_always_ = false;
  FlipTarget flip_target_ = FlipTarget::Both;
  std::uint64_t prng_state_ = 0;
  RegisterHook hook_;
  std::function<void(const Commit&)> commit_hook_;
  bool misread_too_fast_ = false;

  std::vector<Transfer> transfers_;
  std::vector<Commit> commits_;
  unsigned long protocol_errors_ = 0;
  unsigned long too_fast_changes_ = 0;
  unsigned long flipped_bits_ = 0;
};

}  // namespace emu
