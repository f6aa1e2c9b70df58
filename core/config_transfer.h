// Moving the whole configuration between the switch and a register image.
//
// The link has no acknowledge, so every pass here checks what it can with
// the link's own reads: the start-up read takes each row until two reads
// agree and checks the stored checksum; a save reads every row back until
// agreeing reads give what was sent, and repairs what differs a bounded
// number of times; the commit register is read after each of its writes.
// Each pass also counts how often its reads disagreed: a link that noisy
// cannot confirm anything, and the pass says so instead of guessing.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/register_image.h"
#include "core/serial_link.h"

namespace core {

inline constexpr std::uint16_t CommitRegister = 0xF00;
inline constexpr int CommitWaitMs = 3000;

// Reads at most of one row in the start-up read before it counts as not
// read consistently; a value is taken once two reads of it agree.
inline constexpr int kMaxReadsPerRow = 6;
// Read-backs of a row since its last write that must all give what was
// sent before the row counts as written: two while the pass has seen no
// noise, three once it has (a wrong row then passes only if three reads
// each undo its error exactly). A read that differs starts the count anew.
inline constexpr int kConfirmReads = 2;
inline constexpr int kConfirmReadsOnNoise = 3;
// Once the pass's noise is above kCarefulPercent: at 8 % disturbed reads a
// wrong row read as sent three times running is 1e-6 a row, four times
// 1e-8.
inline constexpr int kConfirmReadsOnCarefulNoise = 4;
// Reads in a row of one other value that show a row changed after it was
// read or confirmed. A disturbed read is often wrong the same way: a read
// that met a ringing clock edge gives the value one bit to the side (0x80
// of a register holding 0x00), one that lost an edge the next register's
// value shifted (0x01 for most), each some 1 to 2 % of the reads at 1e-3
// disturbed edges; five alike by chance come once in 10^6 checks.
inline constexpr int kChangedReads = 5;
// Rounds at most of writing the differing rows again after the read-back.
inline constexpr int kRewriteRounds = 5;

// A pass's reads that disagreed with the value their row took (the value
// read most often since the row was last written). A bit error rate p
// disturbs about 8p of all reads: some 0.8 % at 1e-3, 8 % at 1e-2; a lost
// or doubled clock edge, or a line change that does not happen, at 1e-3 a
// change disturbs 3 to 6 %. Above kNoisePercentLimit % (and more than
// kNoiseMinimum reads) the link is too noisy to confirm anything: agreeing
// reads are then no longer rare enough to be taken as the truth. Above
// kCarefulPercent % every confirmation takes one agreeing read more.
inline constexpr int kNoisePercentLimit = 8;
inline constexpr int kCarefulPercent = 3;
inline constexpr int kNoiseMinimum = 6;
struct LinkNoise {
  int reads = 0;
  int disagreeing = 0;
  bool TooNoisy() const { return disagreeing > kNoiseMinimum && disagreeing * 100 > kNoisePercentLimit * reads; }
  bool Careful() const { return disagreeing > kNoiseMinimum && disagreeing * 100 > kCarefulPercent * reads; }
};
// "the link is too noisy to confirm the settings: 37 of 508 reads disagreed"
std::string NoiseText(const LinkNoise& noise);
// What to do about it, for the command line and the window alike.
inline constexpr const char* kNoiseAdvice =
    "Check the cable, run the port test, or raise the settle time with --settle-us.";

using RowSet = std::bitset<kRegisterRows>;

// Why a pass ended before its last row.
enum class PassStop : std::uint8_t {
  kNone,         // ran to its end
  kPortFault,    // the port backend failed an access
  kInterrupted,  // the link's stop request was raised between two transfers
};

// A row that did not read back what was written.
struct RowMismatch {
  int row;
  std::uint8_t wanted;
  std::uint8_t read;
  bool operator==(const RowMismatch&) const = default;
};

struct ReadOutcome {
  PassStop stop = PassStop::kNone;
  std::string fault;     // kPortFault: the backend's text
  RowSet consistent;     // rows whose value two reads agreed on
  int rows_read = 0;     // rows with at least one read
  int reads = 0;         // transfers made
  LinkNoise noise;       // reads against the values the rows took
  std::uint8_t stored_checksum = 0;   // what register 0x60B read
  std::uint8_t computed_checksum = 0; // the checksum of the rows as read
  bool complete() const { return stop == PassStop::kNone; }
  bool checksum_ok() const { return stored_checksum == computed_checksum; }
  // A bit position with one level in every row (-1: none), and that level.
  int uniform_bit = -1;
  bool uniform_level = false;
  // Rows still took new values in the last closing sweep: something keeps
  // writing to the switch while it is read.
  bool changing = false;
  // Rows that took another value in the closing sweeps, or after a read
  // that may have written them itself (a read of 0xE04 to 0xE08 that lost
  // its direction's change writes 0xFF there), with the value they had
  // (`wanted`) and the one they took (`read`).
  std::vector<RowMismatch> moved;
  // One of `moved` took its value after a read that may have written it
  // itself: then the read is not taken even when the settings add up (a
  // second wrong register can make them), where a row the closing sweeps
  // found otherwise may only have been taken wrong at first. A row read
  // only once before such a read, and holding what it writes since, counts
  // only when the settings do not add up once every other row has read
  // alike five times.
  bool moved_by_own_read = false;
  bool too_noisy() const { return noise.TooNoisy(); }
  // Why the values as a whole cannot be taken, for a message ("the link is
  // too noisy ...", a bit with one level everywhere, a checksum that does
  // not add up once every row read consistently); empty when they can.
  // Rows read inconsistently are UnsureRows(), not a doubt of the whole.
  std::string DoubtText() const;
  // The only doubt is the checksum: what --accept-bad-checksum may accept.
  bool OnlyChecksumDoubt() const {
    return !too_noisy() && !changing && !moved_by_own_read && uniform_bit < 0 && !checksum_ok() && !DoubtText().empty();
  }
  // Ran to its end, no doubt of the whole and every row read consistently:
  // what a backup may keep.
  bool trusted() const { return complete() && DoubtText().empty() && UnsureRows().empty() && checksum_ok(); }
  // Transferred rows not read consistently, in row order.
  std::vector<int> UnsureRows() const;
};

struct WriteOutcome {
  PassStop stop = PassStop::kNone;
  std::string fault;
  int rows_written = 0;  // rows of the first pass whose write went out, of 254
  int reads = 0;         // read-back transfers
  int rewrites = 0;      // rows written again
  LinkNoise noise;       // read-backs against the values the rows took
  // Rows not confirmed, row order: after the last round, or (too noisy)
  // when the pass gave up.
  std::vector<RowMismatch> unconfirmed;
  bool complete() const { return stop == PassStop::kNone; }
  bool too_noisy() const { return noise.TooNoisy(); }
  bool confirmed() const { return complete() && !too_noisy() && unconfirmed.empty(); }
};

// FillAddresses; the port becomes LPT1 (link.SelectPort(0)), or the one the
// user named on the command line; ReadAllRegisters.
ReadOutcome LoadConfiguration(SerialLink& link, RegisterImage& image, std::uint16_t port = 0);
// Rows 0..255 ascending, skipping the spare rows: 254 reads, then every row
// once more; rows whose two reads differ are read again until two reads
// agree (kMaxReadsPerRow at most; on a link noisier than kCarefulPercent,
// every row until one value leads by two). When the rows then do not add up
// to the stored checksum, one more pass re-reads every row and settles the
// ones that disagree. When any read disagreed, every row is read once more,
// and then the rows that a read since may have written (StrayWritesOfRead,
// and StrayWritesAcross for two such reads in a row), until none is left
// (16 sweeps at most, else `changing`); a row that now reads otherwise
// takes a new value only after kChangedReads reads of it. When a read may
// have written a row read only once before it, every other row is read
// until five reads agree on it. Stops at a port fault or a stop request.
ReadOutcome ReadAllRegisters(SerialLink& link, RegisterImage& image);
// The same for the given rows only; `image` keeps its other rows.
ReadOutcome RereadRows(SerialLink& link, RegisterImage& image, const std::vector<int>& rows);

// StoreChecksum, then rows 0..255 ascending, skipping the spare rows: 254
// writes, the checksum register 0x60B last. Then every row is read back
// twice, and each row not yet confirmed is read until it is: kConfirmReads
// reads in a row of what was sent on a quiet link, kConfirmReadsOnNoise
// once the pass has seen noise (kConfirmReadsOnCarefulNoise above
// kCarefulPercent), and on a link that has shown noise none since a read
// that may have written it (StrayWritesOfRead, StrayWritesAcross). A row
// whose reads give one other value twice and more often than what was sent
// is written again, after which every row is read once more (a write that
// lands elsewhere shows there); kRewriteRounds at most. Gives up when the
// link turns out too noisy. Stops at once at a port fault or a stop request
// (rows_written tells how far it went).
WriteOutcome WriteAllRegisters(SerialLink& link, RegisterImage& image);

// Whether the link can be trusted: a port is known, the backend has seen no
// fault, and the switch answers its identity check.
enum class LinkStatus { kOk, kNoPort, kPortFault, kNoAnswer };
struct LinkCheck {
  LinkStatus status = LinkStatus::kOk;
  std::string message;  // empty when Ok; otherwise what failed and what to check
  bool ok() const { return status == LinkStatus::kOk; }
};
// Reads of register 0xFFF at most before the switch counts as silent.
inline constexpr int kIdentityReads = 5;
// Clears nothing; reads register 0xFFF when a port is known and healthy,
// until it reads 0xDA (kIdentityReads at most).
LinkCheck CheckLink(SerialLink& link);

// The commit pulse: 0x01, the wait, 0x00. The switch shows its commit
// register: 0xF00 reads 0x01 while armed and 0x00 otherwise, so each write
// is read back and sent again when it did not take, kCommitWrites at most.
// The state counts after two agreeing reads; after kChangedReads on a
// `noisy` link (the pass before it saw disagreeing reads or wrote a row
// again), once a read disagreed and after a write that did not take.
inline constexpr int kCommitWrites = 3;
enum class CommitCheck : std::uint8_t {
  kConfirmed,  // read back as written
  kUnseen,     // read neither 0x00 nor 0x01: this switch does not show it
  kNotTaken,   // still read the other state after every write
  kPortFault,  // the port failed an access
};
struct CommitArm {
  CommitCheck check = CommitCheck::kConfirmed;
  // Just after the last write of 0x01: the pulse's length counts from here.
  std::chrono::steady_clock::time_point armed;
  bool ok() const { return check == CommitCheck::kConfirmed; }
};
// Writes 0x01. When it does not take, 0x00 follows, so that nothing is
// left armed by a pulse the caller will not finish. A switch that does not
// show the register (kUnseen) is left armed: the caller may still finish
// the pulse, and must then call the commit unconfirmed.
CommitArm ArmCommit(SerialLink& link, bool noisy = false);
// Writes 0x00 until the register reads 0x00.
CommitCheck ApplyCommit(SerialLink& link, bool noisy = false);
// After a save that commits nothing: a write that landed on 0xF00 may have
// armed it. When it reads 0x01, 0x00 ends that pulse at once (far shorter
// than the commit time, which a switch does not take as a commit).
CommitCheck DisarmCommit(SerialLink& link);
// A write the switch made of a transfer the PC sent as a read.
struct StrayWrite {
  std::uint16_t address;
  std::uint8_t value;
  bool operator==(const StrayWrite&) const = default;
};
// Extra clock edges in one read that the passes look for.
inline constexpr int kStrayExtraEdges = 3;
// Every write the switch makes of a read of `address` that met one to
// kStrayExtraEdges extra clock edges (ringing: each has the switch take the
// bit on the line once more), or as many lost changes of data out at the
// end of the address (each holds one more bit high, up to the direction),
// in address order. A switch that takes a read for a write drives nothing
// on data in, so such a read reads 0xFF; a read that lost clock edges stays
// a read, since they move the direction onto bits the PC holds low. Empty
// for rows below 0x200: they need four extra edges in one address phase of
// 25 clock changes, about once in 10^9 reads at a rate of 1e-3 a change, and
// a link noisier than that is refused as too noisy to confirm.
std::vector<StrayWrite> StrayWritesOfRead(std::uint16_t address);

// Every write the switch makes of two reads in a row, of `first` and then
// `next`, when a fall of the clock in the first read's address did not
// happen and the next read's start condition was lost as well (its rise of
// the clock or its fall of data). Data then falls while the clock is
// still high, which the switch takes for a start: it decodes from there on
// through the rest of the first read and into the next one, which no
// longer restarts it. Neither read is answered, so both read 0xFF.
std::vector<StrayWrite> StrayWritesAcross(std::uint16_t first, std::uint16_t next);

// What the reads after the commit found.
struct AfterCommitCheck {
  // Rows that read one other value kChangedReads times in a row: a transfer
  // the cable sent elsewhere changed them after they were confirmed. When
  // the reads did not settle, also every row still to be read again, with
  // the value it last read.
  std::vector<RowMismatch> differ;
  // False when the sweeps ran out with rows still to be read again.
  bool settled = true;
  bool confirmed() const { return settled && differ.empty(); }
};
// After the commit and the closing checks, which are transfers too: every
// row read once more, then, until none is left, the rows whose last read
// disagreed, and the rows that a read since their last read may have
// written (a read that gave 0xFF of a row with StrayWritesOfRead, or two
// such reads in a row with StrayWritesAcross: the targets whose value that
// write would change). kAfterCommitSweeps at most. nullopt when the port
// failed an access: then nothing is confirmed.
inline constexpr int kAfterCommitSweeps = 16;
std::optional<AfterCommitCheck> CheckAfterCommit(SerialLink& link, const RegisterImage& image);

// What a check other than kConfirmed means, for a message: "the switch did
// not take the commit (register 0xF00 read 0x00 after 3 writes of 0x01)".
std::string CommitCheckText(CommitCheck check, bool arming);

// "LPT1 (0x378)", the port the link has selected; "no port" when none is.
std::string PortDescription(const SerialLink& link);
// "120 of the 254 registers had been written".
std::string RowsWrittenText(int rows_written);

}  // namespace core
