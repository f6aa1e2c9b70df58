// The start-up read and a save's write pass over the real link against the
// emulated switch, each as a ratio to its floor: the level changes the
// emulated port saw on the clock and data-out lines, times the settle time.
// A write of a level a line already has moves nothing and is owed no
// settle time, so it is not in the floor: "ratio" is what the link and the
// emulator add on top of the waits the wire needs. The counter is held once
// per run against the VCD file of a wire trace of the same pass.
// "median_ratio" is the median of the iterations' own ratios: the pass as
// it runs while the scheduler leaves it alone, where a pass that another
// process or an interrupt held up moves the mean (on a busy machine by a
// percent or two at 1 us) but not the median.
// "vs_unchecked" is the same time against the floor of the bare passes (254
// reads; 256 writes), which have no second read and no read-back: what the
// checks cost a user in time. "vs_port_writes" counts every data and control
// write the link made in the floor instead, the floor this benchmark used
// to have.
//
// Also: the same passes with a wire trace on, against the pass with the
// trace pointer null in the same run; on a backend that pays one system
// call per access, as ppdev does, against a floor that counts that access;
// and the floor of the machine itself, the clock readings a change needs
// and nothing else: one on the emulated port, which takes the reading that
// saw the deadline pass as the moment of its change, two on a port that
// does not. Every floor's level count is held against the VCD
// file of a traced run of the same pass first.
//
//   trebo_bench_link --benchmark_filter='BM_(StartUpRead|SaveWritePass)/'
//   trebo_bench_link --benchmark_filter='BM_ClockReadsPerChange'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config_transfer.h"
#include "core/monotonic_clock.h"
#include "core/port_io.h"
#include "core/register_image.h"
#include "core/serial_link.h"
#include "bench/wire_count.h"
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

// The passes as their own functions.
void StartUpReadPass(core::SerialLink& link, core::RegisterImage& image) { core::ReadAllRegisters(link, image); }
void SaveWritePass(core::SerialLink& link, core::RegisterImage& image) {
  core::WriteAllRegisters(link, image);
  core::ArmCommit(link);
  core::ApplyCommit(link);
}
// The bare passes: one read of every transferred row; one write of every
// transferred row and the two commit writes.
void BareReadPass(core::SerialLink& link, core::RegisterImage& image) {
  for (int row = 0; row < core::kRegisterRows; ++row) {
    if (core::IsTransferredRow(row)) image[row].value = link.ReadSwitchRegister(image[row].address);
  }
}
void BareWritePass(core::SerialLink& link, core::RegisterImage& image) {
  for (int row = 0; row < core::kRegisterRows; ++row) {
    if (core::IsTransferredRow(row)) link.WriteSwitchRegister(image[row].address, image[row].value);
  }
  link.WriteSwitchRegister(core::CommitRegister, 0x01);
  link.WriteSwitchRegister(core::CommitRegister, 0x00);
}
using Pass = void (*)(core::SerialLink&, core::RegisterImage&);

// Level changes the port saw during one run of `pass`, untimed.
unsigned long LevelChangesOf(EmulatedLink& link, Pass pass) {
  const unsigned long before = link.port().level_changes();
  pass(link.link(), link.image());
  link.device().ClearTransfers();
  return link.port().level_changes() - before;
}

// One run of `pass` on `link` traced: the level counter `counted` (of the
// port behind the link) against the VCD file's changes of the same run.
// Empty when they agree, else what differed.
template <typename Counter>
std::string CheckCounterAgainstVcd(core::SerialLink& link, core::RegisterImage& image, Pass pass, Counter counted,
                                   long& vcd_changes) {
  unsigned long before = 0;
  const bench::VcdCount vcd = bench::CountPassInVcd(link, [&] { before = counted(); }, [&] { pass(link, image); });
  if (!vcd.error.empty()) return vcd.error;
  const unsigned long after = counted();
  vcd_changes = vcd.level_changes;
  if (static_cast<unsigned long>(vcd.level_changes) != after - before) {
    return "the port counted " + std::to_string(after - before) + " level changes, the VCD file of the same pass " +
           std::to_string(vcd.level_changes);
  }
  return {};
}
std::string CheckCounterAgainstVcd(EmulatedLink& link, Pass pass, long& vcd_changes) {
  const std::string error = CheckCounterAgainstVcd(
      link.link(), link.image(), pass, [&] { return link.port().level_changes(); }, vcd_changes);
  link.device().ClearTransfers();
  return error;
}

// The median of the iterations' ratios (empty: 0).
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs `pass` on the link and its image once per iteration and reports its
// time against the floor.
void MeasurePass(benchmark::State& state, Pass pass, Pass bare) {
  const std::chrono::nanoseconds settle(state.range(0));
  EmulatedLink link(settle);
  long vcd_changes = 0;
  if (const std::string error = CheckCounterAgainstVcd(link, pass, vcd_changes); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const unsigned long bare_changes = LevelChangesOf(link, bare);
  const unsigned long changes_before = link.port().level_changes();
  const unsigned long writes_before = link.port().line_writes();
  std::vector<double> per_pass;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    const unsigned long pass_changes = link.port().level_changes();
    const Clock::time_point pass_start = Clock::now();
    pass(link.link(), link.image());
    const std::chrono::duration<double> pass_time = Clock::now() - pass_start;
    per_pass.push_back(pass_time / (settle * static_cast<double>(link.port().level_changes() - pass_changes)));
    link.device().ClearTransfers();
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;

  const auto iterations = static_cast<double>(state.iterations());
  const unsigned long changes = link.port().level_changes() - changes_before;
  const unsigned long writes = link.port().line_writes() - writes_before;
  if (link.device().protocol_errors() != 0 || link.device().too_fast_changes() != 0) {
    state.SkipWithError("the emulated switch saw a malformed or too fast sequence");
    return;
  }
  const std::chrono::duration<double> floor = settle * static_cast<double>(changes);
  state.counters["ratio"] = elapsed / floor;
  state.counters["median_ratio"] = Median(per_pass);
  state.counters["vs_unchecked"] = elapsed / (settle * static_cast<double>(bare_changes) * iterations);
  state.counters["vs_port_writes"] = elapsed / (settle * static_cast<double>(writes));
  state.counters["level_changes"] = static_cast<double>(changes) / iterations;
  state.counters["vcd_level_changes"] = static_cast<double>(vcd_changes);
  state.counters["port_writes"] = static_cast<double>(writes) / iterations;
  state.counters["floor_ms"] = std::chrono::duration<double, std::milli>(floor).count() / iterations;
}

// The start-up read on a clean link.
void BM_StartUpRead(benchmark::State& state) { MeasurePass(state, StartUpReadPass, BareReadPass); }

// A save's port side without the commit wait: the write pass of the image
// with its read-back, and the two commit writes.
void BM_SaveWritePass(benchmark::State& state) { MeasurePass(state, SaveWritePass, BareWritePass); }

// The bare passes on their own: the link's cost without the checked
// passes' work between transfers (their tallies and read-backs).
void BM_BareReadPass(benchmark::State& state) { MeasurePass(state, BareReadPass, BareReadPass); }
void BM_BareWritePass(benchmark::State& state) { MeasurePass(state, BareWritePass, BareWritePass); }

// The default settle time, and a tenth of it to make the per-change cost of
// the port and the emulator ten times as visible.
BENCHMARK(BM_StartUpRead)->Arg(10000)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveWritePass)->Arg(10000)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareReadPass)->Arg(10000)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareWritePass)->Arg(10000)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same read pass on a port that does nothing but keep the line levels:
// the link's own cost over the floor, so that the emulator's share is the
// difference to BM_StartUpRead.
class DiscardingPort final : public core::PortIo {
 public:
  void Write(std::uint16_t address, std::uint8_t value) override {
    // Both lines sit in bit 0x01: data out in the data register, the
    // strobe (clock, inverted) in the control register.
    std::uint8_t& held = address == 0x378 ? data_ : control_;
    if (((held ^ value) & 0x01) != 0) ++level_changes;
    held = value;
  }
  std::uint8_t Read(std::uint16_t) override { return 0xFF; }
  std::uint16_t LptBase(unsigned index) override { return index == 0 ? 0x378 : 0; }
  std::string Name() const override { return "discarding"; }
  unsigned long level_changes = 0;

 private:
  std::uint8_t data_ = 0x00;     // data out low, as after power-on
  std::uint8_t control_ = 0x04;  // clock high
};

void BM_StartUpReadWithoutEmulator(benchmark::State& state) {
  const std::chrono::nanoseconds settle(state.range(0));
  DiscardingPort port;
  core::SerialLink link(port, settle);
  link.SetLptBaseAddress(0x378);
  core::RegisterImage image = core::ImageWithAddresses();
  long vcd_changes = 0;
  if (const std::string error =
          CheckCounterAgainstVcd(link, image, StartUpReadPass, [&] { return port.level_changes; }, vcd_changes);
      !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const unsigned long changes_before = port.level_changes;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) core::ReadAllRegisters(link, image);
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  const std::chrono::duration<double> floor = settle * static_cast<double>(port.level_changes - changes_before);
  state.counters["ratio"] = elapsed / floor;
  state.counters["vcd_level_changes"] = static_cast<double>(vcd_changes);
}
BENCHMARK(BM_StartUpReadWithoutEmulator)->Arg(10000)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The machine's own floor for a link that reads the clock once or twice
// (second argument) per change, as the link does (ReadMonotonicClock): the
// wait for the deadline, whose last reading sets the next on the emulated
// port, and on any other port the reading after the "write" that does, with
// no port at all, for as many changes as the start-up read makes. "ratio"
// and "median_ratio" against changes x settle time, as the passes above:
// what of their ratio this machine's clock and scheduler take before the
// link or the emulator do anything.
void BM_ClockReadsPerChange(benchmark::State& state) {
  constexpr int kChanges = 28360;
  const std::chrono::nanoseconds settle(state.range(0));
  const bool second = state.range(1) == 2;
  std::vector<double> per_pass;
  const Clock::time_point start = Clock::now();
  Clock::time_point deadline = start;
  for (auto _ : state) {
    const Clock::time_point pass_start = Clock::now();
    for (int i = 0; i < kChanges; ++i) {
      Clock::time_point now = core::ReadMonotonicClock();
      while (now < deadline) now = core::ReadMonotonicClock();
      benchmark::DoNotOptimize(now);
      deadline = (second ? core::ReadMonotonicClock() : now) + settle;
    }
    const std::chrono::duration<double> pass_time = Clock::now() - pass_start;
    per_pass.push_back(pass_time / (settle * kChanges));
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  const double changes = static_cast<double>(kChanges) * static_cast<double>(state.iterations());
  state.counters["ratio"] = elapsed / (settle * changes);
  state.counters["median_ratio"] = Median(per_pass);
}
BENCHMARK(BM_ClockReadsPerChange)
    ->ArgsProduct({{10000, 1000}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One clock change through the port and the switch, with no settle wait:
// by Write, the port reading the clock for the switch (argument 0), and by
// WriteAt with a reading handed over, as the link makes its changes (1).
void BM_EmulatedLineChange(benchmark::State& state) {
  emu::EmulatedSwitch device(std::chrono::nanoseconds(0));
  emu::EmulatedPort port(device);
  core::PortIo& io = port;
  const bool handed = state.range(0) != 0;
  const Clock::time_point reading = Clock::now();
  std::uint8_t control = core::kClockLowValue;
  for (auto _ : state) {
    control = control == core::kClockLowValue ? core::kClockHighValue : core::kClockLowValue;
    if (handed) {
      io.WriteAt(0x37A, control, reading);
    } else {
      io.Write(0x37A, control);
    }
  }
  benchmark::DoNotOptimize(device.protocol_errors());
}
BENCHMARK(BM_EmulatedLineChange)->Arg(0)->Arg(1);

// Trace off against trace on: each iteration runs the pass once with the
// link's trace pointer null and once with a trace writing its files, so
// that both see the same machine state. "ratio" is the traced pass against
// its floor, "off_ratio" the untraced one (compare it with the plain
// benchmarks above), "vs_trace_off" the traced time over the untraced one.
void MeasureTraceCost(benchmark::State& state, Pass pass, Pass bare) {
  const std::chrono::nanoseconds settle(state.range(0));
  EmulatedLink link(settle);
  bench::TraceFolder folder;
  core::WireTrace trace;
  if (!folder.ok()) {
    state.SkipWithError("no temporary folder for the trace");
    return;
  }
  if (const std::string error = trace.Open(folder / "bench.vcd", folder / "bench.log"); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  long vcd_changes = 0;
  if (const std::string error = CheckCounterAgainstVcd(link, pass, vcd_changes); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const unsigned long bare_changes = LevelChangesOf(link, bare);
  std::chrono::duration<double> off{0};
  std::chrono::duration<double> on{0};
  unsigned long off_changes = 0;
  unsigned long on_changes = 0;
  unsigned long on_writes = 0;
  for (auto _ : state) {
    link.link().SetTrace(nullptr);
    unsigned long changes = link.port().level_changes();
    Clock::time_point start = Clock::now();
    pass(link.link(), link.image());
    off += Clock::now() - start;
    off_changes += link.port().level_changes() - changes;
    link.link().SetTrace(&trace);
    changes = link.port().level_changes();
    const unsigned long writes = link.port().line_writes();
    start = Clock::now();
    pass(link.link(), link.image());
    on += Clock::now() - start;
    on_changes += link.port().level_changes() - changes;
    on_writes += link.port().line_writes() - writes;
    link.device().ClearTransfers();
  }
  link.link().SetTrace(nullptr);
  const unsigned long traced_changes = trace.line_changes();
  const unsigned long traced_samples = trace.samples();
  if (const std::string error = trace.Close(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  if (link.device().protocol_errors() != 0 || link.device().too_fast_changes() != 0) {
    state.SkipWithError("the emulated switch saw a malformed or too fast sequence");
    return;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["ratio"] = on / (settle * static_cast<double>(on_changes));
  state.counters["off_ratio"] = off / (settle * static_cast<double>(off_changes));
  state.counters["vs_trace_off"] = on / off;
  state.counters["vs_unchecked"] = on / (settle * static_cast<double>(bare_changes) * iterations);
  // What the trace adds per access it records (port write or sample).
  state.counters["trace_ns_per_access"] = std::chrono::duration<double, std::nano>(on - off).count() /
                                          static_cast<double>(on_writes + traced_samples);
  state.counters["level_changes"] = static_cast<double>(on_changes) / iterations;
  state.counters["vcd_level_changes"] = static_cast<double>(vcd_changes);
  state.counters["levels_moved"] = static_cast<double>(traced_changes) / iterations;
}

void BM_StartUpReadTraced(benchmark::State& state) { MeasureTraceCost(state, StartUpReadPass, BareReadPass); }
void BM_SaveWritePassTraced(benchmark::State& state) { MeasureTraceCost(state, SaveWritePass, BareWritePass); }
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
    ++reads_;
    return inner_.Read(address);
  }
  std::uint16_t LptBase(unsigned index) override { return inner_.LptBase(index); }
  std::string Name() const override { return "system call per access"; }
  // Every system call went through (the descriptors opened, none failed).
  bool ok() const { return null_ >= 0 && zero_ >= 0 && failures_ == 0; }
  unsigned long reads() const { return reads_; }

 private:
  core::PortIo& inner_;
  int null_;
  int zero_;
  unsigned long failures_ = 0;
  unsigned long reads_ = 0;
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

// A pass on the system-call backend. "ratio": the time against level
// changes x (settle time + one write's access time), that access time
// measured in this run before and after the pass (their mean);
// "ratio_all_accesses" also counts the samples' reads in the floor.
void MeasureSyscallPass(benchmark::State& state, Pass pass, Pass bare) {
  const std::chrono::nanoseconds settle(state.range(0));
  emu::EmulatedSwitch device(settle);
  emu::EmulatedPort emulated(device);
  SyscallPort port(emulated);
  core::SerialLink link(port, settle);
  link.SetLptBaseAddress(port.LptBase(0));
  core::RegisterImage image = core::FactoryDefaultImage();

  long vcd_changes = 0;
  if (const std::string error =
          CheckCounterAgainstVcd(link, image, pass, [&] { return emulated.level_changes(); }, vcd_changes);
      !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  device.ClearTransfers();
  unsigned long bare_changes = emulated.level_changes();
  bare(link, image);
  bare_changes = emulated.level_changes() - bare_changes;
  device.ClearTransfers();

  bool ok_before = false;
  bool ok_after = false;
  const AccessTimes before = MeasureAccessTimes(ok_before);
  const unsigned long changes_before = emulated.level_changes();
  const unsigned long samples_before = port.reads();
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    pass(link, image);
    device.ClearTransfers();
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  const AccessTimes after = MeasureAccessTimes(ok_after);

  if (!ok_before || !ok_after || !port.ok()) {
    state.SkipWithError("a system call of the backend failed");
    return;
  }
  if (device.protocol_errors() != 0 || device.too_fast_changes() != 0) {
    state.SkipWithError("the emulated switch saw a malformed or too fast sequence");
    return;
  }
  const auto iterations = static_cast<double>(state.iterations());
  const auto write = (before.write + after.write) / 2;
  const auto read = (before.read + after.read) / 2;
  const auto changes = static_cast<double>(emulated.level_changes() - changes_before);
  const auto samples = static_cast<double>(port.reads() - samples_before);
  const std::chrono::duration<double> floor = (settle + write) * changes;
  state.counters["ratio"] = elapsed / floor;
  state.counters["ratio_all_accesses"] = elapsed / (floor + read * samples);
  state.counters["vs_unchecked"] = elapsed / ((settle + write) * static_cast<double>(bare_changes) * iterations);
  state.counters["vs_settle_only"] = elapsed / (settle * changes);
  state.counters["write_ns"] = write.count();
  state.counters["read_ns"] = read.count();
  state.counters["level_changes"] = changes / iterations;
  state.counters["vcd_level_changes"] = static_cast<double>(vcd_changes);
}

void BM_StartUpReadSyscallPort(benchmark::State& state) { MeasureSyscallPass(state, StartUpReadPass, BareReadPass); }
void BM_SaveWritePassSyscallPort(benchmark::State& state) { MeasureSyscallPass(state, SaveWritePass, BareWritePass); }
BENCHMARK(BM_StartUpReadSyscallPort)->Arg(10000)->Arg(1000)->MinTime(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveWritePassSyscallPort)->Arg(10000)->Arg(1000)->MinTime(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
