// The backup and restore commands, run in-process on the emulated switch
// over the real link at the default settle time (10 us) and at 1 us (the
// argument, in nanoseconds), each as a ratio to its
// wire ideal: the level changes the port saw on the clock and data-out
// lines times the settle time (a write of the level a line already has
// moves nothing and is owed no wait). The counter is held once against the
// VCD file of a wire trace of the same command ("vcd_level_changes"). The
// commit wait of a restore is set to 0 ms, so the ratio is what the program
// adds to the wire, not the 3 s the switch is given to store its settings.
//
// "file_ms" is the configuration file's part (the atomic write of a backup,
// the read and parse of a restore), timed on its own after each command on
// the same file, and "file_percent" that time as a share of the command's;
// "ratio_without_file" takes that time off the command's before the ratio,
// for a figure to hold beside the link benchmark's passes.
// The files go to a directory of their own under $TMPDIR (or /tmp); the
// write syncs to disk, so its time is that of the disk there.
//
//   trebo_bench_cli
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "app/cli.h"
#include "app/command_line.h"
#include "app/exit_codes.h"
#include "bench/wire_count.h"
#include "core/config_file.h"
#include "core/register_image.h"
#include "core/serial_link.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"

namespace {

using Clock = std::chrono::steady_clock;

// A switch with its factory values on an emulated LPT1, the link on it at
// the settle time of the run with LPT1 selected, as the command line leaves it.
class EmulatedLink {
 public:
  explicit EmulatedLink(std::chrono::nanoseconds settle) : device_(settle), port_(device_), link_(port_, settle) {
    device_.RestoreFactoryValues();
    link_.SelectPort(0);
  }
  EmulatedLink(const EmulatedLink&) = delete;
  EmulatedLink& operator=(const EmulatedLink&) = delete;

  emu::EmulatedSwitch& device() { return device_; }
  emu::EmulatedPort& port() { return port_; }
  core::SerialLink& link() { return link_; }

 private:
  emu::EmulatedSwitch device_;
  emu::EmulatedPort port_;
  core::SerialLink link_;
};

// A directory of its own under the system's temporary one, removed with
// everything in it.
class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() / ("trebo_cli_bench." + std::to_string(getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

app::CommandLine Line(app::Command command, const std::string& file) {
  app::CommandLine line;
  line.command = command;
  line.file = file;
  return line;
}

const app::CommandOptions kNoCommitWait{std::chrono::milliseconds(0)};

// Runs the command once; its time, or nullopt (with the reason in `error`)
// when it did not succeed.
std::optional<std::chrono::duration<double>> TimeCommand(const app::CommandLine& line, core::SerialLink& link,
                                                         std::string& error) {
  std::ostringstream out, err;
  const Clock::time_point start = Clock::now();
  const int code = app::RunCommand(line, link, out, err, kNoCommitWait);
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  if (code != app::kExitOk) {
    error = "exit code " + std::to_string(code) + ": " + err.str();
    return std::nullopt;
  }
  return elapsed;
}

// The totals of a run of commands, turned into the counters.
struct Tally {
  std::chrono::duration<double> commands{0};
  std::chrono::duration<double> file{0};
  unsigned long changes = 0;
  unsigned long changes_per_command = 0;
  unsigned long writes = 0;  // data and control writes of the link, level changes or not
  bool steady = true;        // every command made the same level changes
  // One more command with a wire trace on: the level changes the port
  // counted, and those its VCD file shows.
  unsigned long traced_changes = 0;
  long vcd_changes = -1;

  void Add(std::chrono::duration<double> command, std::chrono::duration<double> file_part, unsigned long made,
           unsigned long written) {
    commands += command;
    file += file_part;
    if (changes_per_command != 0 && made != changes_per_command) steady = false;
    changes_per_command = made;
    changes += made;
    writes += written;
  }

  void Report(benchmark::State& state, EmulatedLink& link) const {
    if (!steady) {
      state.SkipWithError("the commands did not all make the same level changes (reads or writes repeated)");
      return;
    }
    if (vcd_changes != static_cast<long>(traced_changes)) {
      state.SkipWithError(("the port counted " + std::to_string(traced_changes) +
                           " level changes in a traced command, its VCD file " + std::to_string(vcd_changes))
                              .c_str());
      return;
    }
    if (link.device().protocol_errors() != 0 || link.device().too_fast_changes() != 0) {
      state.SkipWithError("the emulated switch saw a malformed or too fast sequence");
      return;
    }
    const std::chrono::nanoseconds settle = link.link().LineSettleTime();
    const double runs = static_cast<double>(state.iterations());
    const std::chrono::duration<double> ideal = settle * static_cast<double>(changes);
    state.counters["ratio"] = commands / ideal;
    state.counters["ratio_without_file"] = (commands - file) / ideal;
    state.counters["ideal_ms"] =
        std::chrono::duration<double, std::milli>(settle * static_cast<double>(changes_per_command)).count();
    state.counters["level_changes"] = static_cast<double>(changes_per_command);
    state.counters["vcd_level_changes"] = static_cast<double>(vcd_changes);
    state.counters["port_writes"] = static_cast<double>(writes) / runs;
    state.counters["vs_port_writes"] = commands / (settle * static_cast<double>(writes));
    state.counters["file_ms"] = std::chrono::duration<double, std::milli>(file).count() / runs;
    state.counters["file_percent"] = 100 * (file / commands);
  }
};

// Runs the command once more with a wire trace on and notes in `tally` the
// level changes the port counted and those the trace's VCD file shows;
// false (with the reason in `error`) when the trace or the command failed.
bool CountInVcd(const app::CommandLine& line, EmulatedLink& link, Tally& tally, std::string& error) {
  unsigned long before = 0;
  bool done = false;
  const bench::VcdCount vcd = bench::CountPassInVcd(
      link.link(), [&] { before = link.port().level_changes(); },
      [&] { done = TimeCommand(line, link.link(), error).has_value(); });
  if (!vcd.error.empty()) error = vcd.error;
  if (!vcd.error.empty() || !done) return false;
  tally.traced_changes = link.port().level_changes() - before;
  tally.vcd_changes = vcd.level_changes;
  link.device().ClearTransfers();
  return true;
}

// backup FILE: the checked read of the whole switch into the file.
void BM_Backup(benchmark::State& state) {
  TempDir dir;
  EmulatedLink link{std::chrono::nanoseconds(state.range(0))};
  const std::string file = dir.File("backup.conf");
  const std::string copy = dir.File("copy.conf");
  const app::CommandLine line = Line(app::Command::kBackup, file);
  Tally tally;
  for (auto _ : state) {
    const unsigned long before = link.port().level_changes();
    const unsigned long writes_before = link.port().line_writes();
    std::string error;
    const auto elapsed = TimeCommand(line, link.link(), error);
    if (!elapsed) {
      state.SkipWithError(("backup failed: " + error).c_str());
      break;
    }
    state.SetIterationTime(elapsed->count());
    const unsigned long made = link.port().level_changes() - before;
    const unsigned long written = link.port().line_writes() - writes_before;

    // The file's part: the same image written the same way again.
    core::RegisterImage image;
    if (core::ReadConfigurationFile(file, image)) {
      state.SkipWithError("the backup's file does not read back");
      break;
    }
    const Clock::time_point start = Clock::now();
    const std::optional<core::FileError> refused = core::WriteConfigurationFile(copy, image);
    const std::chrono::duration<double> file_part = Clock::now() - start;
    if (refused) {
      state.SkipWithError(refused->Text().c_str());
      break;
    }
    tally.Add(*elapsed, file_part, made, written);
    link.device().ClearTransfers();
  }
  if (state.error_occurred()) return;
  if (std::string error; !CountInVcd(line, link, tally, error)) {
    state.SkipWithError(("the traced backup failed: " + error).c_str());
    return;
  }
  tally.Report(state, link);
}

// restore FILE: the file written to a switch that holds other values, read
// back and committed (without the commit wait).
void BM_Restore(benchmark::State& state) {
  TempDir dir;
  EmulatedLink link{std::chrono::nanoseconds(state.range(0))};
  const std::string file = dir.File("restore.conf");
  std::string error;
  if (!TimeCommand(Line(app::Command::kBackup, file), link.link(), error)) {
    state.SkipWithError(("the file to restore could not be made: " + error).c_str());
    return;
  }
  core::RegisterImage wanted;
  if (core::ReadConfigurationFile(file, wanted)) {
    state.SkipWithError("the file to restore does not read back");
    return;
  }
  const app::CommandLine line = Line(app::Command::kRestore, file);
  Tally tally;
  // Every register the file holds is different on the switch.
  const auto unsettle = [&] {
    for (int row = 0; row < core::kRegisterRows; ++row) {
      if (core::IsTransferredRow(row)) {
        link.device().SetRegister(wanted[row].address, static_cast<std::uint8_t>(wanted[row].value ^ 0x5A));
      }
    }
  };
  for (auto _ : state) {
    unsettle();
    const std::size_t commits = link.device().commits().size();
    const unsigned long before = link.port().level_changes();
    const unsigned long writes_before = link.port().line_writes();
    const auto elapsed = TimeCommand(line, link.link(), error);
    if (!elapsed) {
      state.SkipWithError(("restore failed: " + error).c_str());
      break;
    }
    state.SetIterationTime(elapsed->count());
    const unsigned long made = link.port().level_changes() - before;
    const unsigned long written = link.port().line_writes() - writes_before;
    if (link.device().commits().size() != commits + 1 || !link.device().commits().back().checksum_ok) {
      state.SkipWithError("the restore did not end in one commit with a good checksum");
      break;
    }
    for (int row = 0; row < core::kRegisterRows; ++row) {
      if (core::IsTransferredRow(row) && link.device().Register(wanted[row].address) != wanted[row].value) {
        state.SkipWithError("the switch does not hold the restored file");
        break;
      }
    }
    if (state.error_occurred()) break;

    // The file's part: the same file read and parsed again.
    core::RegisterImage image;
    const Clock::time_point start = Clock::now();
    const std::optional<core::FileError> refused = core::ReadConfigurationFile(file, image);
    const std::chrono::duration<double> file_part = Clock::now() - start;
    if (refused) {
      state.SkipWithError(refused->Text().c_str());
      break;
    }
    tally.Add(*elapsed, file_part, made, written);
    link.device().ClearTransfers();
  }
  if (state.error_occurred()) return;
  unsettle();
  if (!CountInVcd(line, link, tally, error)) {
    state.SkipWithError(("the traced restore failed: " + error).c_str());
    return;
  }
  tally.Report(state, link);
}

BENCHMARK(BM_Backup)->Arg(10000)->Arg(1000)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restore)->Arg(10000)->Arg(1000)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
