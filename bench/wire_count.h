// The level changes of one pass as a wire trace's VCD file shows them, to
// hold the emulated port's level counter against an independent count.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "core/serial_link.h"
#include "core/wire_trace.h"

namespace bench {

// A folder for trace files, removed with everything in it at the end.
class TraceFolder {
 public:
  TraceFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trebo_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TraceFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TraceFolder(const TraceFolder&) = delete;
  TraceFolder& operator=(const TraceFolder&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string operator/(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Value changes of the clock ('!') and data-out ('"') lines at VCD times of
// `from_us` or later; -1 when the file cannot be read. The trace writes a
// line's value only when it differs from the one before, so once both
// levels are known every such record is one level change.
inline long CountVcdLevelChanges(const std::string& path, std::int64_t from_us) {
  std::ifstream in(path);
  if (!in) return -1;
  std::string line;
  std::int64_t now = 0;
  long changes = 0;
  while (std::getline(in, line)) {
    if (line.size() > 1 && line[0] == '#') {
      now = std::strtoll(line.c_str() + 1, nullptr, 10);
    } else if (line.size() == 2 && (line[0] == '0' || line[0] == '1') && (line[1] == '!' || line[1] == '"') &&
               now >= from_us) {
      ++changes;
    }
  }
  return changes;
}

// What one traced run of a pass counted: the VCD's level changes, or why
// there are none.
struct VcdCount {
  long level_changes = -1;
  std::string error;
};

// Runs `pass` once with a wire trace on the link. A read of the identity
// register goes first, so that the trace knows both levels before the pass
// begins, then a pause of 100 us keeps the two apart in the VCD's
// microseconds. `before_pass` is called right before the pass (to read the
// port's counter). The link's trace is off again afterwards.
template <typename BeforePass, typename Pass>
VcdCount CountPassInVcd(core::SerialLink& link, BeforePass before_pass, Pass pass) {
  VcdCount count;
  TraceFolder folder;
  if (!folder.ok()) {
    count.error = "no temporary folder for the wire trace";
    return count;
  }
  const std::string vcd = folder / "pass.vcd";
  core::WireTrace trace;
  if (std::string error = trace.Open(vcd, folder / "pass.log"); !error.empty()) {
    count.error = error;
    return count;
  }
  link.SetTrace(&trace);
  link.ReadSwitchRegister(core::kIdentityRegister);
  const auto pause_until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
  while (std::chrono::steady_clock::now() < pause_until) {
  }
  const std::int64_t from_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - trace.start()).count();
  before_pass();
  pass();
  link.SetTrace(nullptr);
  if (std::string error = trace.Close(); !error.empty()) {
    count.error = error;
    return count;
  }
  count.level_changes = CountVcdLevelChanges(vcd, from_us);
  if (count.level_changes < 0) count.error = "the wire trace's VCD file cannot be read back";
  return count;
}

}  // namespace bench
