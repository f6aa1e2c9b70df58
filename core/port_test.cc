// The parallel-port test and the address texts of the LPT Setup page.
#include "core/port_test.h"

#include <time.h>

#include <algorithm>
#include <charconv>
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

// A spin on the clock ends once a reading reaches start + settle; the start
// reading can lag the true time by up to a tick, so the wait can be a tick
// short. Ten ticks keep that within a tenth.
constexpr int kTicksPerSettle = 10;

// What the technician typed, for a message: at most 16 bytes, anything
// unprintable as '?'.
std::string Quoted(std::string_view text) {
  std::string shown = "\"";
  for (char c : text.substr(0, 16)) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  if (text.size() > 16) shown += "...";
  return shown + "\"";
}

std::string Microseconds(std::chrono::microseconds us) { return std::to_string(us.count()) + " us"; }

// Sets the link's settle time back when the measurement ends, however.
class SettleRestorer {
 public:
  explicit SettleRestorer(SerialLink& link) : link_(link), saved_(link.LineSettleTime()) {}
  ~SettleRestorer() { link_.SetLineSettleTime(saved_); }
  SettleRestorer(const SettleRestorer&) = delete;
  SettleRestorer& operator=(const SettleRestorer&) = delete;

 private:
  SerialLink& link_;
  std::chrono::nanoseconds saved_;
};

}  // namespace

std::string PortAddressText(std::uint16_t base) { return base == 0 ? "N/A" : Hex(base); }

std::string RegisterProblemText(const std::vector<RegisterProblem>& problems) {
  const RegisterProblem* unrestored = nullptr;
  const RegisterProblem* unlearnt = nullptr;
  std::size_t unrestored_count = 0;
  std::size_t unlearnt_count = 0;
  for (const RegisterProblem& p : problems) {
    if (p.kind == RegisterProblem::Kind::NotRestored) {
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
    problems_.push_back({RegisterProblem::Kind::NotLearnt, reg, 0, 0});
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
  problems_.push_back({RegisterProblem::Kind::NotRestored, reg, *saved, read_back});
  return pass;
}

std::chrono::nanoseconds SteadyClockTick() {
  using Period = std::chrono::steady_clock::period;
  const std::chrono::nanoseconds period =
      std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double, Period>(1));
  timespec res{};
  if (::clock_getres(CLOCK_MONOTONIC, &res) != 0) return period;
  const std::chrono::nanoseconds tick = std::chrono::seconds(res.tv_sec) + std::chrono::nanoseconds(res.tv_nsec);
  return std::max(tick, period);
}

SettleTimeChoice ParseSettleTime(std::string_view text) { return ParseSettleTime(text, SteadyClockTick()); }

SettleTimeChoice ParseSettleTime(std::string_view text, std::chrono::nanoseconds tick) {
  const std::string range = "give a whole number of microseconds from " + std::to_string(kMinSettleTime.count()) +
                            " to " + std::to_string(kMaxSettleTime.count()) + " (the default is " +
                            std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(kLineSettleTime).count()) +
                            ").";
  if (text.empty()) return {std::nullopt, "No settle time given: " + range};
  const bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    const bool negative = text.size() > 1 && text[0] == '-' &&
                          std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (negative) return {std::nullopt, "A settle time cannot be negative (" + Quoted(text) + "): " + range};
    return {std::nullopt, Quoted(text) + " is not a whole number of microseconds: " + range};
  }
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() ||
      value > static_cast<unsigned long long>(kMaxSettleTime.count())) {
    return {std::nullopt, "A settle time of " + Quoted(text) +
                              " microseconds is longer than the link allows: a full read of the switch would take "
                              "minutes: " + range};
  }
  if (value == 0) {
    return {std::nullopt, "A settle time of 0 leaves the switch no time to follow a line change: " + range};
  }
  const std::chrono::microseconds settle(static_cast<std::chrono::microseconds::rep>(value));
  if (settle < kTicksPerSettle * tick) {
    const auto least = std::chrono::ceil<std::chrono::microseconds>(kTicksPerSettle * tick);
    std::string reason = "This computer's monotonic clock counts in steps of " + std::to_string(tick.count()) +
                         " ns, too coarse to time a settle time of " + Microseconds(settle) + ": ";
    if (least > kMaxSettleTime) return {std::nullopt, reason + "the link cannot be timed on it."};
    return {std::nullopt, reason + "give " + Microseconds(least) + " or more."};
  }
  return {settle, {}};
}

SettleMeasurement MeasureSettleTime(SerialLink& link, std::span<const std::chrono::microseconds> candidates,
                                    int reads) {
  SettleMeasurement m;
  if (link.LptBaseAddress() == 0) {
    m.problem = "No parallel port is in use: choose the port the switch is connected to, then measure again.";
    return m;
  }
  const SettleRestorer restore(link);
  PortIo& io = link.port();
  const unsigned long faults_before = io.FaultCount();
  for (const std::chrono::microseconds settle : candidates) {
    link.SetLineSettleTime(settle);
    SettleTrial trial{settle};
    for (int i = 0; i < reads; ++i) {
      if (link.StopRequested()) {
        if (trial.reads > 0) m.trials.push_back(trial);
        m.problem = "The settle-time measurement was stopped before its end; the settle time stays as it was.";
        return m;
      }
      const std::uint8_t value = link.ReadSwitchRegister(kIdentityRegister);
      ++trial.reads;
      if (io.FaultCount() != faults_before) {
        m.trials.push_back(trial);
        m.problem = "The parallel port failed during the settle-time measurement (" + io.Name() +
                    "): " + (io.LastFault().empty() ? std::string("port access failed") : io.LastFault());
        return m;
      }
      if (value == kIdentityValue) ++trial.good;
    }
    m.trials.push_back(trial);
    if (!trial.passed()) break;
    m.shortest = settle;
  }
  if (m.shortest) m.recommended = std::clamp(2 * *m.shortest, kMinSettleTime, kMaxSettleTime);
  return m;
}

std::string SettleMeasurementText(const SettleMeasurement& m) {
  if (!m.problem.empty()) return m.problem;
  if (m.trials.empty()) return "No settle time was tried.";
  const SettleTrial& last = m.trials.back();
  const std::string each = " (" + std::to_string(last.reads) + " reads each)";
  if (!m.shortest) {
    return "Register 0xFFF did not read 0xDA every time even with a settle time of " + Microseconds(last.settle) +
           " (" + std::to_string(last.good) + " of " + std::to_string(last.reads) +
           " reads did): no settle time tried makes the link reliable. Check that the switch is powered and cabled "
           "to this port and that the port is in SPP (Normal) mode.";
  }
  std::string text = "Every read of register 0xFFF gave 0xDA down to a settle time of " + Microseconds(*m.shortest);
  if (last.passed()) {
    text += each + ", the shortest tried.";
  } else {
    text += each + "; at " + Microseconds(last.settle) + " " + std::to_string(last.good) + " of " +
            std::to_string(last.reads) + " did.";
  }
  return text + " Recommended settle time: " + Microseconds(m.recommended) + " (twice the shortest).";
}

std::string ProbePort(SerialLink& link) {
  PortIo& io = link.port();
  io.ClearFaults();
  if (link.LptBaseAddress() != 0) io.Read(static_cast<std::uint16_t>(link.LptBaseAddress() + 1));
  return PortFault(link);
}

std::string PortFault(const SerialLink& link) {
  const PortIo& io = link.port();
  if (io.FaultCount() == 0) return {};
  // A backend that counts a fault without a text still must not pass as healthy.
  return io.LastFault().empty() ? io.Name() + ": port access failed" : io.LastFault();
}

}  // namespace core
