// Moving the whole configuration between the switch and a register image.
//
// The link has no acknowledge, so every pass here checks what it can with
// the link's own reads: the start-up read takes each row until two reads
// agree and checks the stored checksum; a save reads every row back before
// the commit and repairs what differs a bounded number of times.
#pragma once

#include <bitset>
#include <cstdint>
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
// Reads at most of one row when its read-back differs: a row that reads
// back right once more was only read wrong.
inline constexpr int kReadBackRereads = 2;
// Rounds at most of writing the differing rows again after the read-back.
inline constexpr int kRewriteRounds = 3;

using RowSet = std::bitset<kRegisterRows>;

// Why a pass ended before its last row.
enum class PassStop : std::uint8_t {
  kNone,         // ran to its end
  kPortFault,    // the port backend failed an access
  kInterrupted,  // the link's stop request was raised between two transfers
};

struct ReadOutcome {
  PassStop stop = PassStop::kNone;
  std::string fault;     // kPortFault: the backend's text
  RowSet consistent;     // rows whose value two reads agreed on
  int rows_read = 0;     // rows with at least one read
  int reads = 0;         // transfers made
  std::uint8_t stored_checksum = 0;   // what register 0x60B read
  std::uint8_t computed_checksum = 0; // the checksum of the rows as read
  bool complete() const { return stop == PassStop::kNone; }
  bool checksum_ok() const { return stored_checksum == computed_checksum; }
  // Transferred rows not read consistently, in row order.
  std::vector<int> UnsureRows() const;
};

// A row that did not read back what was written.
struct RowMismatch {
  int row;
  std::uint8_t wanted;
  std::uint8_t read;
  bool operator==(const RowMismatch&) const = default;
};

struct WriteOutcome {
  PassStop stop = PassStop::kNone;
  std::string fault;
  int rows_written = 0;  // rows of the first pass whose write went out, of 254
  int reads = 0;         // read-back transfers
  int rewrites = 0;      // rows written again
  std::vector<RowMismatch> unconfirmed;  // rows that still read otherwise, row order
  bool complete() const { return stop == PassStop::kNone; }
  bool confirmed() const { return complete() && unconfirmed.empty(); }
};

// FillAddresses; the port becomes LPT1 (link.SelectPort(0)), or the one the
// user named on the command line; ReadAllRegisters.
ReadOutcome LoadConfiguration(SerialLink& link, RegisterImage& image, std::uint16_t port = 0);
// Rows 0..255 ascending, skipping the spare rows: 254 reads, then every row
// once more; rows whose two reads differ are read again until two reads
// agree (kMaxReadsPerRow at most). When the rows then do not add up to the
// stored checksum, one more pass re-reads every row and settles the ones
// that disagree. Stops at a port fault or a stop request.
ReadOutcome ReadAllRegisters(SerialLink& link, RegisterImage& image);
// The same for the given rows only; `image` keeps its other rows.
ReadOutcome RereadRows(SerialLink& link, RegisterImage& image, const std::vector<int>& rows);

// StoreChecksum, then rows 0..255 ascending, skipping the spare rows: 254
// writes, the checksum register 0x60B last. Then every written row is read
// back; a row that differs is read again, and rows that still differ are
// written again and read back, kRewriteRounds at most. Stops at once at a
// port fault or a stop request (rows_written tells how far it went).
WriteOutcome WriteAllRegisters(SerialLink& link, RegisterImage& image);

// Whether the link can be trusted: a port is known, the backend has seen no
// fault, and the switch answers its identity check.
enum class LinkStatus { Ok, NoPort, PortFault, NoAnswer };
struct LinkCheck {
  LinkStatus status = LinkStatus::Ok;
  std::string message;  // empty when Ok; otherwise what failed and what to check
  bool ok() const { return status == LinkStatus::Ok; }
};
// Reads of register 0xFFF at most before the switch counts as silent.
inline constexpr int kIdentityReads = 3;
// Clears nothing; reads register 0xFFF when a port is known and healthy,
// until it reads 0xDA (kIdentityReads at most).
LinkCheck CheckLink(SerialLink& link);

// The commit pulse: 0x01, the wait, 0x00.
void ArmCommit(SerialLink& link);
void ApplyCommit(SerialLink& link);

// "0x60B": upper-case hexadecimal, at least three digits for a register.
std::string RegisterText(std::uint16_t address);
// "LPT1 (0x378)", the port the link has selected; "no port" when none is.
std::string PortDescription(const SerialLink& link);
// "120 of the 254 registers had been written".
std::string RowsWrittenText(int rows_written);

}  // namespace core
