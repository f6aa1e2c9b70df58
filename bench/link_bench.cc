// The start-up read and a save's write pass over the real link against the
// emulated switch, each as a ratio to its floor (line changes x settle
// time): what the port accesses and the emulator add on top of the waits.
// "vs_unchecked" is the same time against the floor of the bare passes (254
// reads; 256 writes), which have no second read and no read-back: what the
// checks cost a user in time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/config_transfer.h"
#include "core/port_io.h"
#include "core/register_image.h"
#include "core/serial_link.h"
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
void MeasurePass(benchmark::State& state, unsigned long changes_per_pass, unsigned long unchecked_changes,
                 Pass pass) {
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
  MeasurePass(state, 256ul * core::kWriteLineChanges + 254ul * core::kReadLineChanges,
              256ul * core::kWriteLineChanges, [](core::SerialLink& link, core::RegisterImage& image) {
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

}  // namespace

BENCHMARK_MAIN();
