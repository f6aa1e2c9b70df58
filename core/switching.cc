// VLAN membership bits, the VLAN-off bit and the trunk codes in the image.
#include "core/switching.h"

namespace core {

namespace {

constexpr PortBlock kMembershipBlocks[] = {PortBlock::PortMap0, PortBlock::PortMap1, PortBlock::PortMap2,
                                           PortBlock::PortMap3};

// Bits of a PortMap3 row that stand for slots 24, 25 and 26.
constexpr std::uint8_t kPortMap3MembershipBits = 0x07;

int TrunkRow(int group) { return kTrunkRegisterTable[group].row; }

}  // namespace

int MembershipRow(int origin_slot, int dest_slot) {
  return PortRow(kMembershipBlocks[dest_slot / 8], origin_slot);
}

std::uint8_t MembershipMask(int dest_slot) { return static_cast<std::uint8_t>(1u << (dest_slot % 8)); }

bool IsGroupMember(int origin_slot, int dest_slot) {
  return TestBits(MembershipRow(origin_slot, dest_slot), MembershipMask(dest_slot));
}

void SetGroupMember(int origin_slot, int dest_slot, bool member) {
  if (member) {
    SetBits(MembershipRow(origin_slot, dest_slot), MembershipMask(dest_slot));
  } else {
    ClearBits(MembershipRow(origin_slot, dest_slot), MembershipMask(dest_slot));
  }
}

bool IsPortBasedVlanOff() { return TestBits(kVlanControlRow, kVlanOffBit); }

void SwitchPortBasedVlanOn() { ClearBits(kVlanControlRow, kVlanOffBit); }

void SwitchPortBasedVlanOff() {
  SetBits(kVlanControlRow, kVlanOffBit);
  for (int slot = 0; slot < kPortSlots; ++slot) {
    if (slot == kUnusedSlot) continue;
    RegisterImage[PortRow(PortBlock::PortMap0, slot)].value = 0xFF;
    RegisterImage[PortRow(PortBlock::PortMap1, slot)].value = 0xFF;
    RegisterImage[PortRow(PortBlock::PortMap2, slot)].value = 0xFF;
    SetBits(PortRow(PortBlock::PortMap3, slot), kPortMap3MembershipBits);
  }
}

int GetTrunkChoice(int group) {
  if (group < 0 || group >= kTrunkGroups) return 0;
  const std::uint8_t code = RegisterImage[TrunkRow(group)].value & kTrunkCodeMask;
  for (const TrunkRadio& r : kTrunkRadioTable) {
    if (r.group == group && r.code == code) return r.choice;
  }
  return 0;
}

void ApplyTrunkRadio(int radio) {
  const TrunkRadio* r = FindTrunkRadio(radio);
  if (r == nullptr) return;
  const int row = TrunkRow(r->group);
  if (r->code == 0) {
    RegisterImage[row].value = 0x00;
    return;
  }
  ClearBits(row, kTrunkCodeMask);
  SetBits(row, r->code);
}

}  // namespace core
