// The start-up read, the write pass with its read-back, and the commit pulse.
#include "core/config_transfer.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/hex.h"
#include "core/port_io.h"

namespace core {
namespace {

// Reads at most of one row once the checksum pass found it disagreeing with
// the value two earlier reads agreed on.
constexpr int kMaxReadsAfterDoubt = kMaxReadsPerRow + 4;
// Closing sweeps at most of a read pass that saw disagreeing reads. Where
// a sweep meets a disturbed read with a chance q, the next sweep only goes as
// far as the last one met: at 1e-3 bit errors (q about 0.8 %) eight sweeps
// end without one in all but about 1 of 10,000 passes.
constexpr int kClosingSweeps = 16;
// Sweeps at most of the check after the commit.
constexpr int kAfterCommitSweeps = 16;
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

// `rows` in the order of a closing sweep: the rows that hold 0xFF first,
// then the others, each group in row order. A read the switch did not take
// as a read (a lost or doubled clock edge shifts its decoder) leaves data
// in undriven, and an undriven line reads 0xFF: of a row holding 0xFF such
// a read looks right, although the transfer may have written another
// register. Read first, those rows' transfers can only land on rows read
// after them in the same sweep, where the change shows.
std::vector<int> SweepOrder(const RegisterImage& image, const std::vector<int>& rows) {
  std::vector<int> order;
  order.reserve(rows.size());
  for (int row : rows) {
    if (image[row].value == kUndrivenRead) order.push_back(row);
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
    tally_[row].Add(value);
    last_[row] = value;
    image_[row].value = tally_[row].Leader(value);
    return true;
  }

  std::uint8_t LastRead(int row) const { return last_[row]; }
  int Reads(int row) const { return tally_[row].reads(); }

  // Reads of `rows` that gave another value than the one their row took.
  int Disagreeing(const std::vector<int>& rows) const {
    int n = 0;
    for (int row : rows) n += tally_[row].reads() - tally_[row].CountOf(image_[row].value);
    return n;
  }

  // Reads `row` until its leading value leads by `lead` reads, `max_reads`
  // at most; marks it consistent when it does.
  bool Settle(int row, int lead, int max_reads) {
    while (true) {
      const std::uint8_t leader = tally_[row].Leader(last_[row]);
      if (tally_[row].CountOf(leader) >= 2 && tally_[row].Lead(leader) >= lead) {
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
};

ReadOutcome ReadRows(SerialLink& link, RegisterImage& image, const std::vector<int>& rows, bool whole_image) {
  ReadOutcome out;
  ReadPass pass(link, image, out);
  const auto finish = [&] {
    out.noise = {out.reads, pass.Disagreeing(rows)};
    out.stored_checksum = image[ChecksumRow].value;
    out.computed_checksum = image.ComputeChecksum();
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
  for (int row : rows) {
    if (!pass.Settle(row, 1, kMaxReadsPerRow)) return finish();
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
  // A transfer that the cable turned into a write can change a row after
  // it was read. Such a transfer is a disturbed one, and shows as a read
  // that disagrees; so when the pass saw disagreeing reads at all, the rows
  // are read once more, and again up to the last read that disagreed, until
  // a sweep ends with none. A row that now reads otherwise is settled again
  // and takes what it settles on; when one took a new value, or its
  // settling met more disagreement, the whole sweep is repeated.
  // A pass already too noisy to be taken is not made longer.
  if (pass.Disagreeing(rows) == 0 || LinkNoise{out.reads, pass.Disagreeing(rows)}.TooNoisy()) return finish();
  const std::vector<int> order = SweepOrder(image, rows);
  std::size_t span = order.size();
  for (int sweep = 0; sweep < kClosingSweeps && span > 0; ++sweep) {
    std::vector<std::size_t> differ;
    std::vector<std::uint8_t> taken;
    for (std::size_t i = 0; i < span; ++i) {
      const int row = order[i];
      // A row never read consistently is named as such; its reads say
      // nothing more here.
      if (!out.consistent.test(row)) continue;
      const std::uint8_t before = image[row].value;
      if (!pass.Read(row)) return finish();
      if (pass.LastRead(row) != before) {
        differ.push_back(i);
        taken.push_back(before);
      }
    }
    std::size_t next_span = differ.empty() ? 0 : differ.back() + 1;
    for (std::size_t k = 0; k < differ.size(); ++k) {
      const int row = order[differ[k]];
      const int reads_before = pass.Reads(row);
      if (!pass.Settle(row, 2, reads_before + kMaxReadsPerRow)) return finish();
      const bool moved = out.consistent.test(row) && image[row].value != taken[k];
      if (moved || pass.Reads(row) - reads_before > 2) next_span = span;
    }
    span = next_span;
  }
  if (span == 0) return finish();
  out.changing = true;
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
  // reads before a rewrite are kept in `settled_noise`.
  std::array<RowTally, kRegisterRows> tally{};
  std::array<int, kRegisterRows> streak{};
  std::array<std::uint8_t, kRegisterRows> last{};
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
    return true;
  };
  const auto rewrite = [&](int row) {
    if (stopped()) return false;
    settled_noise += disagreeing(row);
    tally[row] = RowTally{};
    streak[row] = 0;
    link.WriteSwitchRegister(image[row].address, image[row].value);
    ++out.rewrites;
    return !failed();
  };
  // Reads `row` until it has `need` agreeing reads of what was sent, or one
  // read gives something else.
  const auto confirm = [&](int row, int need) {
    while (streak[row] < need) {
      const int before = streak[row];
      if (!read_back(row)) return false;
      if (streak[row] <= before) return true;
    }
    return true;
  };

  for (int sweep = 0; sweep < kConfirmReads; ++sweep) {
    for (int row : rows) {
      if (!read_back(row)) return out;
    }
  }
  for (int round = 0;; ++round) {
    out.noise = noise();
    const bool quiet = out.noise.disagreeing == 0 && out.rewrites == 0;
    const int need = quiet ? kConfirmReads : kConfirmReadsOnNoise;
    std::vector<int> short_rows;
    std::vector<int> wrong_rows;
    for (int row : rows) {
      if (streak[row] >= need) continue;
      (last[row] == image[row].value ? short_rows : wrong_rows).push_back(row);
    }
    if (out.noise.TooNoisy() || (short_rows.empty() && wrong_rows.empty()) || round == kRewriteRounds) {
      for (int row : wrong_rows) out.unconfirmed.push_back({row, image[row].value, last[row]});
      for (int row : short_rows) out.unconfirmed.push_back({row, image[row].value, last[row]});
      std::sort(out.unconfirmed.begin(), out.unconfirmed.end(),
                [](const RowMismatch& a, const RowMismatch& b) { return a.row < b.row; });
      return out;
    }
    for (int row : wrong_rows) {
      if (!rewrite(row)) return out;
    }
    // A rewrite that lands on another register shows in a read of every row.
    if (!wrong_rows.empty()) {
      for (int row : rows) {
        if (!read_back(row)) return out;
      }
    }
    for (int row : rows) {
      if (!confirm(row, need)) return out;
    }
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

// Two agreeing reads of the commit register: 0x00 or 0x01, or -1 when the
// reads disagree or show neither state.
int CommitState(SerialLink& link) {
  const std::uint8_t first = link.ReadSwitchRegister(CommitRegister);
  const std::uint8_t second = link.ReadSwitchRegister(CommitRegister);
  return first == second && first <= 0x01 ? first : -1;
}

// Writes `value` until the register reads it; kUnseen when it never shows
// either state, kNotTaken when it shows the other one.
CommitCheck WriteCommit(SerialLink& link, std::uint8_t value, std::chrono::steady_clock::time_point* written) {
  const unsigned long faults_before = link.port().FaultCount();
  bool seen = false;
  for (int attempt = 0; attempt < kCommitWrites; ++attempt) {
    link.WriteSwitchRegister(CommitRegister, value);
    if (written != nullptr) *written = std::chrono::steady_clock::now();
    const int state = CommitState(link);
    if (link.port().FaultCount() != faults_before) return CommitCheck::kPortFault;
    if (state == value) return CommitCheck::kConfirmed;
    seen = seen || state >= 0;
  }
  return seen ? CommitCheck::kNotTaken : CommitCheck::kUnseen;
}

}  // namespace

CommitArm ArmCommit(SerialLink& link) {
  CommitArm arm;
  arm.check = WriteCommit(link, 0x01, &arm.armed);
  if (arm.check == CommitCheck::kNotTaken) static_cast<void>(WriteCommit(link, 0x00, nullptr));
  return arm;
}

CommitCheck ApplyCommit(SerialLink& link) { return WriteCommit(link, 0x00, nullptr); }

CommitCheck DisarmCommit(SerialLink& link) {
  const unsigned long faults_before = link.port().FaultCount();
  const int state = CommitState(link);
  if (link.port().FaultCount() != faults_before) return CommitCheck::kPortFault;
  if (state == 0x00) return CommitCheck::kConfirmed;
  // Armed, or not shown clearly: 0x00 is the one safe value to send.
  return WriteCommit(link, 0x00, nullptr);
}

std::optional<std::vector<RowMismatch>> CheckAfterCommit(SerialLink& link, const RegisterImage& image) {
  const unsigned long faults_before = link.port().FaultCount();
  const std::vector<int> order = SweepOrder(image, AllTransferredRows());
  // Per row: the other value its reads keep giving, and how many reads in
  // a row gave it; a row settles as changed at kConfirmReadsOnNoise.
  std::array<std::uint8_t, kRegisterRows> other{};
  std::array<int, kRegisterRows> repeats{};
  // A read that gives neither the row's value nor the other value it has
  // settled on was disturbed, and a disturbed transfer may have written a
  // row read before it in the same sweep: the next sweep reads again up to
  // the last such read. Each sweep after the first begins with a read of
  // the identity register, so two reads of one row are never next to each
  // other on the wire.
  std::size_t span = order.size();
  for (int sweep = 0; sweep < kAfterCommitSweeps && span > 0; ++sweep) {
    if (sweep > 0) link.ReadSwitchRegister(kIdentityRegister);
    std::size_t next_span = 0;
    for (std::size_t i = 0; i < span; ++i) {
      const int row = order[i];
      const std::uint8_t value = link.ReadSwitchRegister(image[row].address);
      if (link.port().FaultCount() != faults_before) return std::nullopt;
      if (value == image[row].value) {
        // A row that turns back to its value has the rows before it read
        // once more as well: a disturbed transfer may land on any row, also
        // one that a shorter sweep would no longer reach, and one sweep
        // more gives such a change another read to show in.
        if (repeats[row] > 0) next_span = i + 1;
        repeats[row] = 0;
        continue;
      }
      if (repeats[row] > 0 && value == other[row]) {
        if (++repeats[row] < kConfirmReadsOnNoise) next_span = i + 1;
        continue;
      }
      other[row] = value;
      repeats[row] = 1;
      next_span = i + 1;
    }
    span = next_span;
  }
  // Rows that read the same other value every time since it first showed:
  // a transfer the cable sent elsewhere changed them after they were
  // confirmed. When the reads still disagreed in the last sweep, every row
  // that last read otherwise is named: nothing is confirmed of it.
  std::vector<RowMismatch> differ;
  for (int row : AllTransferredRows()) {
    if (repeats[row] >= kConfirmReadsOnNoise || (span > 0 && repeats[row] > 0)) {
      differ.push_back({row, image[row].value, other[row]});
    }
  }
  return differ;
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
