// A recorder of the three cable lines as the serial link drives and samples
// them, for cable trouble: a VCD file that logic-analyser software opens
// (sigrok-cli, PulseView, GTKWave) and, beside it, a text log of the
// transfers decoded back from the recorded levels.
//
//   line      VCD name   recorded from                     high        low
//   clock     clock      control register write            0x04        0x05 (strobe bit 0x01 inverts)
//   data out  data_out   data register write               0x0F        0x00 (bit 0; pins 2-5 together)
//   data in   data_in    status register read (a sample)   bit 0x40    clear
//
// Times are microseconds of the monotonic clock since Open. Data in is only
// known where the link samples it, inside the clock's high phase: in the
// VCD its changes show at the sample, not at the falling edge where the
// switch drove them, so it is read at the clock's falling edge.
//
// Log lines, one per transfer, at the microsecond of its start condition:
//   1234 write 0x60B 0x90
//   5678 read 0xFFF 0xDA
// Lines beginning with "#" are notes (the header, a malformed sequence, the
// summary at the end), never transfers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/safe_file.h"

namespace core {

// The log's name beside a VCD file: "save.vcd" gives "save.log", any other
// name gets ".log" added ("trace" gives "trace.log").
std::string WireTraceLogPath(std::string_view vcd_path);

class WireTrace {
 public:
  using Clock = std::chrono::steady_clock;

  WireTrace() = default;
  // Closes an open trace; a failure then goes unreported (call Close to see it).
  ~WireTrace();
  WireTrace(const WireTrace&) = delete;
  WireTrace& operator=(const WireTrace&) = delete;

  // Creates both files (SafeFile) and starts the trace's clock. They stay
  // unnamed, or under a temporary name beside theirs, and take their names
  // only when Close succeeds, so a name never holds half a trace. Empty on
  // success; otherwise what failed and what to do, and nothing is left
  // behind.
  std::string Open(const std::string& vcd_path, const std::string& log_path);
  // Writes the end time and the summary, flushes both files to the disk and
  // gives them their names. Empty on success (and when nothing is open);
  // otherwise why, and neither file is left behind.
  std::string Close();
  // Closes an open trace without naming either file: any files at the two
  // names stay as they were.
  void Abandon();
  bool is_open() const { return open_; }
  // The paths of the files an open trace would replace at Close (the VCD
  // file first), as found by Open; empty when both names are free.
  std::vector<std::string> replaced_files() const;
  Clock::time_point start() const { return start_; }

  // What the link reports after each access of the port in use. The value
  // is the register's raw byte. Ignored while no trace is open.
  void ControlWritten(std::uint8_t value) { ControlWritten(value, Clock::now()); }
  void DataWritten(std::uint8_t value) { DataWritten(value, Clock::now()); }
  void StatusRead(std::uint8_t value) { StatusRead(value, Clock::now()); }
  void ControlWritten(std::uint8_t value, Clock::time_point when);
  void DataWritten(std::uint8_t value, Clock::time_point when);
  void StatusRead(std::uint8_t value, Clock::time_point when);

  // Counts since Open, for a summary.
  unsigned long line_changes() const { return line_changes_; }  // clock and data out
  unsigned long samples() const { return samples_; }
  unsigned long transfers() const { return writes_ + reads_; }
  unsigned long notes() const { return notes_; }  // malformed sequences seen
  // Changes written one microsecond after their true time because the
  // line had already changed within the same microsecond (only possible with
  // a settle time below 1 us).
  unsigned long shifted_changes() const { return shifted_; }

 private:
  // One output file, written through its own buffer.
  class Output {
   public:
    ~Output();
    // Creates the new file beside `path`.
    std::string Create(const std::string& path);
    void Append(std::string_view text);
    // Flush, fsync and close; the first failure since Create, else empty.
    std::string Complete();
    // The completed file takes its name; refused when a file took that name
    // after Create found it free, so that nothing is replaced unseen.
    std::string Publish();
    // Removes what this output left on the disk: the new file, or the
    // named file once published.
    void Discard();
    // A published file stays: nothing to remove any more.
    void Forget();
    // A file had the name at Create: Publish replaces it.
    bool replaces() const { return file_.replaces(); }
    const std::string& path() const { return path_; }

   private:
    void Flush();

    SafeFile file_;
    std::string path_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::string error_;  // first write failure
    bool published_ = false;
  };

  enum Line : std::uint8_t { kClock, kDataOut, kDataIn, kLines };
  enum class State : std::uint8_t { kIdle, kAddress, kDirection, kWriteData, kReadData, kTrailer };

  std::int64_t Stamp(Clock::time_point when) const;
  // Records a level; returns false when it is no change.
  bool Change(Line line, int level, Clock::time_point when);
  void OnClockRise();
  void OnClockFall();
  void Note(std::string_view text);
  void LogTransfer(bool write, std::uint8_t value);
  void Reset();

  bool open_ = false;
  Clock::time_point start_{};
  Output vcd_;
  Output log_;

  // Levels as recorded: -1 not known yet, else 0 or 1.
  int level_[kLines] = {-1, -1, -1};
  std::int64_t last_stamp_ = -1;              // last "#t" written to the VCD
  std::int64_t line_stamp_[kLines] = {-1, -1, -1};

  // The decoder: the protocol as the switch sees it, from the levels above.
  State state_ = State::kIdle;
  int bit_ = 0;
  std::int64_t transfer_stamp_ = 0;
  std::uint16_t address_ = 0;
  std::uint8_t value_ = 0;
  bool data_pulse_ = false;        // a read's data pulse is high
  bool sampled_in_pulse_ = false;  // ... and data in was sampled in it

  unsigned long line_changes_ = 0;
  unsigned long samples_ = 0;
  unsigned long writes_ = 0;
  unsigned long reads_ = 0;
  unsigned long notes_ = 0;
  unsigned long shifted_ = 0;
};

}  // namespace core
