// The parallel-port test.
#include "core/port_test.h"

#include <optional>

#include "core/hex.h"
#include "core/port_io.h"
#include "core/serial_link.h"

namespace core {
namespace {

// "1 register was" / "2 registers were".
std::string CountText(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " register was" : " registers were");
}

}  // namespace

std::string RegisterProblemText(const std::vector<RegisterProblem>& problems) {
  const RegisterProblem* unrestored = nullptr;
  const RegisterProblem* unlearnt = nullptr;
  std::size_t unrestored_count = 0;
  std::size_t unlearnt_count = 0;
  for (const RegisterProblem& p : problems) {
    if (p.kind == RegisterProblem::Kind::kNotRestored) {
      if (unrestored_count++ == 0) unrestored = &p;
    } else {
      if (unlearnt_count++ == 0) unlearnt = &p;
    }
  }
  // Four lines of the page at most: the first changed register in full,
  // the rest by number.
  if (unrestored != nullptr) {
    std::string text = "Register " + Hex(unrestored->address, 3) + " could not be restored: it reads " +
                       Hex(unrestored->reads, 2) + ", it held " + Hex(unrestored->held, 2) + ".";
    if (unrestored_count > 1) text += " Nor could " + std::to_string(unrestored_count - 1) + " more.";
    if (unlearnt_count > 0) text += " " + CountText(unlearnt_count) + " not tested.";
    // The register keeps the wrong value until Save writes every register
    // from the settings; a second test would only learn the wrong value.
    return text + (unrestored_count == 1 ? " Check the cable; Save writes it again."
                                         : " Check the cable; Save writes them again.");
  }
  if (unlearnt != nullptr) {
    std::string text =
        "Register " + Hex(unlearnt->address, 3) + " was not tested: no two reads in a row agreed.";
    if (unlearnt_count > 1) {
      text += (unlearnt_count == 2 ? " Nor was " : " Nor were ") + std::to_string(unlearnt_count - 1) + " more.";
    }
    return text + " Check the cable and run the test again.";
  }
  return {};
}

void PortTest::Arm() {
  read_countdown_ = kReadTestReads;
  write_stage_ = kWriteStageArmed;
  read_passes_ = 0;
  write_passes_ = 0;
  problems_.clear();
}

void PortTest::Run(PortTestView& view) {
  if (!read_test_pending() && !write_test_pending()) return;
  link_.port().ClearFaults();
  if (read_test_pending()) RunReadTest(view);
  if (write_test_pending()) RunWriteTest(view);
}

void PortTest::RunReadTest(PortTestView& view) {
  for (; read_countdown_ > 0; --read_countdown_) {
    if (link_.ReadSwitchRegister(kIdentityRegister) == kIdentityValue) ++read_passes_;
    if (read_countdown_ % 10 == 0) view.ShowProgress((kReadTestReads - read_countdown_) / 2);
  }
  view.ShowReadTestDone(read_passes_ >= kReadTestPassesNeeded);
}

void PortTest::RunWriteTest(PortTestView& view) {
  view.ShowWriteTestStarted();
  view.ShowProgress(kWriteTestStartProgress);
  for (int r = kWriteTestFirstRegister; r >= 0; --r) {
    if (TestRegister(static_cast<std::uint16_t>(r))) ++write_passes_;
    if (r % 10 == 0) view.ShowProgress((100 - r) / 2 + 50);
  }
  write_stage_ = 0;
  view.ShowWriteTestDone(write_passes_ >= kWriteTestPassesNeeded && problems_.empty());
}

// One register, on the cable:
//   learn    read, read, ...   until two reads in a row agree, at most
//                              kLearnReads; none agree: nothing is written
//                              and the register does not pass
//   first    write 0x55, read  no 0x55 back: on to restore, no pass
//   second   write 0xAA, read  0xAA back: a pass
//   restore  write saved, read repeated until the read gives saved, at most
//                              kRestoreWrites times; still otherwise: reported
// Healthy: 4 reads, 3 writes (not 3 and 3): one flipped bit in a lone read or an unchecked write-back went unseen.
// Two faults that agree still pass unseen: the same wrong byte read twice in
// a row, or a write-back latched wrong and read back as meant.
bool PortTest::TestRegister(std::uint16_t reg) {
  std::optional<std::uint8_t> saved;
  std::uint8_t previous = link_.ReadSwitchRegister(reg);
  for (int reads = 1; reads < kLearnReads && !saved; ++reads) {
    const std::uint8_t value = link_.ReadSwitchRegister(reg);
    if (value == previous) saved = value;
    previous = value;
  }
  if (!saved) {
    problems_.push_back({RegisterProblem::Kind::kNotLearnt, reg, 0, 0});
    return false;
  }

  link_.WriteSwitchRegister(reg, kWritePatternFirst);
  bool pass = false;
  if (link_.ReadSwitchRegister(reg) == kWritePatternFirst) {
    link_.WriteSwitchRegister(reg, kWritePatternSecond);
    pass = link_.ReadSwitchRegister(reg) == kWritePatternSecond;
  }

  std::uint8_t read_back = 0;
  for (int writes = 0; writes < kRestoreWrites; ++writes) {
    link_.WriteSwitchRegister(reg, *saved);
    read_back = link_.ReadSwitchRegister(reg);
    if (read_back == *saved) return pass;
  }
  problems_.push_back({RegisterProblem::Kind::kNotRestored, reg, *saved, read_back});
  return pass;
}

}  // namespace core
