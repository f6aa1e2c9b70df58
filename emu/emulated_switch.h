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
//
// The commit register 0xF00 holds no value of its own:
//   write 0x01           arms it; an armed one keeps the pulse it has
//   write 0x00           while armed: ends the pulse, recorded as a Commit;
//                        otherwise nothing
//   write another value  nothing
//   read                 0x01 while armed (0x01 written and nothing else
//                        since), 0x00 otherwise
// A pulse shorter than core::CommitWaitMs (3000 ms) is recorded but commits
// no settings: SwitchState keeps only a whole pulse with a good checksum.
// Two faults of the register: kIgnoresWrites (it never arms and reads 0x00)
// and kLosesClose (the 0x00 that would end a pulse never reaches it: it
// stays armed and reads 0x01).
//
// Faults of the cable and of the switch (FaultPlan) are drawn from seeded
// generators, one per kind: the same plan and the same line changes give the
// same faults, bit for bit. A lost or doubled clock edge shifts the decoder,
// so later bits land in other phases and a transfer may reach another
// register with another value, the commit register among them; the next
// start condition resyncs the decoder as it always does. The switch cannot
// know which of its transfers were such strays: transfers() shows what it
// decoded, the counters what was injected.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/monotonic_clock.h"
#include "core/serial_link.h"

namespace emu {

// The settle time the program's own emulated switch (--emulate) needs: a
// read bit it must drive sooner than this after the previous line change
// comes out wrong, as on a switch slower than the link. Below the link's
// 10 us default, so normal use stays clean, and above the 1 us floor a
// technician may choose, so the port test's settle-time measurement finds a
// limit (4 us passes, 3 us fails) instead of the shortest it tries.
inline constexpr std::chrono::nanoseconds kEmulatedSwitchSettle = std::chrono::microseconds(4);

enum class Direction : std::uint8_t { kRead, kWrite };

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

// One fault the plan injected, for a record of what a run's cable did: the
// kind, and how many transfers the switch had decoded before it (so it
// falls in the transfer of that index in the log or in one the switch
// abandoned).
enum class InjectedKind : std::uint8_t { kFlip, kLostEdge, kDoubledEdge, kLostChange };
struct InjectedFault {
  InjectedKind kind;
  unsigned long long before_transfer;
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
enum class FlipTarget : std::uint8_t { kWrittenBits = 1, kReadBits = 2, kBoth = 3 };

enum class CommitFault : std::uint8_t { kNone, kIgnoresWrites, kLosesClose };

// The faults a cable or a bad switch makes, all off in a default plan. Rates
// are probabilities from 0 to 1 per event; 0 (or NaN) never, 1 always.
struct FaultPlan {
  // Seeds every generator of the plan; each kind of fault draws from its
  // own, started from this seed.
  std::uint64_t seed = 0;
  // Independent flips: each data bit of the target is inverted at this rate.
  double flip_rate = 0;
  FlipTarget flip_target = FlipTarget::kBoth;
  // Bursts: at this rate per data bit of the target a burst starts that
  // inverts that bit and the next burst_length - 1 bits of the target, also
  // those of the following transfers. burst_length: 1 or more.
  double burst_rate = 0;
  int burst_length = 4;
  FlipTarget burst_target = FlipTarget::kBoth;
  // Per clock change the switch would see: the change is lost (the switch
  // keeps the old level, so the PC's change back is no change to it) or
  // doubled (edge, opposite edge, edge again, all at once), half each.
  double glitch_rate = 0;
  // Per change of either line the switch would see: the switch does not see
  // it; the line keeps its old level until the PC drives it again.
  double lost_change_rate = 0;
  // Bit 0..7 of every value the switch drives on a read, held at this level.
  std::optional<int> stuck_read_bit = std::nullopt;
  bool stuck_read_level = false;
  CommitFault commit = CommitFault::kNone;
};

// Called once per transfer with the value the register is about to take (a
// write) or to give (a read); the value it returns is latched or driven
// instead. Lets a test make one register fail one pattern exactly.
using RegisterHook = std::function<std::uint8_t(Direction, std::uint16_t address, std::uint8_t value)>;

class EmulatedSwitch {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kRegisterCount = 4096;
  static constexpr std::uint16_t kChecksumRegister = 0x60B;
  // The most transfers transfers() keeps, 1 MiB of them at 16 bytes each. A
  // port test every second is several hundred transfers a second, tens of
  // millions in a day that a window is left open: the log stops growing
  // here. A start-up read and a save (about 1500) fit many times over.
  static constexpr std::size_t kTransferLogLimit = std::size_t{1} << 16;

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
  // The same now: the clock is read only for a call that is a change to the
  // switch, as most writes of a line's own level are not.
  void SetClock(bool high) {
    if (high != clock_) SetClock(high, core::ReadMonotonicClock());
  }
  void SetDataOut(bool high) {
    if (stuck_data_ || high == data_) {
      driven_data_ = high;
    } else {
      SetDataOut(high, core::ReadMonotonicClock());
    }
  }
  // Level the switch puts on the data-in line (true = high).
  bool DataIn() const { return absent_ || data_in_; }

  // Counts a malformed sequence seen by the cable side, such as the data
  // pins of the port disagreeing (the switch cannot tell what was meant).
  void NoteProtocolError();

  // Registers: masked to 12 bits like the wire. Register 0xFFF is the
  // identity register and keeps 0xDA whatever is written or set; register
  // 0xF00 gives what a read of it answers and cannot be set.
  std::uint8_t Register(std::uint16_t address) const;
  // The commit register holds 0x01 written and nothing else since.
  bool CommitArmed() const { return commit_armed_.has_value(); }
  void SetRegister(std::uint16_t address, std::uint8_t value);
  // Factory values at the registers of the address table, 0 elsewhere, and
  // the checksum of those values in 0x60B; the commit register disarmed.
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
  // Replaces every fault of the plan (flips, bursts, glitches, lost changes,
  // the stuck read bit, the commit register's fault) and seeds their
  // generators anew; FaultPlan{} repairs them all. A line that a lost change
  // left at its old level keeps it until the PC drives it again. Throws
  // std::invalid_argument for a burst_length below 1 or a stuck_read_bit
  // outside 0..7.
  void SetFaults(const FaultPlan& plan);
  // Independent flips alone, at `rate` on the target's bits, drawn from a
  // generator seeded with `seed`; the plan's other faults stay as they are.
  void SetBitFlips(double rate, std::uint64_t seed, FlipTarget target);
  void SetRegisterHook(RegisterHook hook);
  // Called at the end of every commit pulse (the write of 0x00 after 0x01).
  void SetCommitHook(std::function<void(const Commit&)> hook) { commit_hook_ = std::move(hook); }
  // A switch slower than the link: a read bit that it is to drive at a
  // falling clock edge sooner than min_settle after the previous change (on
  // either line) is driven inverted (its output has not turned yet). On a
  // link with a settle time below min_settle every read bit is then wrong,
  // as each bit's falling edge follows the rising edge by one settle time
  // and one status read; writes are still latched right. Off after
  // construction.
  void SetMisreadWhenTooFast(bool on) { misread_too_fast_ = on; }

  // The latest transfers decoded, oldest first: all of them up to
  // kTransferLogLimit; a full log drops its older half at once, so it holds
  // at least the latest kTransferLogLimit / 2.
  const std::vector<Transfer>& transfers() const { return transfers_; }
  // Empties the log; transfer_count() goes on counting.
  void ClearTransfers() { transfers_.clear(); }
  // Every transfer decoded since construction, those dropped from the log
  // or cleared included.
  unsigned long long transfer_count() const { return transfer_count_; }
  const std::vector<Commit>& commits() const { return commits_; }
  unsigned long protocol_errors() const { return protocol_errors_; }
  unsigned long too_fast_changes() const { return too_fast_changes_; }
  // Data bits inverted by flips and bursts together (a bit both hit is
  // inverted once and counted once).
  unsigned long flipped_bits() const { return flipped_bits_; }
  unsigned long bursts() const { return bursts_; }
  // Clock changes the switch did not see (glitch lost) and those it saw as
  // three edges (glitch doubled).
  unsigned long lost_glitches() const { return lost_glitches_; }
  unsigned long doubled_glitches() const { return doubled_glitches_; }
  // Changes of either line lost by the lost-change fault.
  unsigned long lost_changes() const { return lost_changes_; }
  // Every fault injected while the record is on, oldest first; bounded as
  // the transfer log is. Off after construction.
  void RecordFaults(bool on) { record_faults_ = on; }
  const std::vector<InjectedFault>& injected() const { return injected_; }

 private:
  enum class State : std::uint8_t { kIdle, kAddress, kDirection, kWriteData, kReadData, kTrailer };

  // Yes-or-no draws at a fixed rate from a seeded SplitMix64 stream.
  class Chance {
   public:
    void Set(double rate, std::uint64_t seed);
    // True at the rate; draws nothing while the rate is 0.
    bool Draw();
    // An even draw from the same stream.
    bool Coin();

   private:
    std::uint64_t threshold_ = 0;  // true when the next draw is below it
    bool always_ = false;
    std::uint64_t state_ = 0;
  };

  void TimeChange(Clock::time_point when);
  void ClockEdge(bool high, Clock::time_point when);
  void OnClockRise(Clock::time_point when);
  void OnClockFall();
  void OnDataChangeWhileClockHigh(bool now_high);
  void OnDataChangeWhileClockLow();
  void BeginTransfer();
  void Abandon();
  void FinishWrite(Clock::time_point when);
  void BeginRead();
  void DriveReadBit();
  void Record(const Transfer& transfer);
  void ApplyCommitWrite(std::uint8_t value, Clock::time_point when);
  std::uint8_t CommitAnswer() const;
  std::uint8_t ChecksumSum() const;
  // Whether the data bit now sampled or driven is inverted by a flip or a burst.
  bool FlipDataBit(FlipTarget kind);
  void NoteFault(InjectedKind kind);

  std::chrono::nanoseconds min_settle_;
  std::array<std::uint8_t, kRegisterCount> registers_{};

  // Line levels: as driven by the PC, and as seen by the decoder (they
  // differ while the data line is stuck, and after a lost change).
  bool clock_ = true;
  bool data_ = false;
  bool driven_data_ = false;
  bool data_in_ = true;
  std::optional<Clock::time_point> last_change_;
  bool last_change_too_fast_ = false;

  State state_ = State::kIdle;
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
  FaultPlan plan_;
  Chance flips_;
  Chance burst_starts_;
  int burst_left_ = 0;  // bits of the running burst still to invert
  Chance glitches_;
  Chance lost_;
  RegisterHook hook_;
  std::function<void(const Commit&)> commit_hook_;
  bool misread_too_fast_ = false;

  std::vector<Transfer> transfers_;
  unsigned long long transfer_count_ = 0;
  std::vector<Commit> commits_;
  unsigned long protocol_errors_ = 0;
  unsigned long too_fast_changes_ = 0;
  unsigned long flipped_bits_ = 0;
  unsigned long bursts_ = 0;
  unsigned long lost_glitches_ = 0;
  unsigned long doubled_glitches_ = 0;
  unsigned long lost_changes_ = 0;
  bool record_faults_ = false;
  std::vector<InjectedFault> injected_;
};

}  // namespace emu
