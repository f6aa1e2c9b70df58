// VLAN membership bits, the VLAN-off bit and the trunk codes in the image.
#include "core/switching.h"

namespace core {

namespace {

constexpr PortBlock kMembershipBlocks[] = {PortBlock::PortMap0, PortBlock::PortMap1, PortBlock::PortMap2,
                                           PortBlock::PortMap3};

// Bits of a PortMap3 row that stand for slots 24, 25 and 26.
constexpr std::uint8_t kPortMap3MembershipBits = 0x07;

// No range check: callers must have made sure that the group is 0 or 1.
int TrunkRow(int group) { return kTrunkRegisterTable[group].row; }

}  // namespace

// Destination slot 13 gives block 13 / 8 = 1, PortMap1, and MembershipMask gives 1 << 5 = 0x20.
// Slots 0 to 26 keep the index within the four blocks; callers must keep to that range.
int MembershipRow(int origin_slot, int dest_slot) {
  return PortRow(kMembershipBlocks[dest_slot / 8], origin_slot);
}

std::uint8_t MembershipMask(int dest_slot) { return static_cast<std::uint8_t>(1u << (dest_slot % 8)); }

bool IsGroupMember(const RegisterImage& image, int origin_slot, int dest_slot) {
  return image.TestBits(MembershipRow(origin_slot, dest_slot), MembershipMask(dest_slot));
}

void SetGroupMember(RegisterImage& image, int origin_slot, int dest_slot, bool member) {
  if (member) {
    image.SetBits(MembershipRow(origin_slot, dest_slot), MembershipMask(dest_slot));
  } else {
    image.ClearBits(MembershipRow(origin_slot, dest_slot), MembershipMask(dest_slot));
  }
}

bool IsPortBasedVlanOff(const RegisterImage& image) { return image.TestBits(kVlanControlRow, kVlanOffBit); }

void SwitchPortBasedVlanOn(RegisterImage& image) { image.ClearBits(kVlanControlRow, kVlanOffBit); }

// The group rows are overwritten, so SwitchPortBasedVlanOn does not bring the earlier groups back;
// whoever needs them must copy the image first. PortMap3 is set bit by bit because its other bits
// are not membership.
void SwitchPortBasedVlanOff(RegisterImage& image) {
  image.SetBits(kVlanControlRow, kVlanOffBit);
  for (int slot = 0; slot < kPortSlots; ++slot) {
    if (slot == kUnusedSlot) continue;
    image[PortRow(PortBlock::PortMap0, slot)].value = 0xFF;
    image[PortRow(PortBlock::PortMap1, slot)].value = 0xFF;
    image[PortRow(PortBlock::PortMap2, slot)].value = 0xFF;
    image.SetBits(PortRow(PortBlock::PortMap3, slot), kPortMap3MembershipBits);
  }
}

int GetTrunkChoice(const RegisterImage& image, int group) {
  if (group < 0 || group >= kTrunkGroups) return 0;
  const std::uint8_t code = image[TrunkRow(group)].value & kTrunkCodeMask;
  for (const TrunkOption& o : kTrunkOptionTable) {
    if (o.group == group && o.code == code) return o.choice;
  }
  return 0;
}

void ApplyTrunkChoice(RegisterImage& image, int group, int choice) {
  // The lookup also turns away a group outside 0 and 1, so the row index below is in range.
  const TrunkOption* o = FindTrunkOption(group, choice);
  if (o == nullptr) return;
  const int row = TrunkRow(o->group);
  if (o->code == 0) {
    image[row].value = 0x00;
    return;
  }
  // Clearing comes first because SetBits only adds: going from 11 to 01 would otherwise leave 11.
  image.ClearBits(row, kTrunkCodeMask);
  image.SetBits(row, o->code);
}

}  // namespace core
