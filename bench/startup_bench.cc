// Start-up time: process start to the main window shown, on the emulated
// switch, as a ratio to a bare dialog with as many widgets started the same
// way; and the peak resident memory of both.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

#include "core/register_image.h"
#include "core/serial_link.h"

extern char** environ;

namespace {

struct ProbeRun {
  double seconds = 0;
  long widgets = 0;
  long peak_kib = 0;
};

std::string ProbePath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./startup_bench");
  return path.substr(0, path.rfind('/') + 1) + "startup_probe";
}

// Starts one probe and waits for its report that the window is shown.
ProbeRun RunProbe(std::vector<std::string> args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  args.push_back(std::to_string(fds[1]));
  const std::string probe = ProbePath();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(probe.c_str()));
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, probe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return {};
  close(fds[1]);
  ProbeRun run;
  char buffer[64] = {};
  const ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fds[0]);
  if (n > 0) run.widgets = std::atol(buffer);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.peak_kib = usage.ru_maxrss;  // KiB on Linux
  return run;
}

void BM_StartupToMainWindow(benchmark::State& state) {
  const ProbeRun probe = RunProbe({"utility"});
  const long widgets = probe.widgets;
  double utility = 0, bare = 0;
  long utility_peak = 0, bare_peak = 0;
  for (auto _ : state) {
    const ProbeRun u = RunProbe({"utility"});
    const ProbeRun b = RunProbe({"bare", std::to_string(widgets)});
    utility += u.seconds;
    bare += b.seconds;
    utility_peak = std::max(utility_peak, u.peak_kib);
    bare_peak = std::max(bare_peak, b.peak_kib);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["utility_ms"] = utility / runs * 1000;
  state.counters["bare_ms"] = bare / runs * 1000;
  state.counters["ratio"] = bare > 0 ? utility / bare : 0;
  // The start-up read (254 rows and the identity check, 64 settled line
  // changes each) is the switch's time, not the program's.
  const double read_floor = (core::kTransferredRows + 1) * core::kReadLineChanges *
                            std::chrono::duration<double>(core::kLineSettleTime).count();
  state.counters["read_floor_ms"] = read_floor * 1000;
  state.counters["ratio_without_read"] = bare > 0 ? (utility / runs - read_floor) / (bare / runs) : 0;
  state.counters["widgets"] = static_cast<double>(widgets);
  state.counters["utility_peak_MiB"] = static_cast<double>(utility_peak) / 1024;
  state.counters["bare_peak_MiB"] = static_cast<double>(bare_peak) / 1024;
}
BENCHMARK(BM_StartupToMainWindow)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
