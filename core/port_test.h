// The parallel-port test: a read test of the identity register and a write
// test over registers 0x023..0x000, through the serial link only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/serial_link.h"

namespace core {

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
  enum class Kind : std::uint8_t { kNotLearnt, kNotRestored };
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

}  // namespace core
