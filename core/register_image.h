// The register image: the program's one copy of the switch configuration.
#pragma once

#include <array>
#include <cstdint>

namespace core {

struct RegisterEntry {
  std::uint8_t value;
  std::uint16_t address;  // only the low 12 bits are ever sent
  bool operator==(const RegisterEntry&) const = default;
};

inline constexpr int kRegisterRows = 256;
inline constexpr int kLastRegisterRow = 252;  // rows 0..252 are registers
inline constexpr int kSpareRowA = 253;        // spare rows: never transferred
inline constexpr int kSpareRowB = 254;
inline constexpr int ChecksumRow = 255;       // register 0x60B
inline constexpr int kTransferredRows = 254;
inline constexpr int kPortSlots = 27;         // slots 0..26 of a port block
inline constexpr int kUnusedSlot = 24;        // belongs to no port

extern const std::array<std::uint16_t, kRegisterRows> RegisterAddressTable;
extern const std::array<std::uint8_t, kRegisterRows> DefaultRegisterValues;

// The six per-port blocks; the value is the block's first row.
enum class PortBlock : int {
  PortCtrlA = 0,    // registers 2s
  PortCtrlB = 27,   // registers 2s + 1
  PortMap0 = 56,    // registers 0x102 + 4s
  PortMap1 = 83,    // registers 0x103 + 4s
  PortMap2 = 110,   // registers 0x104 + 4s
  PortMap3 = 137,   // registers 0x105 + 4s
};

using RegisterRows = std::array<RegisterEntry, kRegisterRows>;

// One copy of the switch configuration: 256 rows of value and address. A
// plain value: copying it keeps a snapshot, comparing two compares every row.
// Every row is zero until FillAddresses runs.
class RegisterImage {
 public:
  // Every row: address <- table, value <- 0.
  void FillAddresses();
  // Every row: value <- factory default; addresses unchanged.
  void LoadFactoryDefaults();
  // Two's-complement negation (mod 256) of the sum of rows 0..252.
  std::uint8_t ComputeChecksum() const;
  // Row 255 <- ComputeChecksum().
  void StoreChecksum();

  void SetBits(int row, std::uint8_t mask) { rows_[row].value |= mask; }
  void ClearBits(int row, std::uint8_t mask) { rows_[row].value = static_cast<std::uint8_t>(rows_[row].value & ~mask); }
  bool TestBits(int row, std::uint8_t mask) const { return (rows_[row].value & mask) != 0; }

  RegisterEntry& operator[](int row) { return rows_[row]; }
  const RegisterEntry& operator[](int row) const { return rows_[row]; }
  const RegisterRows& rows() const { return rows_; }
  bool operator==(const RegisterImage& other) const = default;

 private:
  RegisterRows rows_{};
};

// An image with every address filled in and every value zero.
RegisterImage ImageWithAddresses();
// An image holding the factory defaults.
RegisterImage FactoryDefaultImage();

// False for the spare rows 253 and 254 only.
bool IsTransferredRow(int row);
// Front-panel label 1..26 -> slot 0..26 (never 24). Labels 1-12 take the even
// slots, 13-24 the odd ones, 25 and 26 their own; -1 for any other label.
int PortSlot(int label);
// Row of a slot within a block.
int PortRow(PortBlock block, int slot);
// The block a row belongs to and its slot; false for rows outside the blocks.
bool BlockOfRow(int row, PortBlock& block, int& slot);
// First row whose address is `address` (row 0 for 0x000), or -1.
int RowOfRegister(std::uint16_t address);

}  // namespace core
