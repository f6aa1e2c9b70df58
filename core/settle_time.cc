// The settle time's parse and measurement.
#include "core/settle_time.h"

#include <time.h>

#include <algorithm>
#include <charconv>

#include "core/port_io.h"
#include "core/serial_link.h"

namespace core {
namespace {

// A spin on the clock ends once a reading reaches start + settle; the start
// reading can lag the true time by up to a tick, so the wait can be a tick
// short. Ten ticks keep that within a tenth.
constexpr int kTicksPerSettle = 10;

// What the technician typed, for a message: at most 16 bytes, anything
// unprintable as '?'.
std::string Quoted(std::string_view text) {
  // Bytes from 0x80 up come out as '?' whether char is signed or not: as negative values they fail
  // the first test, as large ones the second. The dots appear from the 17th byte on.
  std::string shown = "\"";
  for (char c : text.substr(0, 16)) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  if (text.size() > 16) shown += "...";
  return shown + "\"";
}

std::string Microseconds(std::chrono::microseconds us) { return std::to_string(us.count()) + " us"; }

// Sets the link's settle time back when the measurement ends, however.
class SettleRestorer {
 public:
  // The old time is read as this object is built, so it has to exist before the first
  // SetLineSettleTime of the measurement; each return after that point then sets it back.
  explicit SettleRestorer(SerialLink& link) : link_(link), saved_(link.LineSettleTime()) {}
  ~SettleRestorer() { link_.SetLineSettleTime(saved_); }
  SettleRestorer(const SettleRestorer&) = delete;
  SettleRestorer& operator=(const SettleRestorer&) = delete;

 private:
  SerialLink& link_;
  std::chrono::nanoseconds saved_;
};

}  // namespace

std::chrono::nanoseconds SteadyClockTick() {
  using Period = std::chrono::steady_clock::period;
  // Rounded up, so that a period below a nanosecond gives 1 ns, not 0, which would leave the tick
  // check in ParseSettleTime without effect.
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
  // Has to come before the digit test, since all_of is true for an empty text.
  if (text.empty()) return {std::nullopt, "No settle time given: " + range};
  const bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    // The size test sends a lone "-" on to the next message: "-5" is called negative, while "-"
    // and "-5us" are called no whole number.
    const bool negative = text.size() > 1 && text[0] == '-' &&
                          std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (negative) return {std::nullopt, "A settle time cannot be negative (" + Quoted(text) + "): " + range};
    return {std::nullopt, Quoted(text) + " is not a whole number of microseconds: " + range};
  }
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With digits only, from_chars can fail only on overflow, and it then leaves value at 0. Testing
  // ec here, before the test for 0, makes a 30-digit number be refused as too long, not as zero.
  // Leading zeros pass: "0005" is 5.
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
  // At a tick of 250 ns ten ticks are 2500 ns: 2 us is refused, and least rounds up to 3 us, the
  // smallest whole number that passes. At 1 ns the limit is 10 ns, so even 1 us passes.
  if (settle < kTicksPerSettle * tick) {
    const auto least = std::chrono::ceil<std::chrono::microseconds>(kTicksPerSettle * tick);
    std::string reason = "This computer's monotonic clock counts in steps of " + std::to_string(tick.count()) +
                         " ns, too coarse to time a settle time of " + Microseconds(settle) + ": ";
    // With a tick above 100 us, ten ticks exceed 1000 us; no value could pass both checks, so none
    // is suggested.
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
      // Tested before the value is: a byte read through a failing port must not count as good,
      // even if it happens to be the right one.
      if (io.FaultCount() != faults_before) {
        m.trials.push_back(trial);
        m.problem = "The parallel port failed during the settle-time measurement (" + io.Name() +
                    "): " + (io.LastFault().empty() ? std::string("port access failed") : io.LastFault());
        return m;
      }
      if (value == kIdentityValue) ++trial.good;
    }
    m.trials.push_back(trial);
    // The failed trial is already in the list, which lets SettleMeasurementText say where the link
    // failed. Stopping here keeps shortest true to its meaning: no longer candidate failed. With
    // reads at 0 no trial passes, so the first one ends the loop.
    if (!trial.passed()) break;
    m.shortest = settle;
  }
  if (m.shortest) m.recommended = std::clamp(2 * *m.shortest, kMinSettleTime, kMaxSettleTime);
  return m;
}

std::string SettleMeasurementText(const SettleMeasurement& m) {
  if (!m.problem.empty()) return m.problem;
  if (m.trials.empty()) return "No settle time was tried.";
  // The last trial is either the one that failed or, when the candidates ran out, the shortest
  // itself; without a shortest it is the first and longest one tried.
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

}  // namespace core
