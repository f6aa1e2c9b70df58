// The start-up read and a save's write pass over the real link against the
// emulated switch, each as a ratio to its floor (line changes x settle
// time): what the port accesses and the emulator add on top of the waits.
// "vs_unchecked" is the same time against the floor of the bare passes (254
// reads; 256 writes), which have no second read and no read-back: what the
// checks cost a user in time.
//
// Also: the same passes with a wire trace on, against the pass with the
// trace pointer null in the same run; and on a backend that pays one system
// call per access, as ppdev does, against a floor that counts that access.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/config_transfer.h"
#include "core/port_io.h"
#include "core/register_image.h"
#include "core/serial_link.h"
#include "core/wire_trace.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"

namespace {

using Clock = std::chrono::steady_clock;

// The link on an emulated LPT1 with a switch that expects the settle time
// of the run (the benchmark argument, in nanoseconds), and the factory
// defaults to send.
class EmulatedLink {
 public:
  explicit EmulatedLink(std::chrono::nanoseconds settle)
      : device_(settle), port_(device_), link_(port_, settle), image_(core::FactoryDefaultImage()) {
    link_.SetLptBaseAddress(port_.LptBase(0));
  }
  EmulatedLink(const EmulatedLink&) = delete;
  EmulatedLink& operator=(const EmulatedLink&) = delete;

  emu::EmulatedSwitch& device() { return device_; }
  emu::EmulatedPort& port() { return port_; }
  core::SerialLink& link() { return link_; }
  core::RegisterImage& image() { return image_; }

 private:
  emu::EmulatedSwitch device_;
  emu::EmulatedPort port_;
  core::SerialLink link_;
  core::RegisterImage image_;
};

// Runs `pass` on the link and its image once per iteration and reports its
// time against the floor.
template <typename Pass>
void MeasurePass(benchmark::State& state, unsigned long changes_per_pass, unsigned long unchecked_changes, Pass pass) {
  const std::chrono::nanoseconds settle(state.range(0));
  EmulatedLink link(settle);
  const unsigned long writes_before = link.port().line_writes();
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    pass(link.link(), link.image());
    link.device().ClearTransfers();
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;

  const auto iterations = static_cast<unsigned long>(state.iterations());
  const unsigned long changes = link.port().line_writes() - writes_before;
  if (changes != changes_per_pass * iterations) {
    state.SkipWithError("the pass did not make the expected number of line changes");
    return;
  }
  if (link.device().protocol_errors() != 0 || link.device().too_fast_changes() != 0) {
    state.SkipWithError("the emulated switch saw a malformed or too fast sequence");
    return;
  }
  const std::chrono::duration<double> floor = settle * static_cast<double>(changes);
  state.counters["ratio"] = elapsed / floor;
  state.counters["vs_unchecked"] = elapsed / (settle * static_cast<double>(unchecked_changes * iterations));
  state.counters["line_changes"] = static_cast<double>(changes_per_pass);
  state.counters["floor_ms"] = std::chrono::duration<double, std::milli>(settle * changes_per_pass).count();
}

// The start-up read on a clean link: every row read twice, 64 line changes
// a read.
void BM_StartUpRead(benchmark::State& state) {
  MeasurePass(state, 2 * 254ul * core::kReadLineChanges, 254ul * core::kReadLineChanges,
              [](core::SerialLink& link, core::RegisterImage& image) { core::ReadAllRegisters(link, image); });
}

// A save's port side without the commit wait: 254 writes of the image, the
// read-back of every row, and the two commit writes.
void BM_SaveWritePass(benchmark::State& state) {
  MeasurePass(state, 256ul * core::kWriteLineChanges + 254ul * core::kReadLineChanges, 256ul * core::kWriteLineChanges,
              [](core::SerialLink& link, core::RegisterImage& image) {
                core::WriteAllRegisters(link, image);
                core::ArmCommit(link);
                core::ApplyCommit(link);
              });
}

// The default settle time, and a tenth of it to make the per-change cost of
// the port and the emulator ten times as visible.
BENCHMARK(BM_StartUpRead)->Arg(10000)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveWritePass)->Arg(10000)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same read pass on a port that does nothing: the link's own cost over
// the floor, so that the emulator's share is the difference to BM_StartUpRead.
class DiscardingPort final : public core::PortIo {
 public:
  void Write(std::uint16_t, std::uint8_t) override { ++writes; }
  std::uint8_t Read(std::uint16_t) override { return 0xFF; }
  std::uint16_t LptBase(unsigned index) override { return index == 0 ? 0x378 : 0; }
  std::string Name() const override { return "discarding"; }
  unsigned long writes = 0;
};

void BM_StartUpReadWithoutEmulator(benchmark::State& state) {
  const std::chrono::nanoseconds settle(state.range(0));
  DiscardingPort port;
  core::SerialLink link(port, settle);
  link.SetLptBaseAddress(0x378);
  core::RegisterImage image = core::ImageWithAddresses();
  const Clock::time_point start = Clock::now();
  for (auto _ : state) core::ReadAllRegisters(link, image);
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  const std::chrono::duration<double> floor = settle * static_cast<double>(port.writes);
  state.counters["ratio"] = elapsed / floor;
}
BENCHMARK(BM_StartUpReadWithoutEmulator)->Arg(10000)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One clock change through the port and the switch, with no settle wait.
void BM_EmulatedLineChange(benchmark::State& state) {
  emu::EmulatedSwitch device(std::chrono::nanoseconds(0));
  emu::EmulatedPort port(device);
  std::uint8_t control = core::kClockLowValue;
  for (auto _ : state) {
    control = control == core::kClockLowValue ? core::kClockHighValue : core::kClockLowValue;
    port.Write(0x37A, control);
  }
  benchmark::DoNotOptimize(device.protocol_errors());
}
BENCHMARK(BM_EmulatedLineChange);

// The passes as their own functions, for the benchmarks below.
void StartUpReadPass(core::SerialLink& link, core::RegisterImage& image) { core::ReadAllRegisters(link, image); }
void SaveWritePass(core::SerialLink& link, core::RegisterImage& image) {
  core::WriteAllRegisters(link, image);
  core::ArmCommit(link);
  core::ApplyCommit(link);
}
constexpr unsigned long kStartUpReadChanges = 2 * 254ul * core::kReadLineChanges;
constexpr unsigned long kStartUpReadUnchecked = 254ul * core::kReadLineChanges;
constexpr unsigned long kSaveChanges = 256ul * core::kWriteLineChanges + 254ul * core::kReadLineChanges;
constexpr unsigned long kSaveUnchecked = 256ul * core::kWriteLineChanges;

// A folder for trace files, removed with everything in it at the end.
class TraceFolder {
 public:
  TraceFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "link_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TraceFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  bool ok() const { return !path_.empty(); }
  std::string operator/(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Trace off against trace on: each iteration runs the pass once with the
// link's trace pointer null and once with a trace writing its files, so
// that both see the same machine state. "ratio" is the traced pass against
// the floor, "off_ratio" the untraced one (compare it with the plain
// benchmarks above), "vs_trace_off" the traced time over the untraced one.
template <typename Pass>
void MeasureTraceCost(benchmark::State& state, unsigned long changes_per_pass, unsigned long unchecked_changes,
                      Pass pass) {
  const std::chrono::nanoseconds settle(state.range(0));
  EmulatedLink link(settle);
  TraceFolder folder;
  core::WireTrace trace;
  if (!folder.ok()) {
    state.SkipWithError("no temporary folder for the trace");
    return;
  }
  if (const std::string error = trace.Open(folder / "bench.vcd", folder / "bench.log"); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const unsigned long writes_before = link.port().line_writes();
  std::chrono::duration<double> off{0};
  std::chrono::duration<double> on{0};
  for (auto _ : state) {
    link.link().SetTrace(nullptr);
    Clock::time_point start = Clock::now();
    pass(link.link(), link.image());
    off += Clock::now() - start;
    link.link().SetTrace(&trace);
    start = Clock::now();
    pass(link.link(), link.image());
    on += Clock::now() - start;
    link.device().ClearTransfers();
  }
  link.link().SetTrace(nullptr);
  const unsigned long traced_changes = trace.line_changes();
  const unsigned long traced_samples = trace.samples();
  if (const std::string error = trace.Close(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto iterations = static_cast<unsigned long>(state.iterations());
  const unsigned long changes = link.port().line_writes() - writes_before;
  if (changes != 2 * changes_per_pass * iterations) {
    state.SkipWithError("the pass did not make the expected number of line changes");
    return;
  }
  if (link.device().protocol_errors() != 0 || link.device().too_fast_changes() != 0) {
    state.SkipWithError("the emulated switch saw a malformed or too fast sequence");
    return;
  }
  const std::chrono::duration<double> floor = settle * static_cast<double>(changes_per_pass * iterations);
  state.counters["ratio"] = on / floor;
  state.counters["off_ratio"] = off / floor;
  state.counters["vs_trace_off"] = on / off;
  state.counters["vs_unchecked"] = on / (settle * static_cast<double>(unchecked_changes * iterations));
  // What the trace adds per access it records (line change or sample).
  state.counters["trace_ns_per_access"] = std::chrono::duration<double, std::nano>(on - off).count() /
                                          static_cast<double>(changes_per_pass * iterations + traced_samples);
  state.counters["levels_moved"] = static_cast<double>(traced_changes) / static_cast<double>(iterations);
}

void BM_StartUpReadTraced(benchmark::State& state) {
  MeasureTraceCost(state, kStartUpReadChanges, kStartUpReadUnchecked, StartUpReadPass);
}
void BM_SaveWritePassTraced(benchmark::State& state) {
  MeasureTraceCost(state, kSaveChanges, kSaveUnchecked, SaveWritePass);
}
BENCHMARK(BM_StartUpReadTraced)->Arg(10000)->Arg(1000)->MinTime(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveWritePassTraced)->Arg(10000)->Arg(1000)->MinTime(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// One system call per access in front of the emulated port, as ppdev makes
// one ioctl per register access: a write(2) of the byte to /dev/null, a
// read(2) of one byte from /dev/zero. What it leaves out of ppdev: the
// port's mutex in the kernel and the bus cycle itself (about 1 us on an
// ISA/LPC port).
class SyscallPort final : public core::PortIo {
 public:
  explicit SyscallPort(core::PortIo& inner)
      : inner_(inner),
        null_(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
        zero_(::open("/dev/zero", O_RDONLY | O_CLOEXEC)) {}
  ~SyscallPort() override {
    if (null_ >= 0) ::close(null_);
    if (zero_ >= 0) ::close(zero_);
  }
  SyscallPort(const SyscallPort&) = delete;
  SyscallPort& operator=(const SyscallPort&) = delete;

  void Write(std::uint16_t address, std::uint8_t value) override {
    if (::write(null_, &value, 1) != 1) ++failures_;
    inner_.Write(address, value);
  }
  std::uint8_t Read(std::uint16_t address) override {
    std::uint8_t byte = 0;
    if (::read(zero_, &byte, 1) != 1) ++failures_;
    return inner_.Read(address);
  }
  std::uint16_t LptBase(unsigned index) override { return inner_.LptBase(index); }
  std::string Name() const override { return "system call per access"; }
  // Every system call went through (the descriptors opened, none failed).
  bool ok() const { return null_ >= 0 && zero_ >= 0 && failures_ == 0; }

 private:
  core::PortIo& inner_;
  int null_;
  int zero_;
  unsigned long failures_ = 0;
};

// Mean time of one write and of one read of the system-call backend over
// its own emulated switch, in a tight loop without any wait.
struct AccessTimes {
  std::chrono::duration<double, std::nano> write{0};
  std::chrono::duration<double, std::nano> read{0};
};
AccessTimes MeasureAccessTimes(bool& ok) {
  constexpr int kAccesses = 20000;
  emu::EmulatedSwitch device(std::chrono::nanoseconds(0));
  emu::EmulatedPort emulated(device);
  SyscallPort port(emulated);
  AccessTimes t;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < kAccesses; ++i) port.Write(0x37A, (i & 1) != 0 ? core::kClockHighValue : core::kClockLowValue);
  t.write = (Clock::now() - start) / static_cast<double>(kAccesses);
  start = Clock::now();
  std::uint8_t sink = 0;
  for (int i = 0; i < kAccesses; ++i) sink = static_cast<std::uint8_t>(sink ^ port.Read(0x379));
  t.read = (Clock::now() - start) / static_cast<double>(kAccesses);
  benchmark::DoNotOptimize(sink);
  ok = port.ok();
  return t;
}

// A pass on the system-call backend. "ratio": the time against line
// changes x (settle time + one write's access time), that access time
// measured in this run before and after the pass (their mean);
// "ratio_all_accesses" also counts the samples' reads in the floor.
template <typename Pass>
void MeasureSyscallPass(benchmark::State& state, unsigned long changes_per_pass, unsigned long unchecked_changes,
                        unsigned long samples_per_pass, Pass pass) {
  const std::chrono::nanoseconds settle(state.range(0));
  emu::EmulatedSwitch device(settle);
  emu::EmulatedPort emulated(device);
  SyscallPort port(emulated);
  core::SerialLink link(port, settle);
  link.SetLptBaseAddress(port.LptBase(0));
  core::RegisterImage image = core::FactoryDefaultImage();

  bool ok_before = false;
  bool ok_after = false;
  const AccessTimes before = MeasureAccessTimes(ok_before);
  const unsigned long writes_before = emulated.line_writes();
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    pass(link, image);
    device.ClearTransfers();
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  const AccessTimes after = MeasureAccessTimes(ok_after);

  const auto iterations = static_cast<unsigned long>(state.iterations());
  if (!ok_before || !ok_after || !port.ok()) {
    state.SkipWithError("a system call of the backend failed");
    return;
  }
  if (emulated.line_writes() - writes_before != changes_per_pass * iterations) {
    state.SkipWithError("the pass did not make the expected number of line changes");
    return;
  }
  if (device.protocol_errors() != 0 || device.too_fast_changes() != 0) {
    state.SkipWithError("the emulated switch saw a malformed or too fast sequence");
    return;
  }
  const auto write = (before.write + after.write) / 2;
  const auto read = (before.read + after.read) / 2;
  const double changes = static_cast<double>(changes_per_pass * iterations);
  const std::chrono::duration<double> floor = (settle + write) * changes;
  state.counters["ratio"] = elapsed / floor;
  state.counters["ratio_all_accesses"] = elapsed / (floor + read * static_cast<double>(samples_per_pass * iterations));
  state.counters["vs_unchecked"] = elapsed / ((settle + write) * static_cast<double>(unchecked_changes * iterations));
  state.counters["vs_settle_only"] = elapsed / (settle * changes);
  state.counters["write_ns"] = write.count();
  state.counters["read_ns"] = read.count();
}

void BM_StartUpReadSyscallPort(benchmark::State& state) {
  MeasureSyscallPass(state, kStartUpReadChanges, kStartUpReadUnchecked, 2 * 254ul * 8, StartUpReadPass);
}
void BM_SaveWritePassSyscallPort(benchmark::State& state) {
  MeasureSyscallPass(state, kSaveChanges, kSaveUnchecked, 254ul * 8, SaveWritePass);
}
BENCHMARK(BM_StartUpReadSyscallPort)->Arg(10000)->Arg(1000)->MinTime(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveWritePassSyscallPort)->Arg(10000)->Arg(1000)->MinTime(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
