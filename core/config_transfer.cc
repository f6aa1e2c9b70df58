// The start-up read, the write pass with its read-back, and the commit pulse.
#include "core/config_transfer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <optional>

#include "core/hex.h"
#include "core/port_io.h"

namespace core {
namespace {

// Reads at most of one row once the checksum pass found it disagreeing with
// the value two earlier reads agreed on.
constexpr int kMaxReadsAfterDoubt = kMaxReadsPerRow + 4;
// Closing sweeps at most of a read pass that saw disagreeing reads: the
// first reads every row, the others only the rows a disturbed read left in
// doubt, a handful at 1e-3 disturbed edges.
constexpr int kClosingSweeps = 16;
// Agreeing reads of every row that a read that may have written a register
// itself asks for (see ReadRows): as many as a change needs, since a lost
// edge reads 0x01 of most rows holding 0x00, and three such reads of one
// row have been seen to make the sum add up.
constexpr int kFirmReads = kChangedReads;
// What a read gives when the switch drives nothing on data in.
constexpr std::uint8_t kUndrivenRead = 0xFF;

// The bit position that has one level in every row read, or -1. Every bit
// of the switch's registers is set in some rows and clear in others (the
// factory values set each bit in 89 to 138 of the 254), and most rows are
// ones no screen changes: one level everywhere is a data-in bit stuck or
// sampled at the wrong moment, which the checksum can miss (bit 7 stuck
// high changes the sum by 128 a row: not at all for an even count).
int UniformBit(const RegisterImage& image, const std::vector<int>& rows) {
  unsigned ones = 0x00;
  unsigned zeros = 0x00;
  for (int row : rows) {
    ones |= image[row].value;
    zeros |= static_cast<std::uint8_t>(~image[row].value);
  }
  const unsigned uniform = ~(ones & zeros) & 0xFFu;
  for (int bit = 0; bit < 8; ++bit) {
    if ((uniform >> bit) & 1u) return bit;
  }
  return -1;
}

LinkCheck PortFaultCheck(SerialLink& link) {
  PortIo& io = link.port();
  return {LinkStatus::kPortFault, "The parallel port could not be used (" + io.Name() + "): " + io.LastFault()};
}

std::vector<int> AllTransferredRows() {
  std::vector<int> rows;
  rows.reserve(kTransferredRows);
  for (int row = 0; row < kRegisterRows; ++row) {
    if (IsTransferredRow(row)) rows.push_back(row);
  }
  return rows;
}

// A row that a stray write from a read of another row may have changed,
// and the value that write gave it.
struct StrayTarget {
  int row;
  std::uint8_t value;
};

// The rows a read of `row` may have written when the switch took it for a
// write, with the values (StrayWritesOfRead, rows only). Worked out for a
// row the first time it is asked for: most rows never are, and rows below
// 0x200 have none.
const std::vector<StrayTarget>& StrayTargetsOf(int row) {
  static std::array<std::once_flag, kRegisterRows> once;
  static std::array<std::vector<StrayTarget>, kRegisterRows> targets;
  std::call_once(once[row], [row] {
    if (!IsTransferredRow(row)) return;
    for (const StrayWrite& w : StrayWritesOfRead(RegisterAddressTable[row])) {
      const int target = RowOfRegister(w.address);
      if (target >= 0 && IsTransferredRow(target)) targets[row].push_back({target, w.value});
    }
  });
  return targets[row];
}

// A switch that took a read for a write drove nothing on data in, and an
// undriven line reads 0xFF: a read that gave any other value was a read.
bool MayHaveWritten(int row, std::uint8_t read) { return read == kUndrivenRead && !StrayTargetsOf(row).empty(); }

// Whether a read of `row` that gave `read` may have written `row` itself
// with another value than the one it read.
bool MayHaveWrittenItself(int row, std::uint8_t read) {
  if (read != kUndrivenRead) return false;
  for (const StrayTarget& t : StrayTargetsOf(row)) {
    if (t.row == row) return true;
  }
  return false;
}

// Whether a read of `row` that the switch took for a write can leave it
// holding `value`.
bool WritesItselfWith(int row, std::uint8_t value) {
  for (const StrayTarget& t : StrayTargetsOf(row)) {
    if (t.row == row && t.value == value) return true;
  }
  return false;
}

// The rows whose value a read of `row` that gave `read` may have changed
// unseen: its stray targets whose value the write would change. `row`
// itself only until it has read its value `streak` times in a row (then
// every one of those reads would have had to write it again).
template <typename Visit>
void ForEachStrayTarget(const RegisterImage& image, int row, std::uint8_t read, int streak, Visit visit) {
  if (!MayHaveWritten(row, read)) return;
  for (const StrayTarget& t : StrayTargetsOf(row)) {
    if (image[t.row].value == t.value) continue;
    if (t.row == row && streak >= kConfirmReadsOnNoise) continue;
    visit(t.row);
  }
}

// Follows the reads of a pass for the rows they may have written: those of
// each read that gave 0xFF (ForEachStrayTarget) and those of two such reads
// in a row (StrayWritesAcross), whose value that write would change.
class StrayWatch {
 public:
  // A read of `address` (of `row`, or -1 for a register of no row) that
  // gave `read`, the row's `streak`-th read in a row of its value.
  template <typename Visit>
  void Read(const RegisterImage& image, std::uint16_t address, int row, std::uint8_t read, int streak, Visit visit) {
    if (row >= 0) ForEachStrayTarget(image, row, read, streak, visit);
    if (read == kUndrivenRead && previous_ >= 0) {
      for (const StrayWrite& w : StrayWritesAcross(static_cast<std::uint16_t>(previous_), address)) {
        const int target = RowOfRegister(w.address);
        if (target < 0 || !IsTransferredRow(target) || image[target].value == w.value) continue;
        if (target == row && streak >= kConfirmReadsOnNoise) continue;
        visit(target);
      }
    }
    previous_ = read == kUndrivenRead ? address : -1;
  }
  // A write came between: it begins with a start condition of its own.
  void Wrote() { previous_ = -1; }

 private:
  int previous_ = -1;  // the address of the last transfer when it was a read that gave 0xFF
};

// `rows` in the order of a sweep that reads them all: first the rows whose
// own value reads like a read the switch took for a write (they hold 0xFF
// and have stray targets), so that a write one of them made lands on a row
// read after it, where it shows; then the other rows holding 0xFF, then the
// rest, each group in row order. (A row read before the write it was hit
// by is read again; this order keeps that from being needed on a sound
// link.)
std::vector<int> FullSweepOrder(const RegisterImage& image, const std::vector<int>& rows) {
  std::vector<int> order;
  order.reserve(rows.size());
  const auto ambiguous = [&](int row) { return MayHaveWritten(row, image[row].value); };
  for (int row : rows) {
    if (ambiguous(row)) order.push_back(row);
  }
  for (int row : rows) {
    if (image[row].value == kUndrivenRead && !ambiguous(row)) order.push_back(row);
  }
  for (int row : rows) {
    if (image[row].value != kUndrivenRead) order.push_back(row);
  }
  return order;
}

// Every value read of one row, and which of them the row takes.
class RowTally {
 public:
  void Add(std::uint8_t value) {
    ++reads_;
    ++count_[value];
  }
  int reads() const { return reads_; }
  // The value read most often; of equals, the one read last wins the tie
  // only through `last`, which the caller passes.
  std::uint8_t Leader(std::uint8_t last) const {
    int best = -1;
    std::uint8_t value = last;
    for (int v = 0; v < 256; ++v) {
      const int c = count_[v];
      if (c > best || (c == best && v == last)) {
        best = c;
        value = static_cast<std::uint8_t>(v);
      }
    }
    return value;
  }
  // How many more reads the leader has than any other value.
  int Lead(std::uint8_t leader) const {
    int second = 0;
    for (int v = 0; v < 256; ++v) {
      if (v != leader && count_[v] > second) second = count_[v];
    }
    return count_[leader] - second;
  }
  int CountOf(std::uint8_t value) const { return count_[value]; }

 private:
  std::array<std::uint16_t, 256> count_{};
  int reads_ = 0;
};

// Runs the reads of the start-up pass over `rows`; see ReadAllRegisters.
class ReadPass {
 public:
  ReadPass(SerialLink& link, RegisterImage& image, ReadOutcome& out)
      : link_(link), image_(image), out_(out), faults_before_(link.port().FaultCount()) {}

  // One read of `row`; false when the pass must end (fault or stop request).
  bool Read(int row) {
    if (link_.StopRequested()) {
      out_.stop = PassStop::kInterrupted;
      return false;
    }
    const std::uint8_t value = link_.ReadSwitchRegister(image_[row].address);
    ++out_.reads;
    if (link_.port().FaultCount() != faults_before_) {
      out_.stop = PassStop::kPortFault;
      out_.fault = link_.port().LastFault();
      return false;
    }
    if (tally_[row].reads() == 0) ++out_.rows_read;
    // A read that may have written its own register (a read of one with
    // bit 11 set that the switch took for a write): what the row held until
    // now is kept, to tell whether it took another value under the pass.
    if (before_own_write_[row] < 0 && tally_[row].reads() > 0 && value != image_[row].value &&
        MayHaveWrittenItself(row, value)) {
      before_own_write_[row] = image_[row].value;
      before_own_reads_[row] = tally_[row].CountOf(image_[row].value);
    }
    tally_[row].Add(value);
    last_[row] = value;
    image_[row].value = tally_[row].Leader(value);
    streak_[row] = value == image_[row].value ? streak_[row] + 1 : 0;
    // This read shows what earlier stray writes did to the row; the rows
    // it may have written itself, and that no read of this sweep is still
    // to come for, are to be read again.
    upcoming_.reset(row);
    strays_.reset(row);
    watch_.Read(image_, image_[row].address, row, value, streak_[row], [&](int target) {
      if (!upcoming_.test(target)) strays_.set(target);
    });
    return true;
  }

  // The rows a sweep is about to read: a stray write on one of them shows
  // in its read to come.
  void StartSweep(const std::vector<int>& rows) {
    upcoming_.reset();
    for (int row : rows) upcoming_.set(row);
  }
  void ForgetStrays() { strays_.reset(); }
  // Whether `row`, taken consistently, holds another value than before a
  // read that may have written it itself: kSure when two reads had agreed
  // on that value; kUnsure when fewer had and the row now holds what such
  // a read writes (that one read may as well have been wrong); else kNo.
  enum class OwnWrite { kNo, kSure, kUnsure };
  OwnWrite ChangedByOwnRead(int row) const {
    const int before = before_own_write_[row];
    if (before < 0 || !out_.consistent.test(row) || image_[row].value == before) return OwnWrite::kNo;
    if (before_own_reads_[row] >= 2) return OwnWrite::kSure;
    return WritesItselfWith(row, image_[row].value) ? OwnWrite::kUnsure : OwnWrite::kNo;
  }
  int BeforeOwnWrite(int row) const { return before_own_write_[row]; }
  // Reads of `row` that gave the value it took.
  int Agreeing(int row) const { return tally_[row].CountOf(image_[row].value); }
  // Rows read before a read that may have written them, in row order.
  std::vector<int> Strays() const {
    std::vector<int> rows;
    for (int row = 0; row < kRegisterRows; ++row) {
      if (strays_.test(row) && out_.consistent.test(row)) rows.push_back(row);
    }
    return rows;
  }

  std::uint8_t LastRead(int row) const { return last_[row]; }

  // Reads of `rows` that gave another value than the one their row took
  // (before SettleAnew: than the one it had taken then).
  int Disagreeing(const std::vector<int>& rows) const {
    int n = settled_noise_;
    for (int row : rows) n += tally_[row].reads() - tally_[row].CountOf(image_[row].value);
    return n;
  }

  // Reads `row` until the reads since its last one, that one included,
  // have a value `lead` reads ahead of any other, `max_reads` at most; the
  // row takes that value whatever its earlier reads gave, since a stray
  // write may have changed it after them. The value it had needs two of
  // those reads, another value kChangedReads: disturbed reads are wrong the
  // same way too often for fewer to prove a change.
  bool SettleAnew(int row, int lead, int max_reads) {
    const RowTally before = tally_[row];
    const std::uint8_t known = image_[row].value;
    settled_noise_ += before.reads() - before.CountOf(known);
    tally_[row] = RowTally{};
    tally_[row].Add(last_[row]);
    image_[row].value = last_[row];
    return Settle(row, lead, max_reads, known, kChangedReads);
  }

  // Reads `row` until its leading value leads by `lead` reads, `max_reads`
  // at most; marks it consistent when it does. A value other than `known`
  // (when there is one) needs `new_reads` reads, not two.
  bool Settle(int row, int lead, int max_reads, int known = -1, int new_reads = 2) {
    while (true) {
      const std::uint8_t leader = tally_[row].Leader(last_[row]);
      const int need = known < 0 || leader == known ? 2 : new_reads;
      if (tally_[row].CountOf(leader) >= need && tally_[row].Lead(leader) >= lead) {
        image_[row].value = leader;
        out_.consistent.set(row);
        return true;
      }
      if (tally_[row].reads() >= max_reads) {
        out_.consistent.reset(row);
        return true;
      }
      if (!Read(row)) return false;
    }
  }

 private:
  SerialLink& link_;
  RegisterImage& image_;
  ReadOutcome& out_;
  const unsigned long faults_before_;
  std::array<RowTally, kRegisterRows> tally_{};
  std::array<std::uint8_t, kRegisterRows> last_{};
  std::array<int, kRegisterRows> streak_{};  // reads in a row that gave the value the row took
  int settled_noise_ = 0;  // disagreeing reads of tallies SettleAnew began anew
  std::array<int, kRegisterRows> before_own_write_ = [] {
    std::array<int, kRegisterRows> none{};
    none.fill(-1);
    return none;
  }();
  std::array<int, kRegisterRows> before_own_reads_{};  // reads that had given before_own_write_
  RowSet upcoming_;
  RowSet strays_;
  StrayWatch watch_;
};

ReadOutcome ReadRows(SerialLink& link, RegisterImage& image, const std::vector<int>& rows, bool whole_image) {
  ReadOutcome out;
  ReadPass pass(link, image, out);
  using OwnWrite = ReadPass::OwnWrite;
  // Whether every other row has been read alike kFirmReads times since a
  // row turned out kUnsure: see below.
  bool firmed = false;
  const auto finish = [&] {
    // A row that reads another value since a read that may have written it
    // itself was changed by that read; one kUnsure too, unless every other
    // row was read alike kFirmReads times and the sum adds up.
    out.stored_checksum = image[ChecksumRow].value;
    out.computed_checksum = image.ComputeChecksum();
    for (int row : rows) {
      const OwnWrite own = pass.ChangedByOwnRead(row);
      if (own == OwnWrite::kNo || (own == OwnWrite::kUnsure && firmed && out.checksum_ok())) continue;
      // Named first, also when the closing sweeps saw it change.
      std::erase_if(out.moved, [&](const RowMismatch& m) { return m.row == row; });
      out.moved.insert(out.moved.begin(), {row, static_cast<std::uint8_t>(pass.BeforeOwnWrite(row)), image[row].value});
      out.moved_by_own_read = true;
    }
    out.noise = {out.reads, pass.Disagreeing(rows)};
    if (whole_image) {
      out.uniform_bit = UniformBit(image, rows);
      if (out.uniform_bit >= 0) out.uniform_level = ((image[rows.front()].value >> out.uniform_bit) & 1u) != 0;
    }
    return out;
  };
  // Two whole passes first: a read disturbed by the cable is rare and short,
  // so it seldom hits the same row twice in a row of reads that far apart.
  for (int round = 0; round < 2; ++round) {
    for (int row : rows) {
      if (!pass.Read(row)) return finish();
    }
  }
  // On a link that noisy two agreeing reads are no longer enough: a row
  // then takes a value only two reads ahead of any other.
  const int lead = LinkNoise{out.reads, pass.Disagreeing(rows)}.Careful() ? 2 : 1;
  for (int row : rows) {
    if (!pass.Settle(row, lead, lead == 1 ? kMaxReadsPerRow : kMaxReadsAfterDoubt)) return finish();
  }
  if (!whole_image) return finish();
  // Rows that add up to the stored checksum were very likely read right:
  // one wrong row always changes the sum. When they do not, every row is
  // read once more and a row that now disagrees must win by two reads.
  if (image.ComputeChecksum() != image[ChecksumRow].value) {
    std::vector<int> doubtful;
    for (int row : rows) {
      const std::uint8_t before = image[row].value;
      if (!pass.Read(row)) return finish();
      if (pass.LastRead(row) != before) doubtful.push_back(row);
    }
    for (int row : doubtful) {
      if (!pass.Settle(row, 2, kMaxReadsAfterDoubt)) return finish();
    }
  }
  // A read that the switch took for a write elsewhere can change a row
  // after it was read, and such a read shows: it reads 0xFF. So when the
  // pass saw disagreeing reads at all, every row is read once more, and
  // then, until none is left, the rows that such a read since their last
  // read may have written. A row that now reads otherwise is settled again
  // and takes what it settles on; when one took a new value, every row is
  // read again. A pass already too noisy to be taken is not made longer.
  if (pass.Disagreeing(rows) == 0 || LinkNoise{out.reads, pass.Disagreeing(rows)}.TooNoisy()) return finish();
  std::vector<int> sweep_rows = FullSweepOrder(image, rows);
  pass.ForgetStrays();
  for (int sweep = 0; !sweep_rows.empty(); ++sweep) {
    if (sweep == kClosingSweeps) {
      out.changing = true;
      return finish();
    }
    pass.StartSweep(sweep_rows);
    std::vector<int> differ;
    std::vector<std::uint8_t> taken;
    for (int row : sweep_rows) {
      // A row never read consistently is named as such; its reads say
      // nothing more here.
      if (!out.consistent.test(row)) continue;
      const std::uint8_t before = image[row].value;
      if (!pass.Read(row)) return finish();
      if (pass.LastRead(row) != before) {
        differ.push_back(row);
        taken.push_back(before);
      }
    }
    pass.StartSweep({});
    bool moved = false;
    for (std::size_t k = 0; k < differ.size(); ++k) {
      const int row = differ[k];
      if (!pass.SettleAnew(row, 2, kMaxReadsAfterDoubt + kChangedReads)) return finish();
      if (out.consistent.test(row) && image[row].value != taken[k]) {
        moved = true;
        out.moved.push_back({row, taken[k], image[row].value});
      }
    }
    sweep_rows = moved ? FullSweepOrder(image, rows) : pass.Strays();
  }
  // A row read once before a read that may have written it itself, and
  // holding what such a read writes since: either that one read was wrong,
  // or the row changed and the sum still adds up only because a second row
  // was read wrong by the same amount. Every other row is read until
  // kFirmReads reads agree on it; one that reads otherwise is settled again,
  // and what it took decides with the sum.
  const bool unsure = std::any_of(rows.begin(), rows.end(), [&](int row) { return pass.ChangedByOwnRead(row) == OwnWrite::kUnsure; });
  if (!unsure) return finish();
  for (int row : rows) {
    if (!out.consistent.test(row) || pass.ChangedByOwnRead(row) != OwnWrite::kNo) continue;
    const std::uint8_t before = image[row].value;
    while (pass.Agreeing(row) < kFirmReads) {
      if (!pass.Read(row)) return finish();
      if (pass.LastRead(row) == before) continue;
      if (!pass.SettleAnew(row, 2, kMaxReadsAfterDoubt + kChangedReads)) return finish();
      if (out.consistent.test(row) && image[row].value != before) out.moved.push_back({row, before, image[row].value});
      break;
    }
  }
  firmed = true;
  return finish();
}

}  // namespace

std::string ReadOutcome::DoubtText() const {
  if (too_noisy()) return NoiseText(noise);
  if (changing) {
    return "reads still disagreed in the last of " + std::to_string(kClosingSweeps) +
           " closing reads of the registers, so a register may have changed after it was read";
  }
  if (uniform_bit >= 0) {
    return "bit " + std::to_string(uniform_bit) + " read as " +
           (uniform_level ? "1" : "0") +
           " in every register: a data-in bit stuck or sampled at the wrong moment gives this";
  }
  std::vector<int> unsure = UnsureRows();
  std::erase(unsure, ChecksumRow);
  if (!moved.empty() && (moved_by_own_read || !checksum_ok())) {
    const RowMismatch& m = moved.front();
    return "register " + Hex(RegisterAddressTable[m.row], 3) + " changed while the switch was read (" + Hex(m.wanted, 2) +
           ", then " + Hex(m.read, 2) +
           "): a transfer the cable disturbed wrote it, so the settings read are not the ones the switch keeps. Switch "
           "the switch off and on to have it load its saved settings, then read it again";
  }
  if (!checksum_ok() && unsure.empty()) {
    return "they do not add up to the checksum the switch keeps (register 0x60B holds " + Hex(stored_checksum) +
           ", the settings give " + Hex(computed_checksum) +
           "), also after every setting was read again: a cable that reads one bit wrong every time gives this";
  }
  return {};
}

std::vector<int> ReadOutcome::UnsureRows() const {
  std::vector<int> rows;
  for (int row = 0; row < kRegisterRows; ++row) {
    if (IsTransferredRow(row) && !consistent.test(row)) rows.push_back(row);
  }
  return rows;
}

ReadOutcome LoadConfiguration(SerialLink& link, RegisterImage& image, std::uint16_t port) {
  image.FillAddresses();
  link.SelectPort(port);
  return ReadAllRegisters(link, image);
}

ReadOutcome ReadAllRegisters(SerialLink& link, RegisterImage& image) {
  return ReadRows(link, image, AllTransferredRows(), true);
}

ReadOutcome RereadRows(SerialLink& link, RegisterImage& image, const std::vector<int>& rows) {
  return ReadRows(link, image, rows, false);
}

WriteOutcome WriteAllRegisters(SerialLink& link, RegisterImage& image) {
  WriteOutcome out;
  image.StoreChecksum();
  PortIo& io = link.port();
  const unsigned long faults_before = io.FaultCount();
  const auto failed = [&] {
    if (io.FaultCount() != faults_before) {
      out.stop = PassStop::kPortFault;
      out.fault = io.LastFault();
      return true;
    }
    return false;
  };
  const auto stopped = [&] {
    if (!link.StopRequested()) return false;
    out.stop = PassStop::kInterrupted;
    return true;
  };

  const std::vector<int> rows = AllTransferredRows();
  for (int row : rows) {
    if (stopped()) return out;
    link.WriteSwitchRegister(image[row].address, image[row].value);
    if (failed()) return out;
    ++out.rows_written;
  }

  // Per row, since its last write: every value read back, how many reads in
  // a row gave what was sent, and the last value read. Disagreements of the
  // reads before a rewrite are kept in `settled_noise`. `stale`: rows that
  // a read-back the switch may have taken for a write elsewhere could have
  // changed since their last read.
  std::array<RowTally, kRegisterRows> tally{};
  std::array<int, kRegisterRows> streak{};
  std::array<std::uint8_t, kRegisterRows> last{};
  RowSet stale;
  StrayWatch watch;
  int settled_noise = 0;
  const auto disagreeing = [&](int row) {
    const RowTally& t = tally[row];
    return t.reads() - t.CountOf(t.Leader(last[row]));
  };
  const auto noise = [&] {
    int n = settled_noise;
    for (int row : rows) n += disagreeing(row);
    return LinkNoise{out.reads, n};
  };
  // One read-back of `row`; false when the pass must end.
  const auto read_back = [&](int row) {
    if (stopped()) return false;
    const std::uint8_t value = link.ReadSwitchRegister(image[row].address);
    ++out.reads;
    if (failed()) return false;
    tally[row].Add(value);
    last[row] = value;
    streak[row] = value == image[row].value ? streak[row] + 1 : 0;
    stale.reset(row);
    watch.Read(image, image[row].address, row, value, streak[row], [&](int target) { stale.set(target); });
    return true;
  };
  const auto rewrite = [&](int row) {
    if (stopped()) return false;
    settled_noise += disagreeing(row);
    tally[row] = RowTally{};
    streak[row] = 0;
    link.WriteSwitchRegister(image[row].address, image[row].value);
    watch.Wrote();
    ++out.rewrites;
    return !failed();
  };
  // On a link that has shown no noise at all, a read taken for a write
  // elsewhere is as rare as the noise that would show it, and `stale` is
  // not waited for.
  bool quiet = true;
  const auto confirmed = [&](int row, int need) { return streak[row] >= need && (quiet || !stale.test(row)); };
  // The row holds something else than was sent: two reads since its write
  // gave one other value, and more reads than gave what was sent.
  const auto wrong = [&](int row) {
    const RowTally& t = tally[row];
    const std::uint8_t leader = t.Leader(last[row]);
    return leader != image[row].value && t.CountOf(leader) >= 2;
  };
  const auto sweep_all = [&] {
    for (int row : rows) {
      if (!read_back(row)) return false;
    }
    return true;
  };

  for (int sweep = 0; sweep < kConfirmReads; ++sweep) {
    if (!sweep_all()) return out;
  }
  for (int round = 0;; ++round) {
    out.noise = noise();
    quiet = out.noise.disagreeing == 0 && out.rewrites == 0;
    const int need = quiet ? kConfirmReads : out.noise.Careful() ? kConfirmReadsOnCarefulNoise : kConfirmReadsOnNoise;
    // Reads the rows not yet confirmed until each is confirmed or wrong,
    // kMaxReadsPerRow reads a row and round at most.
    for (int row : rows) {
      for (int reads = 0; reads < kMaxReadsPerRow && !confirmed(row, need) && !wrong(row); ++reads) {
        if (!read_back(row)) return out;
      }
    }
    out.noise = noise();
    std::vector<int> wrong_rows;
    std::vector<int> short_rows;
    for (int row : rows) {
      if (confirmed(row, need)) continue;
      (wrong(row) ? wrong_rows : short_rows).push_back(row);
    }
    if (out.noise.TooNoisy() || (wrong_rows.empty() && short_rows.empty()) || round == kRewriteRounds) {
      for (int row : rows) {
        if (!confirmed(row, need)) out.unconfirmed.push_back({row, image[row].value, last[row]});
      }
      return out;
    }
    for (int row : wrong_rows) {
      if (!rewrite(row)) return out;
    }
    // A rewrite that lands on another register shows in a read of every row.
    if (!wrong_rows.empty() && !sweep_all()) return out;
  }
}

LinkCheck CheckLink(SerialLink& link) {
  if (link.LptBaseAddress() == 0) {
    std::string reason = link.SelectedPort() < kLptPorts ? link.port().NoPortReason(link.SelectedPort()) : "";
    if (reason.empty()) {
      reason = link.SelectedPort() < kLptPorts
                   ? "LPT" + std::to_string(link.SelectedPort() + 1) +
                         " is not a parallel port this computer lists (it has no address: \"N/A\"). Choose the "
                         "port the switch is connected to and try again."
                   : "No parallel port is selected. Choose the port the switch is connected to and try again.";
    }
    return {LinkStatus::kNoPort, reason};
  }
  if (link.port().FaultCount() != 0) return PortFaultCheck(link);
  // An empty port or the wrong one reads 0xFF every time; one read of 0xDA
  // is the switch. A read disturbed on the cable is tried again, so that one
  // flipped bit does not make a good save look failed.
  bool answered = false;
  for (int attempt = 0; attempt < kIdentityReads && !answered; ++attempt) {
    answered = link.SwitchAnswers();
    if (link.port().FaultCount() != 0) return PortFaultCheck(link);
  }
  if (!answered) {
    return {LinkStatus::kNoAnswer,
            "The switch did not answer on the parallel port at " + Hex(link.LptBaseAddress()) +
                " (register 0xFFF did not read 0xDA). Check that the switch is powered and cabled to this port and "
                "that the port is in SPP (Normal) mode, then run the port test."};
  }
  return {};
}

namespace {

// The commit register's state as its reads agree on it: `need` reads in a
// row of 0x00 or 0x01, kChangedReads once a read disagreed, kCommitReads at
// most; -1 when they never do. On a disturbed link a read of 0xF00 is often
// wrong the same way, and as a state: one that lost a clock edge in the
// address reads 0x780 instead, which gives 0x01, "armed", about once in 40
// reads at 3e-3 disturbed edges. Two alike are enough only on a link that
// has shown no noise.
constexpr int kCommitReads = 12;
int CommitState(SerialLink& link, int need) {
  int last = -1;
  int run = 0;
  for (int reads = 0; reads < kCommitReads; ++reads) {
    const int value = link.ReadSwitchRegister(CommitRegister);
    const bool state = value <= 0x01;
    if (state && value == last) {
      ++run;
    } else {
      if (reads > 0) need = std::max(need, kChangedReads);
      run = state ? 1 : 0;
    }
    last = value;
    if (run >= need) return value;
  }
  return -1;
}

// Writes `value` until the register reads it; kUnseen when it never shows
// either state, kNotTaken when it shows the other one. After a write that
// did not take, the link has shown noise.
CommitCheck WriteCommit(SerialLink& link, std::uint8_t value, std::chrono::steady_clock::time_point* written,
                        bool noisy) {
  const unsigned long faults_before = link.port().FaultCount();
  bool seen = false;
  for (int attempt = 0; attempt < kCommitWrites; ++attempt) {
    link.WriteSwitchRegister(CommitRegister, value);
    if (written != nullptr) *written = std::chrono::steady_clock::now();
    const int state = CommitState(link, noisy || attempt > 0 ? kChangedReads : 2);
    if (link.port().FaultCount() != faults_before) return CommitCheck::kPortFault;
    if (state == value) return CommitCheck::kConfirmed;
    seen = seen || state >= 0;
  }
  return seen ? CommitCheck::kNotTaken : CommitCheck::kUnseen;
}

}  // namespace

CommitArm ArmCommit(SerialLink& link, bool noisy) {
  CommitArm arm;
  arm.check = WriteCommit(link, 0x01, &arm.armed, noisy);
  if (arm.check == CommitCheck::kNotTaken) static_cast<void>(WriteCommit(link, 0x00, nullptr, true));
  return arm;
}

CommitCheck ApplyCommit(SerialLink& link, bool noisy) { return WriteCommit(link, 0x00, nullptr, noisy); }

CommitCheck DisarmCommit(SerialLink& link) {
  const unsigned long faults_before = link.port().FaultCount();
  const int state = CommitState(link, 2);
  if (link.port().FaultCount() != faults_before) return CommitCheck::kPortFault;
  if (state == 0x00) return CommitCheck::kConfirmed;
  // Armed, or not shown clearly: 0x00 is the one safe value to send.
  return WriteCommit(link, 0x00, nullptr, true);
}

std::optional<AfterCommitCheck> CheckAfterCommit(SerialLink& link, const RegisterImage& image) {
  const unsigned long faults_before = link.port().FaultCount();
  const std::vector<int> rows = AllTransferredRows();
  // Per row: the other value its reads keep giving and how many reads in a
  // row gave it (a row settles as changed at kChangedReads), how
  // many reads in a row gave its value, and whether any read disagreed.
  std::array<std::uint8_t, kRegisterRows> other{};
  std::array<int, kRegisterRows> repeats{};
  std::array<int, kRegisterRows> streak{};
  RowSet disagreed;
  StrayWatch watch;
  AfterCommitCheck out;
  // Every row once; then, until none is left, the rows whose last read
  // disagreed and the rows that a read since their last read may have
  // written (one that read 0xFF: the switch may have taken it for a write).
  // Each sweep after the first begins with a read of the identity
  // register, so two reads of one row are never next to each other on the
  // wire.
  std::vector<int> sweep_rows = FullSweepOrder(image, rows);
  for (int sweep = 0; !sweep_rows.empty(); ++sweep) {
    if (sweep == kAfterCommitSweeps) {
      out.settled = false;
      break;
    }
    RowSet upcoming;
    for (int row : sweep_rows) upcoming.set(row);
    if (sweep > 0) {
      const std::uint8_t identity = link.ReadSwitchRegister(kIdentityRegister);
      if (link.port().FaultCount() != faults_before) return std::nullopt;
      // What it wrote with the read before it is read in this sweep.
      watch.Read(image, kIdentityRegister, -1, identity, 0, [&](int target) {
        if (!upcoming.test(target)) {
          upcoming.set(target);
          sweep_rows.push_back(target);
        }
      });
    }
    RowSet again;
    for (int row : sweep_rows) {
      const std::uint8_t value = link.ReadSwitchRegister(image[row].address);
      if (link.port().FaultCount() != faults_before) return std::nullopt;
      upcoming.reset(row);
      again.reset(row);
      if (value == image[row].value) {
        // A row whose reads disagreed counts as holding its value again
        // only after as many agreeing reads as a read-back on a noisy link.
        repeats[row] = 0;
        if (++streak[row] < kConfirmReadsOnNoise && disagreed.test(row)) again.set(row);
      } else {
        streak[row] = 0;
        disagreed.set(row);
        if (repeats[row] > 0 && value == other[row]) {
          ++repeats[row];
        } else {
          other[row] = value;
          repeats[row] = 1;
        }
        if (repeats[row] < kChangedReads) again.set(row);
      }
      watch.Read(image, image[row].address, row, value, streak[row], [&](int target) {
        if (!upcoming.test(target)) again.set(target);
      });
    }
    sweep_rows.clear();
    for (int row : rows) {
      if (again.test(row)) sweep_rows.push_back(row);
    }
  }
  // Rows that read the same other value every time since it first showed:
  // a transfer the cable sent elsewhere changed them after they were
  // confirmed. When the sweeps ran out, also every row still to be read
  // again: nothing is confirmed of it.
  for (int row : rows) {
    if (repeats[row] >= kChangedReads) {
      out.differ.push_back({row, image[row].value, other[row]});
    } else if (!out.settled && std::find(sweep_rows.begin(), sweep_rows.end(), row) != sweep_rows.end()) {
      out.differ.push_back({row, image[row].value, repeats[row] > 0 ? other[row] : image[row].value});
    }
  }
  return out;
}

std::vector<StrayWrite> StrayWritesOfRead(std::uint16_t address) {
  constexpr int kAddressBits = 12;
  constexpr int kSent = kAddressBits + 1 + 8;
  std::vector<StrayWrite> writes;
  // Either way a write needs the direction to read 1, and up to three extra
  // or held bits reach it only from address bit 9 up.
  address &= 0xFFF;
  if (address >> (kAddressBits - kStrayExtraEdges) == 0) return writes;
  // What the PC sends of a read from the start on, bit k of `sent`: the 12
  // address bits, least significant first, the direction (0) and the data
  // phase, which it holds low. An extra clock edge after the start or after
  // sent bit k has the switch take that bit twice: the low line after the
  // start, or bit k again.
  const std::uint32_t sent = address;
  const auto add = [&](std::uint32_t seen) {
    // 12 address bits, then the direction: a write takes the 8 after it.
    if (((seen >> kAddressBits) & 1u) == 0) return;
    writes.push_back({static_cast<std::uint16_t>(seen & 0xFFFu), static_cast<std::uint8_t>(seen >> (kAddressBits + 1))});
  };
  // `extra`: the places of the extra edges, in order; place 0 is after the
  // start, place k after sent bit k - 1. The switch's first 21 bits are what
  // it decodes.
  const auto ring = [&](const int* extra, int count) {
    std::uint32_t seen = 0;
    int at = 0;
    int e = 0;
    for (int place = 0; place <= kSent && at < kSent; ++place) {
      const std::uint32_t bit = place > 0 ? (sent >> (place - 1)) & 1u : 0u;
      if (place > 0) seen |= bit << at++;
      for (; e < count && extra[e] == place && at < kSent; ++e) seen |= bit << at++;
    }
    add(seen);
  };
  // Only extra edges up to the direction move it: the first one must come
  // before it, the others may shift the data bits after it.
  int extra[kStrayExtraEdges] = {};
  for (extra[0] = 0; extra[0] <= kAddressBits; ++extra[0]) {
    ring(extra, 1);
    for (extra[1] = extra[0]; extra[1] <= kSent; ++extra[1]) {
      ring(extra, 2);
      for (extra[2] = extra[1]; extra[2] <= kSent; ++extra[2]) ring(extra, 3);
    }
  }
  // Lost changes of data out: the PC writes each bit's level, so a change
  // the line did not make is made by the next step that asks for it, and the
  // line holds the level before it for that one bit. A read's data phase
  // makes no data steps, so the line then holds the direction's level: a
  // direction read as 1 makes a write of 0xFF.
  for (unsigned lost = 1; lost < (1u << (kAddressBits + 1)); ++lost) {
    if (std::popcount(lost) > kStrayExtraEdges) continue;
    std::uint32_t line = 0;  // data out low after the start
    std::uint32_t seen = 0;
    for (int bit = 0; bit <= kAddressBits; ++bit) {
      if (((lost >> bit) & 1u) == 0) line = bit < kAddressBits ? (sent >> bit) & 1u : 0u;
      seen |= line << bit;
    }
    if (line != 0) add(seen | (0xFFu << (kAddressBits + 1)));
  }
  std::sort(writes.begin(), writes.end(),
            [](const StrayWrite& a, const StrayWrite& b) { return a.address != b.address ? a.address < b.address : a.value < b.value; });
  writes.erase(std::unique(writes.begin(), writes.end()), writes.end());
  return writes;
}

std::vector<StrayWrite> StrayWritesAcross(std::uint16_t first, std::uint16_t next) {
  constexpr int kAddressBits = 12;
  constexpr int kDataBits = 8;
  first &= 0xFFF;
  next &= 0xFFF;
  // The level on data out at each rise of the clock of a read from its
  // first address bit on: the address, the direction (0), the data phase
  // (held low) and the trailer's two pulses (high).
  const auto levels = [&](std::uint16_t address) {
    std::vector<int> bits;
    for (int bit = 0; bit < kAddressBits; ++bit) bits.push_back((address >> bit) & 1);
    bits.insert(bits.end(), 1 + kDataBits, 0);
    bits.insert(bits.end(), 2, 1);
    return bits;
  };
  const std::vector<int> first_levels = levels(first);
  const std::vector<int> next_levels = levels(next);
  std::vector<StrayWrite> writes;
  // Bit `k` of the first read (the direction at k = 12) falls from a 1
  // while the clock is still high from the bit before it: the switch takes
  // a start there and, the clock already being high, takes no bit until
  // the next rise.
  for (int k = 1; k <= kAddressBits; ++k) {
    if (first_levels[k - 1] != 1 || first_levels[k] != 0) continue;
    // The next read's start lost its fall of data (the switch takes its
    // rise of the clock, with data high, as one more bit) or its rise of the
    // clock (no bit).
    for (const bool extra_bit : {true, false}) {
      std::vector<int> seen(first_levels.begin() + k + 1, first_levels.end());
      if (extra_bit) seen.push_back(1);
      seen.insert(seen.end(), next_levels.begin(), next_levels.end());
      if (seen[kAddressBits] != 1) continue;
      std::uint16_t address = 0;
      std::uint8_t value = 0;
      for (int bit = 0; bit < kAddressBits; ++bit) address = static_cast<std::uint16_t>(address | (seen[bit] << bit));
      for (int bit = 0; bit < kDataBits; ++bit) {
        value = static_cast<std::uint8_t>(value | (seen[kAddressBits + 1 + bit] << bit));
      }
      writes.push_back({address, value});
    }
  }
  std::sort(writes.begin(), writes.end(),
            [](const StrayWrite& a, const StrayWrite& b) { return a.address != b.address ? a.address < b.address : a.value < b.value; });
  writes.erase(std::unique(writes.begin(), writes.end()), writes.end());
  return writes;
}

std::string CommitCheckText(CommitCheck check, bool arming) {
  const std::string state = arming ? "0x01" : "0x00";
  switch (check) {
    case CommitCheck::kConfirmed:
      return {};
    case CommitCheck::kUnseen:
      return "the switch does not show its commit register (register 0xF00 read neither 0x00 nor 0x01), so the "
             "commit could not be confirmed";
    case CommitCheck::kNotTaken:
      return arming ? "the switch did not take the commit: register 0xF00 did not read 0x01 after " +
                          std::to_string(kCommitWrites) + " writes of 0x01"
                    : "the switch did not end the commit: register 0xF00 still read 0x01 after " +
                          std::to_string(kCommitWrites) + " writes of 0x00, so it may still be armed";
    case CommitCheck::kPortFault:
      return "the parallel port failed while register 0xF00 was written with " + state;
  }
  return {};
}

std::string NoiseText(const LinkNoise& noise) {
  return "the link is too noisy to confirm the settings: " + std::to_string(noise.disagreeing) + " of " +
         std::to_string(noise.reads) + " reads disagreed";
}

std::string PortDescription(const SerialLink& link) {
  const std::uint16_t n = link.SelectedPort();
  if (n >= kLptPorts) return "no port";
  return "LPT" + std::to_string(n + 1) + " (" + (link.LptBaseAddress() == 0 ? "N/A" : Hex(link.LptBaseAddress())) + ")";
}

std::string RowsWrittenText(int rows_written) {
  return std::to_string(rows_written) + " of the " + std::to_string(kTransferredRows) + " registers had been written";
}

}  // namespace core
