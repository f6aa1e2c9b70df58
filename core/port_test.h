// The parallel-port test of the LPT Setup page: a read test of the identity
// register and a write test over registers 0x023..0x000, and the address
// texts the page shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/serial_link.h"

namespace core {

// What the page shows for a base address: "N/A" for 0 (no port), else Hex(base).
std::string PortAddressText(std::uint16_t base);

inline constexpr int kReadTestReads = 100;
inline constexpr unsigned kReadTestPassesNeeded = 100;
inline constexpr std::uint16_t kWriteTestFirstRegister = 0x023;  // tested downwards to 0x000
inline constexpr unsigned kWriteTestRegisters = 36;
inline constexpr unsigned kWriteTestPassesNeeded = 35;
inline constexpr std::uint8_t kWritePatternFirst = 0x55;
inline constexpr std::uint8_t kWritePatternSecond = 0xAA;
inline constexpr int kWriteTestStartProgress = 75;
// Reads at most spent learning a register's value before the test: two in a
// row must agree.
inline constexpr int kLearnReads = 4;
// Writes at most of the learnt value after the patterns, each checked by a read.
inline constexpr int kRestoreWrites = 3;

// A register of the write test that the test may have left changed (not
// restored) or did not dare to touch (not learnt).
struct RegisterProblem {
  enum class Kind : std::uint8_t { NotLearnt, NotRestored };
  Kind kind;
  std::uint16_t address;
  std::uint8_t held;   // NotRestored: the value learnt before the test
  std::uint8_t reads;  // NotRestored: what the last check read back
  bool operator==(const RegisterProblem&) const = default;
};

// What the page shows about such registers: the first one not restored by
// address and values (else the first one not learnt by address), the rest
// by number; empty when there are none.
std::string RegisterProblemText(const std::vector<RegisterProblem>& problems);

// Where the test shows what it does, in the order it happens.
class PortTestView {
 public:
  virtual ~PortTestView() = default;
  virtual void ShowProgress(int position) = 0;  // 0..100
  virtual void ShowReadTestDone(bool pass) = 0;
  virtual void ShowWriteTestStarted() = 0;
  virtual void ShowWriteTestDone(bool pass) = 0;
};

// The test's state between the button and the timer tick. Talks to the
// switch through the serial link only; never touches the register image.
class PortTest {
 public:
  explicit PortTest(SerialLink& link) : link_(link) {}

  // Arms both tests: countdown 100, write stage 100, no passes yet.
  void Arm();
  // Nothing armed any more: a later Run touches nothing.
  void Disarm() {
    read_countdown_ = 0;
    write_stage_ = 0;
  }
  // Clears the port's fault record, then runs what is armed of both tests
  // to the end; PortFault() afterwards tells whether the backend failed.
  // Every register of the write test is written back with the value it had
  // before, passed or not, and read back; one that still reads otherwise, or
  // whose value could not be learnt, is listed in register_problems() and
  // makes the write test fail.
  void Run(PortTestView& view);

  bool read_test_pending() const { return read_countdown_ > 0; }
  bool write_test_pending() const { return write_stage_ == kWriteStageArmed; }
  unsigned read_passes() const { return read_passes_; }
  unsigned write_passes() const { return write_passes_; }
  // In test order (0x023 first); cleared by Arm().
  const std::vector<RegisterProblem>& register_problems() const { return problems_; }

 private:
  static constexpr int kWriteStageArmed = 100;

  void RunReadTest(PortTestView& view);
  void RunWriteTest(PortTestView& view);
  // One register of the write test; true when it passed both patterns.
  bool TestRegister(std::uint16_t reg);

  SerialLink& link_;
  int read_countdown_ = 0;  // idle until armed: a stray tick does nothing
  int write_stage_ = 0;
  unsigned read_passes_ = 0;
  unsigned write_passes_ = 0;
  std::vector<RegisterProblem> problems_;
};

// A settle time typed by a technician, in whole microseconds.
inline constexpr std::chrono::microseconds kMinSettleTime{1};
inline constexpr std::chrono::microseconds kMaxSettleTime{1000};

struct SettleTimeChoice {
  std::optional<std::chrono::microseconds> settle;  // set when accepted
  std::string reason;                               // why refused; empty when accepted
};

// Accepts a decimal integer from 1 to 1000 (digits only, no sign, unit or
// space) that the monotonic clock can time: a spin on a clock that ticks
// every `tick` can end up to one tick early, so the settle time must be ten
// ticks at least. The first form asks the system for the tick.
SettleTimeChoice ParseSettleTime(std::string_view text);
SettleTimeChoice ParseSettleTime(std::string_view text, std::chrono::nanoseconds tick);
// How finely the clock behind std::chrono::steady_clock counts, as the
// system reports it (clock_getres of CLOCK_MONOTONIC; 1 ns on Linux).
std::chrono::nanoseconds SteadyClockTick();

// The settle-time measurement: register 0xFFF read `reads` times at each
// settle time, longest first, until one of the reads gives something other
// than 0xDA. Only reads, so no register of the switch changes.
inline constexpr std::chrono::microseconds kSettleCandidates[] = {
    std::chrono::microseconds(100), std::chrono::microseconds(50), std::chrono::microseconds(20),
    std::chrono::microseconds(10),  std::chrono::microseconds(8),  std::chrono::microseconds(6),
    std::chrono::microseconds(5),   std::chrono::microseconds(4),  std::chrono::microseconds(3),
    std::chrono::microseconds(2),   std::chrono::microseconds(1)};
inline constexpr int kSettleReads = 50;

struct SettleTrial {
  std::chrono::microseconds settle;
  int reads = 0;  // reads made (fewer than asked when the measurement stopped)
  int good = 0;   // of them, reads that gave 0xDA
  bool passed() const { return reads > 0 && good == reads; }
};

struct SettleMeasurement {
  std::vector<SettleTrial> trials;  // in the order tried, longest first
  // The shortest settle time at which every read gave 0xDA, every longer
  // one tried having passed too; none when the first already failed. When
  // the measurement stopped early (a problem), the shortest so far.
  std::optional<std::chrono::microseconds> shortest;
  // Twice the shortest, within 1..1000 us; 0 when there is none. The factor
  // is the margin for what the measurement did not see: a warmer cable, a
  // moved plug, a busier computer that stretches every access a little.
  // It is not raised to the default: on a short, clean cable a faster link
  // is the point of measuring.
  std::chrono::microseconds recommended{0};
  // Empty when the measurement ran to its end; otherwise what stopped it
  // and what to do (no port, a port fault, a stop request).
  std::string problem;
  bool ok() const { return problem.empty() && shortest.has_value(); }
};

// Measures on the link's port in use; `candidates` must be in descending
// order. The link's settle time is the same afterwards as before.
SettleMeasurement MeasureSettleTime(SerialLink& link,
                                    std::span<const std::chrono::microseconds> candidates = kSettleCandidates,
                                    int reads = kSettleReads);
// What a technician is told: the shortest, where it failed, the
// recommendation, or why there is none.
std::string SettleMeasurementText(const SettleMeasurement& measurement);

// Clears the port's fault record and reads the status register of the port
// in use once, which makes a backend open the port now; returns the
// backend's fault text, empty when it saw none. No line changes, so the
// switch sees nothing; with no port known it touches nothing.
std::string ProbePort(SerialLink& link);
// The backend's fault text since the last clear; empty when it saw none.
std::string PortFault(const SerialLink& link);

}  // namespace core
