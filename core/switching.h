// Port-based VLAN groups and trunk groups: where they live in the register image.
#pragma once

#include <array>
#include <cstdint>

#include "core/register_image.h"

namespace core {

// ------------------------------------------------------- port based VLAN

inline constexpr int kVlanPorts = 26;

// One front-panel port and where its bits lie: its bit in every origin's
// group, and the four rows of its own group.
struct VlanPort {
  int port;              // front-panel number, 1..26
  int slot;
  PortBlock block;       // block of its bit in every origin's group
  std::uint8_t mask;     // that bit
  std::array<std::uint16_t, 4> group_registers;  // its own group, PortMap0..PortMap3
};

// By port number - 1.
inline constexpr std::array<VlanPort, kVlanPorts> kVlanPortTable = {{
    // port slot  block                mask  registers of its group as origin
    {1,    0,   PortBlock::PortMap0, 0x01, {0x102, 0x103, 0x104, 0x105}},
    {2,    2,   PortBlock::PortMap0, 0x04, {0x10A, 0x10B, 0x10C, 0x10D}},
    {3,    4,   PortBlock::PortMap0, 0x10, {0x112, 0x113, 0x114, 0x115}},
    {4,    6,   PortBlock::PortMap0, 0x40, {0x11A, 0x11B, 0x11C, 0x11D}},
    {5,    8,   PortBlock::PortMap1, 0x01, {0x122, 0x123, 0x124, 0x125}},
    {6,   10,   PortBlock::PortMap1, 0x04, {0x12A, 0x12B, 0x12C, 0x12D}},
    {7,   12,   PortBlock::PortMap1, 0x10, {0x132, 0x133, 0x134, 0x135}},
    {8,   14,   PortBlock::PortMap1, 0x40, {0x13A, 0x13B, 0x13C, 0x13D}},
    {9,   16,   PortBlock::PortMap2, 0x01, {0x142, 0x143, 0x144, 0x145}},
    {10,  18,   PortBlock::PortMap2, 0x04, {0x14A, 0x14B, 0x14C, 0x14D}},
    {11,  20,   PortBlock::PortMap2, 0x10, {0x152, 0x153, 0x154, 0x155}},
    {12,  22,   PortBlock::PortMap2, 0x40, {0x15A, 0x15B, 0x15C, 0x15D}},
    {13,   1,   PortBlock::PortMap0, 0x02, {0x106, 0x107, 0x108, 0x109}},
    {14,   3,   PortBlock::PortMap0, 0x08, {0x10E, 0x10F, 0x110, 0x111}},
    {15,   5,   PortBlock::PortMap0, 0x20, {0x116, 0x117, 0x118, 0x119}},
    {16,   7,   PortBlock::PortMap0, 0x80, {0x11E, 0x11F, 0x120, 0x121}},
    {17,   9,   PortBlock::PortMap1, 0x02, {0x126, 0x127, 0x128, 0x129}},
    {18,  11,   PortBlock::PortMap1, 0x08, {0x12E, 0x12F, 0x130, 0x131}},
    {19,  13,   PortBlock::PortMap1, 0x20, {0x136, 0x137, 0x138, 0x139}},
    {20,  15,   PortBlock::PortMap1, 0x80, {0x13E, 0x13F, 0x140, 0x141}},
    {21,  17,   PortBlock::PortMap2, 0x02, {0x146, 0x147, 0x148, 0x149}},
    {22,  19,   PortBlock::PortMap2, 0x08, {0x14E, 0x14F, 0x150, 0x151}},
    {23,  21,   PortBlock::PortMap2, 0x20, {0x156, 0x157, 0x158, 0x159}},
    {24,  23,   PortBlock::PortMap2, 0x80, {0x15E, 0x15F, 0x160, 0x161}},
    {25,  25,   PortBlock::PortMap3, 0x02, {0x166, 0x167, 0x168, 0x169}},
    {26,  26,   PortBlock::PortMap3, 0x04, {0x16A, 0x16B, 0x16C, 0x16D}},
}};

// Every destination of a group, in slot order: slots 0 to 23, 25, 26.
inline constexpr std::array<int, kVlanPorts> kDestinationSlots = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25, 26};

// The port on `slot`; slot 24 and slots out of range have none (nullptr).
constexpr const VlanPort* VlanPortOfSlot(int slot) {
  for (const VlanPort& p : kVlanPortTable) {
    if (p.slot == slot) return &p;
  }
  return nullptr;
}

// Row holding destination slot `dest_slot` of the group of `origin_slot`:
// PortMap0 for slots 0-7, PortMap1 for 8-15, PortMap2 for 16-23 and
// PortMap3 for 24-26. Both slots 0..26.
int MembershipRow(int origin_slot, int dest_slot);
// Bit of the destination slot in that row: 1 << (slot mod 8).
std::uint8_t MembershipMask(int dest_slot);

bool IsGroupMember(const RegisterImage& image, int origin_slot, int dest_slot);
void SetGroupMember(RegisterImage& image, int origin_slot, int dest_slot, bool member);

// Register 0x170 bit 0x01: set means port-based VLAN is off. No other bit of
// the register belongs to the dialog.
inline constexpr int kVlanControlRow = 164;
inline constexpr std::uint8_t kVlanOffBit = 0x01;

bool IsPortBasedVlanOff(const RegisterImage& image);
// Clears the VLAN-off bit; the groups stay as they are.
void SwitchPortBasedVlanOn(RegisterImage& image);
// Sets the VLAN-off bit and puts every port back into every group: for each
// slot but 24, PortMap0..PortMap2 <- 0xFF and bits 0x07 of PortMap3 set (bit
// 0x01 is slot 24's). Slot 24's own four rows are left alone.
void SwitchPortBasedVlanOff(RegisterImage& image);

// ---------------------------------------------------------------- trunking

inline constexpr int kTrunkGroups = 2;
// Bits 1 and 0 of a trunk register hold the group's trunk code.
inline constexpr std::uint8_t kTrunkCodeMask = 0x03;

struct TrunkRegister {
  int group;
  const char* name;  // as the screens and the command line say it
  std::uint16_t address;
  int row;
};

inline constexpr std::array<TrunkRegister, kTrunkGroups> kTrunkRegisterTable = {{
    // group  name             register  row
    {0,       "Trunk Group 0",  0x203,    165},
    {1,       "Trunk Group 1",  0x20B,    166},
}};

// One trunk a group offers: its TrunkChoice (position in the group, counted
// from 0), the code it writes and the ports it joins, in the words the
// screens and the command line use.
struct TrunkOption {
  int group;
  int choice;
  std::uint8_t code;
  const char* text;
};

inline constexpr std::array<TrunkOption, 7> kTrunkOptionTable = {{
    // group choice code   text
    {0,     0,     0b00,  "None"},
    {0,     1,     0b01,  "Port 1 and 13"},
    {0,     2,     0b10,  "Port 1, 2, and 13"},
    {0,     3,     0b11,  "Port 1, 2, 13, and 14"},
    {1,     0,     0b00,  "None"},
    {1,     1,     0b01,  "Port 3 and 15"},
    {1,     2,     0b11,  "Port 3, 4, 15, and 16"},
}};

// nullptr when the group does not offer `choice`.
constexpr const TrunkOption* FindTrunkOption(int group, int choice) {
  for (const TrunkOption& o : kTrunkOptionTable) {
    if (o.group == group && o.choice == choice) return &o;
  }
  return nullptr;
}

// The TrunkChoice that shows the group's code: the choice of that code, or
// choice 0 ("None") for a code the group does not offer (10 in group 1) and
// for a group other than 0 and 1. Only bits 0x03 are read.
int GetTrunkChoice(const RegisterImage& image, int group);

// What choosing `choice` of `group` writes: "None" (code 00) clears the whole
// register, any other choice replaces the code and keeps bits 0xFC. A choice
// the group does not offer changes nothing.
void ApplyTrunkChoice(RegisterImage& image, int group, int choice);

}  // namespace core
