// Start-up time: process start to the first paint of the main window, on
// the emulated switch, as a ratio to a bare dialog started the same way;
// and the peak resident memory of both.
//
// The bare dialog is built from the census of the real main window (every
// widget kind and how many of it, per tab page, with the window's, the
// sheet's and the pages' sizes), so the ratio compares the program's own
// work with what Qt needs for that many widgets anyway. Both show the same
// start-up note before their window and dismiss it at its first paint.
// The start-up read is the switch's time, not the program's: the probe
// measures how long it took in each run and "ratio" leaves it out (median
// of utility minus its read, over the median bare start); "ratio_with_read"
// keeps it in. "read_ratio" is the start-up read itself against its wire
// ideal, the lines' level changes times the settle time, as the emulated
// port counts them (the link benchmark holds that counter against the VCD
// file of a traced pass). Peak memory is the largest of the runs.
//
//   QT_QPA_PLATFORM=offscreen trebo_bench_startup
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/register_image.h"
#include "core/serial_link.h"

extern char** environ;

namespace {

// A read takes eight samples of data in, one per data bit.
constexpr unsigned long kReadSamples = 8;
// The start-up read on a clean link: every row twice, then the identity check.
constexpr unsigned long kStartupReads = 2ul * core::kTransferredRows + 1;

struct ProbeRun {
  std::string error;        // empty when the probe ran and reported
  double seconds = 0;       // spawn to the report of the first paint
  double read_seconds = 0;  // the start-up read inside it
  unsigned long port_writes = 0;
  unsigned long samples = 0;
  unsigned long level_changes = 0;
  long long settle_ns = 0;
  unsigned long protocol_errors = 0;
  unsigned long too_fast = 0;
  int notes = 0;
  long widgets = 0;
  long peak_kib = 0;
  std::string census;
};

std::string ProbePath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./trebo_bench_startup");
  return path.substr(0, path.rfind('/') + 1) + "startup_probe";
}

// Starts one probe and waits for its report that the window was painted;
// with --census among `args`, also reads the census that follows.
ProbeRun RunProbe(std::vector<std::string> args) {
  ProbeRun run;
  int fds[2];
  if (pipe(fds) != 0) {
    run.error = "no pipe";
    return run;
  }
  const bool census = std::find(args.begin(), args.end(), "--census") != args.end();
  args.push_back(std::to_string(fds[1]));
  const std::string probe = ProbePath();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(probe.c_str()));
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, probe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    close(fds[0]);
    close(fds[1]);
    run.error = "cannot start " + probe;
    return run;
  }
  close(fds[1]);
  FILE* report = fdopen(fds[0], "r");
  char line[256] = {};
  const bool got = report != nullptr && std::fgets(line, sizeof line, report) != nullptr;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long long read_ns = 0;
  if (!got || std::sscanf(line, "painted %lld %lu %lu %lu %lld %lu %lu %d %ld", &read_ns, &run.port_writes,
                          &run.samples, &run.level_changes, &run.settle_ns, &run.protocol_errors, &run.too_fast,
                          &run.notes, &run.widgets) != 9) {
    run.error = "the probe ended without reporting a painted window";
  }
  run.read_seconds = static_cast<double>(read_ns) * 1e-9;
  if (census && run.error.empty()) {
    bool ended = false;
    while (std::fgets(line, sizeof line, report) != nullptr) {
      if (std::string(line) == "end\n") {
        ended = true;
        break;
      }
      run.census += line;
    }
    if (!ended) run.error = "the probe's census was cut short";
  }
  if (report != nullptr) {
    std::fclose(report);
  } else {
    close(fds[0]);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.peak_kib = usage.ru_maxrss;  // KiB on Linux
  if (run.error.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) run.error = "the probe failed";
  return run;
}

// What a run must have seen for its times to mean what they say.
std::string CheckRun(const ProbeRun& run, bool utility) {
  if (!run.error.empty()) return run.error;
  if (run.notes != 1)
    return "not exactly one message box was dismissed before the window (" + std::to_string(run.notes) + ")";
  if (!utility) return {};
  // The link writes every step of a read, whether it moves a line or not,
  // and samples eight times.
  if (run.port_writes != kStartupReads * core::kReadLineChanges || run.samples != kStartupReads * kReadSamples ||
      run.level_changes == 0 || run.level_changes > run.port_writes) {
    return "the port accesses before the first paint are not those of the start-up read";
  }
  if (run.protocol_errors != 0 || run.too_fast != 0) return "the emulated switch saw a malformed or too fast sequence";
  return {};
}

// Medians: one process start in twenty that the scheduler delays by a few
// milliseconds shifts a mean of 35 ms runs visibly.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_StartupToFirstPaint(benchmark::State& state) {
  // The census of the main window, and the same of the bare dialog built
  // from it; also the warm-up run of each.
  const ProbeRun shape = RunProbe({"utility", "--census"});
  if (const std::string error = CheckRun(shape, true); !error.empty()) {
    state.SkipWithError(("utility: " + error).c_str());
    return;
  }
  const ProbeRun bare_shape = RunProbe({"bare", shape.census, "--census"});
  if (const std::string error = CheckRun(bare_shape, false); !error.empty()) {
    state.SkipWithError(("bare: " + error).c_str());
    return;
  }
  if (bare_shape.census != shape.census) {
    state.SkipWithError("the bare dialog's census differs from the main window's");
    return;
  }

  std::vector<double> utility, bare, read, own, read_ratio;
  long utility_peak = 0, bare_peak = 0;
  for (auto _ : state) {
    const ProbeRun u = RunProbe({"utility"});
    const ProbeRun b = RunProbe({"bare", shape.census});
    std::string error = CheckRun(u, true);
    if (error.empty()) error = CheckRun(b, false);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    utility.push_back(u.seconds);
    bare.push_back(b.seconds);
    read.push_back(u.read_seconds);
    own.push_back(u.seconds - u.read_seconds);
    const double ideal_seconds = static_cast<double>(u.level_changes) * static_cast<double>(u.settle_ns) * 1e-9;
    read_ratio.push_back(u.read_seconds / ideal_seconds);
    utility_peak = std::max(utility_peak, u.peak_kib);
    bare_peak = std::max(bare_peak, b.peak_kib);
  }
  if (state.error_occurred()) return;
  state.counters["utility_ms"] = Median(utility) * 1000;
  state.counters["bare_ms"] = Median(bare) * 1000;
  state.counters["read_ms"] = Median(read) * 1000;
  state.counters["ratio"] = Median(own) / Median(bare);
  state.counters["ratio_with_read"] = Median(utility) / Median(bare);
  state.counters["read_ratio"] = Median(read_ratio);
  state.counters["utility_peak_MiB"] = static_cast<double>(utility_peak) / 1024;
  state.counters["bare_peak_MiB"] = static_cast<double>(bare_peak) / 1024;
  state.counters["utility_widgets"] = static_cast<double>(shape.widgets);
  state.counters["bare_widgets"] = static_cast<double>(bare_shape.widgets);
}
BENCHMARK(BM_StartupToFirstPaint)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
