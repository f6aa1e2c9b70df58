// The wire trace: VCD writer, protocol decoder and text log.
#include "core/wire_trace.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace core {
namespace {

// VCD identifiers of the three lines, in Line order.
constexpr char kVcdId[] = {'!', '"', '#'};

constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr int kAddressBits = 12;
constexpr int kDataBits = 8;
constexpr int kTrailerPulses = 2;

constexpr std::string_view kVcdHeader =
    "$comment\n"
    "  Parallel-port serial link to the switch, as the PC drove and sampled it.\n"
    "  data_in is known only at the PC's samples, in the clock's high phase:\n"
    "  read it at the falling clock edge.\n"
    "$end\n"
    "$version trebo-utility wire trace $end\n"
    "$timescale 1 us $end\n"
    "$scope module lpt $end\n"
    "$var wire 1 ! clock $end\n"
    "$var wire 1 \" data_out $end\n"
    "$var wire 1 # data_in $end\n"
    "$upscope $end\n"
    "$enddefinitions $end\n"
    "#0\n"
    "$dumpvars\n"
    "x!\n"
    "x\"\n"
    "x#\n"
    "$end\n";

constexpr std::string_view kLogHeader =
    "# Wire trace of the parallel-port serial link: one line per transfer,\n"
    "# microseconds since the trace began (at the start condition), read or write, register, value.\n";


}  // namespace

// Only the last path component is looked at, so a folder called "a.vcd" is left alone. "run.vcd"
// and "run" both give "run.log"; "run.VCD" gives "run.VCD.log", and a bare ".vcd", having no stem,
// gives ".vcd.log".
std::string WireTraceLogPath(std::string_view vcd_path) {
  const std::size_t slash = vcd_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? vcd_path : vcd_path.substr(slash + 1);
  constexpr std::string_view kVcd = ".vcd";
  if (name.size() > kVcd.size() && name.substr(name.size() - kVcd.size()) == kVcd) {
    return std::string(vcd_path.substr(0, vcd_path.size() - kVcd.size())) + ".log";
  }
  return std::string(vcd_path) + ".log";
}

WireTrace::Output::~Output() { Discard(); }

// Clearing published_ makes a later Discard, the destructor's included, take the Abandon branch,
// so a finished file is not withdrawn.
void WireTrace::Output::Forget() {
  file_.Abandon();
  published_ = false;
}

std::string WireTrace::Output::Create(const std::string& path) {
  path_ = path;
  published_ = false;
  if (std::string why = file_.Create(path, 0666); !why.empty()) {
    // A refused link says what to do itself.
    const bool folder = why.rfind("cannot create", 0) == 0;
    return "Cannot create the trace file " + path + ": " + why +
           (folder ? ". Choose a folder that exists and that you may write to." : ".");
  }
  buffer_.resize(kBufferBytes);
  used_ = 0;
  error_.clear();
  return {};
}

void WireTrace::Output::Append(std::string_view text) {
  if (!file_.is_open()) return;
  if (used_ + text.size() > buffer_.size()) {
    // Flush sets used_ back to 0, even after a failed write, so the copy below has the whole
    // buffer to itself and cannot run past its end.
    Flush();
    // Longer than the whole buffer: only a note could be, and it gets room.
    if (text.size() > buffer_.size()) buffer_.resize(text.size());
  }
  std::memcpy(buffer_.data() + used_, text.data(), text.size());
  used_ += text.size();
}

// Write errors do not reach the caller of Append: the first one is kept in error_, later text is
// dropped, and Complete returns the error.
void WireTrace::Output::Flush() {
  if (used_ > 0 && error_.empty()) {
    if (std::string why = file_.Write(std::string_view(buffer_.data(), used_)); !why.empty()) {
      error_ = "Could not write the trace file " + path_ + ": " + why +
               ". Free some space or choose another folder, and trace again.";
    }
  }
  used_ = 0;
}

std::string WireTrace::Output::Complete() {
  if (!file_.is_open()) return error_;
  Flush();
  // On the disk before the name moves, so a crash right after Close leaves
  // a whole file under the name or none.
  if (error_.empty()) {
    if (std::string why = file_.Finish(); !why.empty()) error_ = "Could not write the trace file " + path_ + ": " + why + ".";
  }
  return error_;
}

std::string WireTrace::Output::Publish() {
  // The name was free at Create: a file that appeared there during the run
  // (another trace to the same name, a file the user made) is not replaced.
  // stat, not lstat: a link of the user's to a file still to be made was
  // free at Create and stays free until that file exists.
  struct stat st {};
  if (!file_.replaces() && ::stat(path_.c_str(), &st) == 0) {
    return "The trace file " + path_ + " was made by something else while the trace ran; it is left as it is. "
           "Trace again under another name.";
  }
  const std::string why = file_.Place();
  // Asked separately from why: should the file be in place although Place reports a problem,
  // Discard has to withdraw it.
  if (file_.placed()) published_ = true;
  if (!why.empty()) return "Could not give the trace file its name " + path_ + ": " + why + ".";
  return {};
}

void WireTrace::Output::Discard() {
  if (published_) {
    file_.Withdraw();
  } else {
    file_.Abandon();
  }
  published_ = false;
}

WireTrace::~WireTrace() { Close(); }

std::string WireTrace::Open(const std::string& vcd_path, const std::string& log_path) {
  if (open_) return "A wire trace is already being written; close it first.";
  if (vcd_path.empty() || log_path.empty()) return "The wire trace needs a file name for the VCD file and the log.";
  if (vcd_path == log_path) return "The VCD file and the log of a wire trace must be two different files.";
  Reset();
  if (std::string error = vcd_.Create(vcd_path); !error.empty()) return error;
  if (std::string error = log_.Create(log_path); !error.empty()) {
    vcd_.Discard();
    return error;
  }
  vcd_.Append(kVcdHeader);
  log_.Append(kLogHeader);
  // Reset left -1 here. With 0, a change in the first microsecond goes under the header's stamp
  // without a second one, and since line_stamp_ stays -1 it is not shifted.
  last_stamp_ = 0;  // the "#0" of the header
  // Taken after both files exist, so the time spent creating them is not part of the trace.
  start_ = Clock::now();
  open_ = true;
  return {};
}

std::string WireTrace::Close() {
  if (!open_) return {};
  const std::int64_t now = Stamp(Clock::now());
  if (state_ != State::kIdle) Note("the trace ended inside a transfer");
  // One last time stamp, so that the last level lasts a sample or more.
  const std::int64_t end = std::max(now, last_stamp_ + 1);
  char text[64];
  auto [tail, ec] = std::to_chars(text + 1, text + sizeof text - 1, end);
  text[0] = '#';
  *tail++ = '\n';
  vcd_.Append(std::string_view(text, static_cast<std::size_t>(tail - text)));

  char summary[256];
  int n = std::snprintf(summary, sizeof summary,
                        "# end at %lld us: %lu writes, %lu reads, %lu line changes, %lu samples, %lu notes\n",
                        static_cast<long long>(end), writes_, reads_, line_changes_, samples_, notes_);
  log_.Append(std::string_view(summary, static_cast<std::size_t>(n)));
  if (shifted_ != 0) {
    n = std::snprintf(summary, sizeof summary,
                      "# %lu changes are shown 1 us late: the line had changed within the same microsecond\n",
                      shifted_);
    log_.Append(std::string_view(summary, static_cast<std::size_t>(n)));
  }
  open_ = false;
  // Both files whole on the disk first, then both named: one without the
  // other would look like a whole trace.
  std::string error = vcd_.Complete();
  // The log is completed even when the VCD file failed; the condition only decides whose error is
  // kept, the first.
  if (std::string log_error = log_.Complete(); error.empty()) error = std::move(log_error);
  if (error.empty()) error = vcd_.Publish();
  if (error.empty()) error = log_.Publish();
  // If the log cannot be named after the VCD file was, Discard withdraws the VCD file too, so no
  // half of the pair stays.
  if (!error.empty()) {
    vcd_.Discard();
    log_.Discard();
    return error;
  }
  vcd_.Forget();
  log_.Forget();
  return {};
}

void WireTrace::Abandon() {
  if (!open_) return;
  open_ = false;
  vcd_.Discard();
  log_.Discard();
}

std::vector<std::string> WireTrace::replaced_files() const {
  std::vector<std::string> paths;
  if (!open_) return paths;
  if (vcd_.replaces()) paths.push_back(vcd_.path());
  if (log_.replaces()) paths.push_back(log_.path());
  return paths;
}

void WireTrace::Reset() {
  for (int line = 0; line < kLines; ++line) {
    // -1 is the "x" of the VCD header, a level not known yet. It differs from 0 and 1, so the
    // first level of each line is recorded, but the callers do not take it for an edge.
    level_[line] = -1;
    line_stamp_[line] = -1;
  }
  last_stamp_ = -1;
  state_ = State::kIdle;
  bit_ = 0;
  address_ = 0;
  value_ = 0;
  data_pulse_ = false;
  sampled_in_pulse_ = false;
  line_changes_ = samples_ = writes_ = reads_ = notes_ = shifted_ = 0;
}

std::int64_t WireTrace::Stamp(Clock::time_point when) const {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(when - start_).count();
  return us < 0 ? 0 : us;
}

// Time stamps only move forward. If the clock changes twice in microsecond 10, the second change
// is written at 11; a data change that follows, still in 10, is also written at 11, without a new
// stamp line. As no line's stamp exceeds last_stamp_, adding one always gives a new time.
bool WireTrace::Change(Line line, int level, Clock::time_point when) {
  if (level_[line] == level) return false;
  std::int64_t stamp = std::max(Stamp(when), last_stamp_);
  // A VCD time holds one value per line: a second change of the same line
  // within a microsecond would hide the first.
  if (stamp == line_stamp_[line]) {
    ++stamp;
    ++shifted_;
  }
  char text[32];
  char* p = text;
  if (stamp != last_stamp_) {
    *p++ = '#';
    p = std::to_chars(p, text + sizeof text, stamp).ptr;
    *p++ = '\n';
    last_stamp_ = stamp;
  }
  *p++ = level != 0 ? '1' : '0';
  *p++ = kVcdId[line];
  *p++ = '\n';
  vcd_.Append(std::string_view(text, static_cast<std::size_t>(p - text)));
  line_stamp_[line] = stamp;
  level_[line] = level;
  return true;
}

void WireTrace::ControlWritten(std::uint8_t value, Clock::time_point when) {
  if (!open_) return;
  // The port inverts the strobe pin: bit 0x01 set pulls the clock low.
  const int level = (value & 0x01) != 0 ? 0 : 1;
  // Read before Change overwrites it. From an unknown level neither test below matches, so the
  // first write sets the level without clocking a bit.
  const int before = level_[kClock];
  if (!Change(kClock, level, when)) return;
  ++line_changes_;
  if (before == 0) OnClockRise();
  if (before == 1) OnClockFall();
}

void WireTrace::DataWritten(std::uint8_t value, Clock::time_point when) {
  if (!open_) return;
  const std::uint8_t pins = value & 0x0F;
  if (pins != 0 && pins != 0x0F) {
    char text[96];
    std::snprintf(text, sizeof text, "data register 0x%02X: pins 2 to 5 disagree, the switch sees bit 0", value);
    Note(text);
  }
  const int level = value & 0x01;
  const int before = level_[kDataOut];
  if (!Change(kDataOut, level, when)) return;
  ++line_changes_;
  char text[96];
  if (level_[kClock] == 1) {
    // A fall of data out while the clock is high starts a transfer, whatever state the decoder was
    // in. The rest of the state, value_ and data_pulse_, is cleared later, at the direction pulse.
    if (before == 1 && level == 0) {
      if (state_ != State::kIdle) {
        std::snprintf(text, sizeof text, "start condition inside a transfer to 0x%03X: that transfer was cut short",
                      address_);
        Note(text);
      }
      state_ = State::kAddress;
      bit_ = 0;
      address_ = 0;
      // The stamp as written in the VCD, including a shift, so the log line can be found there.
      transfer_stamp_ = line_stamp_[kDataOut];
    } else if (level == 1 && state_ != State::kIdle) {
      std::snprintf(text, sizeof text, "data out rose while the clock was high: transfer to 0x%03X abandoned",
                    address_);
      Note(text);
      state_ = State::kIdle;
    }
  } else if (state_ == State::kReadData) {
    std::snprintf(text, sizeof text, "data out moved in the data phase of a read from 0x%03X", address_);
    Note(text);
  }
}

void WireTrace::StatusRead(std::uint8_t value, Clock::time_point when) {
  if (!open_) return;
  ++samples_;
  Change(kDataIn, (value & 0x40) != 0 ? 1 : 0, when);
  // Set apart from Change, which returns false for an unchanged level: a sample that repeats the
  // last level is still a sample of this bit.
  if (state_ == State::kReadData && data_pulse_) sampled_in_pulse_ = true;
}

// A transfer runs through 12 address pulses, one direction pulse (data out high for a write, low
// for a read), 8 data pulses and 2 trailer pulses. Address and data come lowest bit first: address
// 0x203 has data out high at pulses 1, 2 and 10. Data out still unknown counts as low.
void WireTrace::OnClockRise() {
  const bool data = level_[kDataOut] == 1;
  switch (state_) {
    case State::kIdle:
      return;
    case State::kAddress:
      if (data) address_ = static_cast<std::uint16_t>(address_ | (1u << bit_));
      if (++bit_ == kAddressBits) state_ = State::kDirection;
      return;
    case State::kDirection:
      state_ = data ? State::kWriteData : State::kReadData;
      bit_ = 0;
      value_ = 0;
      // The state is already kReadData when the direction pulse falls; with the flag down,
      // OnClockFall skips that fall and does not take it for bit 0.
      data_pulse_ = false;
      return;
    case State::kWriteData:
      if (data) value_ = static_cast<std::uint8_t>(value_ | (1u << bit_));
      if (++bit_ == kDataBits) {
        // Logged at the eighth bit, so a broken trailer adds a note but does not remove the
        // transfer from the log or the count.
        LogTransfer(true, value_);
        state_ = State::kTrailer;
        bit_ = 0;
      }
      return;
    case State::kReadData:
      data_pulse_ = true;
      sampled_in_pulse_ = false;
      return;
    case State::kTrailer:
      if (!data) {
        char text[80];
        std::snprintf(text, sizeof text, "trailer of the transfer to 0x%03X with data out low", address_);
        Note(text);
        state_ = State::kIdle;
        return;
      }
      if (++bit_ == kTrailerPulses) state_ = State::kIdle;
      return;
  }
}

// A read's bit is what data in showed while the clock was high: the level
// of the last sample when the clock falls.
void WireTrace::OnClockFall() {
  if (state_ != State::kReadData || !data_pulse_) return;  // not a data pulse (the direction pulse's fall)
  data_pulse_ = false;
  // A bit without a sample is still counted, with the level seen last, to keep the later bits in
  // their places; the note tells that the logged value is doubtful.
  if (!sampled_in_pulse_) {
    char text[80];
    std::snprintf(text, sizeof text, "bit %d of a read from 0x%03X was not sampled", bit_, address_);
    Note(text);
  }
  if (level_[kDataIn] == 1) value_ = static_cast<std::uint8_t>(value_ | (1u << bit_));
  if (++bit_ == kDataBits) {
    LogTransfer(false, value_);
    state_ = State::kTrailer;
    bit_ = 0;
  }
}

// The stamp is that of the start condition, though the line is written at the last data bit; notes
// made during the transfer therefore stand above it. A line reads "1520 write 0x203 0x01".
void WireTrace::LogTransfer(bool write, std::uint8_t value) {
  if (write) {
    ++writes_;
  } else {
    ++reads_;
  }
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%lld %s 0x%03X 0x%02X\n", static_cast<long long>(transfer_stamp_),
                              write ? "write" : "read", address_, value);
  log_.Append(std::string_view(text, static_cast<std::size_t>(n)));
}

// Stamped with the last recorded change, not the time of the call, so it points at a place in the
// VCD. The leading "#" sets notes apart from transfers.
void WireTrace::Note(std::string_view text) {
  ++notes_;
  char stamp[32] = "# ";
  char* p = std::to_chars(stamp + 2, stamp + sizeof stamp - 1, std::max<std::int64_t>(last_stamp_, 0)).ptr;
  *p++ = ' ';
  log_.Append(std::string_view(stamp, static_cast<std::size_t>(p - stamp)));
  log_.Append(text);
  log_.Append("\n");
}

}  // namespace core
