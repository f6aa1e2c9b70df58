// Names of the settings in each row of the register image.
#include "core/register_names.h"

#include "core/config_transfer.h"
#include "core/hex.h"
#include "core/register_image.h"
#include "core/switching.h"

namespace core {
namespace {

// Turns a row index of the register image into words for the user. SettingsOfRow tries the
// checksum row, the port blocks, the VLAN control row and the trunk table, then falls back to the
// bare register address. RowDescription adds the address where it is missing, and
// MismatchDescription appends the two values.
constexpr int kGigabitSlotA = 25;
constexpr int kGigabitSlotB = 26;

std::string PortPrefix(int slot) { return "Port " + std::to_string(PortLabelOfSlot(slot)) + ": "; }

bool IsGigabit(int slot) { return slot == kGigabitSlotA || slot == kGigabitSlotB; }

}  // namespace

int PortLabelOfSlot(int slot) {
  if (slot < 0 || slot >= kPortSlots || slot == kUnusedSlot) return 0;
  // Must come before the parity rule, which would label slot 26 as 14.
  if (slot == kGigabitSlotA || slot == kGigabitSlotB) return slot;
  // Slot 2 gives label 2, slot 1 gives 13 and slot 23 gives 24.
  return slot % 2 == 0 ? slot / 2 + 1 : (slot - 1) / 2 + 13;
}

std::string SettingsOfRow(int row) {
  // Guards the address table lookup below.
  if (row < 0 || row >= kRegisterRows) return {};
  const std::string reg = "register " + Hex(RegisterAddressTable[row], 3);
  if (row == ChecksumRow) return "checksum (" + reg + ")";
  PortBlock block{};
  int slot = 0;
  // Slot 24 has no port label, so its rows fall through to the later checks.
  if (BlockOfRow(row, block, slot) && slot != kUnusedSlot) {
    switch (block) {
      case PortBlock::PortCtrlA:
        return PortPrefix(slot) + (IsGigabit(slot) ? "Duplex Mode, Flow Control" : "Link Speed, Flow Control");
      case PortBlock::PortCtrlB:
        return IsGigabit(slot) ? reg : PortPrefix(slot) + "QoS";
      case PortBlock::PortMap0:
      case PortBlock::PortMap1:
      case PortBlock::PortMap2:
        return PortPrefix(slot) + "VLAN group";
      case PortBlock::PortMap3:
        return PortPrefix(slot) + "VLAN group, QoS";
    }
  }
  if (row == kVlanControlRow) return "Port Based VLAN on or off";
  for (const TrunkRegister& t : kTrunkRegisterTable) {
    if (t.row == row) return t.name;
  }
  return reg;
}

std::string RowDescription(int row) {
  const std::string words = SettingsOfRow(row);
  // The checksum and fallback texts already contain the address; adding it again would repeat it.
  if (words.find("register ") != std::string::npos) return words;
  return words + " (register " + Hex(RegisterAddressTable[row], 3) + ")";
}

std::string MismatchDescription(const RowMismatch& mismatch) {
  return RowDescription(mismatch.row) + ": sent " + Hex(mismatch.wanted) + ", reads " +
         Hex(mismatch.read);
}

}  // namespace core
