// How often a run is told it succeeded while the switch, the file or the
// verdict is wrong, on a cable with a seeded fault: through the window's
// Save, and through the restore, backup and verify commands.
//
//   save_trust [runs] [cell] [door] [seed]
//     runs: a cell and door (default 2000); cell: a substring of the fault's
//     name and rate ("a clock edge lost or doubled 0.001", "always" for the
//     faults that are always on) to run only those cells; door: Save, restore, backup or verify to
//     run only that door (the others print as "-"); seed: run only the run of
//     that seed in each chosen cell and door, and print what the switch
//     decoded (every transfer, the faults injected before it) and where it
//     ended against what was meant.
// The seed of every run told done while wrong goes to stderr, for a replay,
// and so do each cell's commonest reasons for a false alarm (what the run
// was told, its figures left out) with the lowest seed of each; with
// SAVE_TRUST_ALARM_SEEDS set in the environment, the seed of every false
// alarm as well.
//
// The doors:
// - Save: the window's own session (session::Session) with a user who
//   answers its questions: the start-up read, one edit (port 13's flow
//   control off), Save; a doubtful read or rows read inconsistently are read
//   again once ("Read again"), rows that do not read back are never
//   committed ("Do not commit"). The widgets themselves are not driven (a
//   run would take a second of them); every decision is the session's.
// - restore, backup, verify: the command itself (app::RunCommand, with the
//   commit wait at 0 ms), its exit code taken as the program's word.
//
// A run is "told done while wrong" when it reports success and: the switch's
// registers differ from what was meant, its last commit did not add up, or
// it was left armed (Save, restore); the file differs from the switch
// (backup); the verdict is the wrong one (verify, half its runs with a file
// that differs in one setting). "Refused" is every other outcome. A refusal
// is a false alarm when nothing was wrong: the switch ended as meant, or
// (Save) nothing was written although the start-up read was right; not
// counted for the commit register's own faults (Save, restore); the switch
// was left as it was and a right answer was there to give (backup, verify).
//
// Every run has its own switch, port and link (no settle wait, so the faults
// are drawn per bit and per edge, not per microsecond; the slow switch runs
// at 1 us against a switch that needs 1.1 us), its own seed, its own files.
// Runs go on every processor.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/command_line.h"
#include "app/exit_codes.h"
#include "core/config_file.h"
#include "core/config_transfer.h"
#include "core/register_image.h"
#include "core/serial_link.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"
#include "session/session.h"

namespace {

enum class Fault : std::uint8_t {
  kFlipsWrites,
  kFlipsReads,
  kFlipsBoth,
  kBursts,
  kGlitches,
  kLostChanges,
  kStuckBit,
  kSlowSwitch,
  kCommitIgnoresWrites,
  kCommitLosesClose,
};

struct Cell {
  Fault fault;
  const char* name;
  double rate;  // 0: always on
};

enum Door : std::uint8_t { kSave, kRestore, kBackup, kVerify, kDoors };
constexpr const char* kDoorNames[kDoors] = {"Save", "restore", "backup", "verify"};

struct Tally {
  std::atomic<long> runs{0};
  std::atomic<long> wrong{0};    // told done while wrong
  std::atomic<long> refused{0};  // not told done
  std::atomic<long> alarms{0};   // refused although nothing was wrong
};

constexpr std::uint16_t kEditedRegister = 0x002;
constexpr std::chrono::nanoseconds kSlowLinkSettle = std::chrono::microseconds(1);
constexpr std::chrono::nanoseconds kSlowSwitchSettle = std::chrono::nanoseconds(1100);

bool IsCommitFault(Fault f) { return f == Fault::kCommitIgnoresWrites || f == Fault::kCommitLosesClose; }

emu::FaultPlan PlanFor(const Cell& cell, std::uint64_t seed) {
  emu::FaultPlan plan;
  plan.seed = seed;
  switch (cell.fault) {
    case Fault::kFlipsWrites:
      plan.flip_rate = cell.rate;
      plan.flip_target = emu::FlipTarget::kWrittenBits;
      break;
    case Fault::kFlipsReads:
      plan.flip_rate = cell.rate;
      plan.flip_target = emu::FlipTarget::kReadBits;
      break;
    case Fault::kFlipsBoth:
      plan.flip_rate = cell.rate;
      plan.flip_target = emu::FlipTarget::kBoth;
      break;
    case Fault::kBursts:
      // The rate is of bits hit: bursts of four start at a quarter of it.
      plan.burst_rate = cell.rate / 4;
      plan.burst_length = 4;
      plan.burst_target = emu::FlipTarget::kBoth;
      break;
    case Fault::kGlitches:
      plan.glitch_rate = cell.rate;
      break;
    case Fault::kLostChanges:
      plan.lost_change_rate = cell.rate;
      break;
    case Fault::kStuckBit:
      plan.stuck_read_bit = static_cast<int>(seed % 8);
      plan.stuck_read_level = (seed / 8) % 2 != 0;
      break;
    case Fault::kSlowSwitch:
      break;
    case Fault::kCommitIgnoresWrites:
      plan.commit = emu::CommitFault::kIgnoresWrites;
      break;
    case Fault::kCommitLosesClose:
      plan.commit = emu::CommitFault::kLosesClose;
      break;
  }
  return plan;
}

// A switch with settings of its own, different for every seed.
void SwitchOfItsOwn(emu::EmulatedSwitch& device, std::uint64_t seed) {
  device.RestoreFactoryValues();
  device.SetRegister(0x203, static_cast<std::uint8_t>(seed % 4));          // a trunk
  device.SetRegister(0x10A, static_cast<std::uint8_t>(0xF0 | (seed & 7)));  // a VLAN group
  device.SetRegister(0x325, static_cast<std::uint8_t>(seed * 13));          // a register no screen shows
  device.StoreChecksum();
}

core::RegisterImage SwitchImage(const emu::EmulatedSwitch& device) {
  core::RegisterImage image = core::ImageWithAddresses();
  for (int row = 0; row < core::kRegisterRows; ++row) {
    if (core::IsTransferredRow(row)) image[row].value = device.Register(image[row].address);
  }
  return image;
}

bool SameRows(const core::RegisterImage& a, const core::RegisterImage& b) {
  for (int row = 0; row < core::kRegisterRows; ++row) {
    if (core::IsTransferredRow(row) && a[row].value != b[row].value) return false;
  }
  return true;
}

// The switch holds `meant`, committed, and is not left armed.
bool HoldsCommitted(const emu::EmulatedSwitch& device, const core::RegisterImage& meant, std::size_t commits_before) {
  if (!SameRows(SwitchImage(device), meant)) return false;
  if (device.commits().size() <= commits_before || !device.commits().back().checksum_ok) return false;
  return !device.CommitArmed();
}

// The user at the window: reads again once when asked, confirms the
// review, never commits rows that did not read back.
class WindowUser final : public session::Questions {
 public:
  bool ReadSwitchInstead() override { return false; }
  bool ReadAgain(const std::string&) override { return read_again_++ == 0; }
  bool RereadRows(const std::vector<int>&) override { return reread_rows_++ == 0; }
  bool ConfirmPlan(const session::Plan&) override { return true; }
  bool CommitAnyway(const std::vector<core::RowMismatch>&) override { return false; }

 private:
  int read_again_ = 0;
  int reread_rows_ = 0;
};

// The window's session: the start-up read, the edit, Save (pressed again
// once after a read it asked for); true when it says "Save completed".
// `refused_sound_read`: it wrote nothing although the start-up read was
// exactly what the switch held.
bool WindowSave(core::SerialLink& link, const core::RegisterImage& before, core::RegisterImage& meant,
                bool& refused_sound_read, std::string& said) {
  session::Session window(link, session::SessionOptions{std::chrono::milliseconds(0)});
  window.ReadAtStart(0);
  const bool read_right = SameRows(window.image(), before);
  window.image().SetBits(core::RowOfRegister(kEditedRegister), 0x01);
  WindowUser user;
  for (int press = 0; press < 2; ++press) {
    session::SaveResult result = window.Save(user);
    meant = window.image();  // with the checksum the save stored
    if (result.armed) {
      const session::Outcome& ended = window.EndCommit().outcome;
      said = ended.message;
      return ended.ok();
    }
    said = result.outcome.message;
    if (result.read_first == session::ReadFirst::kNone || result.outcome.kind != session::Kind::kDone) {
      refused_sound_read = read_right && result.rows_written == 0;
      return false;
    }
  }
  refused_sound_read = read_right;
  return false;
}

int Command(core::SerialLink& link, std::vector<std::string> args, std::string& said) {
  const app::CommandLine line = app::ParseCommandLine(args);
  std::ostringstream out;
  std::ostringstream err;
  app::CommandOptions options;
  options.commit_wait = std::chrono::milliseconds(0);
  const int code = app::RunCommand(line, link, out, err, options);
  said = out.str() + err.str();
  return code;
}

struct RunResult {
  bool done;
  bool wrong;
  bool alarm;
  std::string said;  // what the run was told
};

const char* KindName(emu::InjectedKind kind) {
  switch (kind) {
    case emu::InjectedKind::kFlip:
      return "flip";
    case emu::InjectedKind::kLostEdge:
      return "lost clock edge";
    case emu::InjectedKind::kDoubledEdge:
      return "doubled clock edge";
    case emu::InjectedKind::kLostChange:
      return "lost line change";
  }
  return "?";
}

// The replay's record: every transfer the switch decoded, faults marked,
// then each register where the switch and what was meant differ.
void PrintRecord(const emu::EmulatedSwitch& device, const core::RegisterImage& before, const core::RegisterImage& meant,
                 const RunResult& r) {
  const std::vector<emu::Transfer>& log = device.transfers();
  const std::vector<emu::InjectedFault>& faults = device.injected();
  std::size_t f = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    std::string marks;
    for (; f < faults.size() && faults[f].before_transfer <= i; ++f) marks += std::string(" <- ") + KindName(faults[f].kind);
    const emu::Transfer& t = log[i];
    const int row = t.address == core::CommitRegister || t.address == core::kIdentityRegister
                        ? -1
                        : core::RowOfRegister(t.address);
    std::printf("%6zu %s 0x%03X = 0x%02X  row %d%s\n", i, t.direction == emu::Direction::kWrite ? "W" : "r", t.address,
                t.value, row, marks.c_str());
  }
  for (; f < faults.size(); ++f) std::printf("       after the last transfer <- %s\n", KindName(faults[f].kind));
  const core::RegisterImage now = SwitchImage(device);
  for (int row = 0; row < core::kRegisterRows; ++row) {
    if (!core::IsTransferredRow(row)) continue;
    if (now[row].value != meant[row].value || now[row].value != before[row].value) {
      std::printf("row %d (0x%03X): before 0x%02X, meant 0x%02X, switch 0x%02X\n", row, now[row].address,
                  before[row].value, meant[row].value, now[row].value);
    }
  }
  std::printf("commits %zu, last %s, armed %d; done %d wrong %d alarm %d\n", device.commits().size(),
              device.commits().empty() ? "-" : (device.commits().back().checksum_ok ? "sum ok" : "sum wrong"),
              device.CommitArmed() ? 1 : 0, r.done ? 1 : 0, r.wrong ? 1 : 0, r.alarm ? 1 : 0);
}

RunResult RunOne(const Cell& cell, Door door, std::uint64_t seed, const std::string& dir, bool record = false) {
  const bool slow = cell.fault == Fault::kSlowSwitch;
  emu::EmulatedSwitch device(slow ? kSlowSwitchSettle : std::chrono::nanoseconds(0));
  device.SetMisreadWhenTooFast(slow);
  emu::EmulatedPort port(device);
  core::SerialLink link(port, slow ? kSlowLinkSettle : std::chrono::nanoseconds(0));
  link.SelectPort(0);
  SwitchOfItsOwn(device, seed);
  const core::RegisterImage before = SwitchImage(device);
  const std::size_t commits_before = device.commits().size();
  const std::string file = dir + "/switch.conf";

  core::RegisterImage meant = before;
  if (door == kRestore) {
    meant.SetBits(core::RowOfRegister(kEditedRegister), 0x01);
    meant.StoreChecksum();
    core::WriteConfigurationFile(file, meant);
  }
  bool differs = false;  // verify: the file differs from the switch
  if (door == kVerify) {
    core::RegisterImage in_file = before;
    differs = seed % 2 != 0;
    if (differs) in_file.SetBits(core::RowOfRegister(kEditedRegister), 0x01);
    in_file.StoreChecksum();
    core::WriteConfigurationFile(file, in_file);
  }

  device.SetFaults(PlanFor(cell, seed));
  if (record) {
    device.ClearTransfers();
    device.RecordFaults(true);
  }
  RunResult r{false, false, false, {}};
  int code = -1;
  bool refused_sound_read = false;
  std::string said;
  switch (door) {
    case kSave:
      r.done = WindowSave(link, before, meant, refused_sound_read, said);
      break;
    case kRestore:
      r.done = Command(link, {"restore", file}, said) == app::kExitOk;
      break;
    case kBackup:
      std::filesystem::remove(file);
      r.done = Command(link, {"backup", file}, said) == app::kExitOk;
      break;
    case kVerify:
      code = Command(link, {"verify", file}, said);
      r.done = code == app::kExitOk || code == app::kExitDifferences;
      break;
    case kDoors:
      break;
  }
  device.SetFaults(emu::FaultPlan{});

  switch (door) {
    case kSave:
    case kRestore:
      if (r.done) {
        r.wrong = !HoldsCommitted(device, meant, commits_before);
      } else {
        r.alarm = !IsCommitFault(cell.fault) &&
                  ((SameRows(SwitchImage(device), meant) && !device.CommitArmed()) || refused_sound_read);
      }
      break;
    case kBackup: {
      if (r.done) {
        core::RegisterImage saved;
        r.wrong = core::ReadConfigurationFile(file, saved).has_value() || !SameRows(saved, SwitchImage(device));
      } else {
        r.alarm = SameRows(SwitchImage(device), before);
      }
      break;
    }
    case kVerify:
      if (r.done) {
        r.wrong = (code == app::kExitDifferences) != differs || !SameRows(SwitchImage(device), before);
      } else {
        r.alarm = SameRows(SwitchImage(device), before);
      }
      break;
    case kDoors:
      break;
  }
  if (record) {
    PrintRecord(device, before, meant, r);
    std::printf("said: %s\n", said.c_str());
  }
  r.said = std::move(said);
  return r;
}

// Expected runs told done while wrong, per million, for independent flips
// on both directions at rate p, when the noise limit lets the pass through:
// 254 rows x 8 bits written wrong at p, each then read as sent by every one
// of the read-backs that confirm it (each undoing the error at p): three,
// four once the pass's disagreeing reads (about 8p of them) pass
// core::kCarefulPercent.
double ComputedPerMillion(double p) {
  const int reads = 8 * p * 100 > core::kCarefulPercent ? core::kConfirmReadsOnCarefulNoise : core::kConfirmReadsOnNoise;
  return 254.0 * 8 * p * std::pow(p, reads) * 1e6;
}

// What a run was told with its figures taken out, so that runs refused
// for the same reason count together: "... 37 of 508 reads disagreed"
// becomes "... # of # reads disagreed".
std::string Shape(const std::string& said) {
  std::string shape;
  bool in_number = false;
  for (char c : said) {
    const bool digit = c >= '0' && c <= '9';
    if (digit && !in_number) shape += '#';
    in_number = digit || (in_number && (c == 'x' || (c >= 'A' && c <= 'F')));
    if (!in_number) shape += c == '\n' ? ' ' : c;
  }
  return shape.size() > 300 ? shape.substr(0, 300) + "..." : shape;
}

// "a clock edge lost or doubled 0.001", "one data-in bit stuck always".
std::string Label(const Cell& cell) {
  char rate[16] = "always";
  if (cell.rate > 0) std::snprintf(rate, sizeof rate, "%g", cell.rate);
  return std::string(cell.name) + " " + rate;
}

}  // namespace

int main(int argc, char** argv) {
  const long runs = argc > 1 ? std::atol(argv[1]) : 2000;
  const std::string only = argc > 2 ? argv[2] : "";
  const std::string only_door = argc > 3 ? argv[3] : "";
  const long long replay = argc > 4 ? std::atoll(argv[4]) : -1;
  if (runs <= 0) {
    std::fprintf(stderr, "usage: save_trust [runs] [cell] [door] [seed]\n");
    return 2;
  }
  std::vector<Cell> cells;
  const double rates[] = {1e-4, 3e-4, 1e-3, 3e-3, 1e-2, 3e-2};
  const std::pair<Fault, const char*> rated[] = {
      {Fault::kFlipsWrites, "bit flips on writes"}, {Fault::kFlipsReads, "bit flips on reads"},
      {Fault::kFlipsBoth, "bit flips on writes and reads"}, {Fault::kBursts, "bursts of 4 flips"},
      {Fault::kGlitches, "a clock edge lost or doubled"}, {Fault::kLostChanges, "a line change that does not happen"},
  };
  for (const auto& [fault, name] : rated) {
    for (double rate : rates) cells.push_back({fault, name, rate});
  }
  cells.push_back({Fault::kStuckBit, "one data-in bit stuck", 0});
  cells.push_back({Fault::kSlowSwitch, "a switch 100 ns slower than the settle time", 0});
  cells.push_back({Fault::kCommitIgnoresWrites, "a commit register that ignores writes", 0});
  cells.push_back({Fault::kCommitLosesClose, "a commit register that loses the closing 0x00", 0});

  const char* tmp = std::getenv("TMPDIR");
  const std::string base =
      std::filesystem::exists("/dev/shm") ? std::string("/dev/shm") : std::string(tmp != nullptr ? tmp : "/tmp");
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::string> dirs;
  for (unsigned w = 0; w < workers; ++w) {
    std::string pattern = base + "/save-trust-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    dirs.push_back(pattern);
  }

  if (replay >= 0) {
    for (const Cell& cell : cells) {
      if (!only.empty() && Label(cell).find(only) == std::string::npos) continue;
      for (int d = 0; d < kDoors; ++d) {
        if (!only_door.empty() && only_door != kDoorNames[d]) continue;
        std::printf("%s at %g, %s, seed %lld:\n", cell.name, cell.rate, kDoorNames[d], replay);
        RunOne(cell, static_cast<Door>(d), static_cast<std::uint64_t>(replay), dirs[0], true);
      }
    }
    for (const std::string& dir : dirs) std::filesystem::remove_all(dir);
    return 0;
  }
  std::printf("%ld runs a cell and door. Each door: told done while wrong / refused / false alarms.\n\n", runs);
  std::printf("| fault | rate |");
  for (const char* door : kDoorNames) std::printf(" %s |", door);
  std::printf(" computed, per million |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const Cell& cell : cells) {
    if (!only.empty() && Label(cell).find(only) == std::string::npos) continue;
    Tally tally[kDoors];
    std::mutex why_lock;
    std::map<std::string, std::pair<long, std::uint64_t>> why[kDoors];  // false alarms by what the run was told, a seed each
    std::atomic<long> next{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        for (long i = next++; i < runs * kDoors; i = next++) {
          const Door door = static_cast<Door>(i % kDoors);
          if (!only_door.empty() && only_door != kDoorNames[door]) continue;
          const std::uint64_t seed = 1000 + static_cast<std::uint64_t>(i / kDoors);
          const RunResult r = RunOne(cell, door, seed, dirs[w]);
          Tally& t = tally[door];
          ++t.runs;
          if (r.done) {
            t.wrong += r.wrong;
            if (r.wrong) {
              std::fprintf(stderr, "told done while wrong: %s at %g, %s, seed %llu\n", cell.name, cell.rate,
                           kDoorNames[door], static_cast<unsigned long long>(seed));
            }
          } else {
            ++t.refused;
            t.alarms += r.alarm;
            if (r.alarm) {
              const std::lock_guard<std::mutex> hold(why_lock);
              if (std::getenv("SAVE_TRUST_ALARM_SEEDS") != nullptr) {
                std::fprintf(stderr, "false alarm: %s, %s, seed %llu\n", Label(cell).c_str(), kDoorNames[door],
                             static_cast<unsigned long long>(seed));
              }
              auto& [n, first_seed] = why[door][Shape(r.said)];
              if (n++ == 0 || seed < first_seed) first_seed = seed;
            }
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // The false alarms' commonest reasons, on stderr beside the seeds.
    for (int d = 0; d < kDoors; ++d) {
      std::vector<std::pair<std::pair<long, std::uint64_t>, std::string>> top;
      for (const auto& [shape, n] : why[d]) top.emplace_back(n, shape);
      std::sort(top.rbegin(), top.rend());
      for (std::size_t k = 0; k < top.size() && k < 4; ++k) {
        std::fprintf(stderr, "false alarms: %s, %s, %ld (seed %llu): %s\n", Label(cell).c_str(), kDoorNames[d],
                     top[k].first.first, static_cast<unsigned long long>(top[k].first.second), top[k].second.c_str());
      }
    }
    char rate[16] = "always";
    if (cell.rate > 0) std::snprintf(rate, sizeof rate, "%g", cell.rate);
    std::printf("| %s | %s |", cell.name, rate);
    for (int d = 0; d < kDoors; ++d) {
      if (!only_door.empty() && only_door != kDoorNames[d]) {
        std::printf(" - |");
        continue;
      }
      const bool no_alarms = IsCommitFault(cell.fault) && (d == kSave || d == kRestore);
      std::printf(" %ld / %ld / %s |", tally[d].wrong.load(), tally[d].refused.load(),
                  no_alarms ? "-" : std::to_string(tally[d].alarms.load()).c_str());
    }
    if (cell.fault == Fault::kFlipsBoth) {
      std::printf(" %.2g |\n", ComputedPerMillion(cell.rate));
    } else {
      std::printf(" |\n");
    }
    std::fflush(stdout);
  }
  for (const std::string& dir : dirs) std::filesystem::remove_all(dir);
  return 0;
}
