// Port-based VLAN groups and trunk groups: where they live in the register image.
#pragma once

#include <array>
#include <cstdint>

#include "core/register_image.h"

namespace core {

// ------------------------------------------------------- port based VLAN

inline constexpr int kVlanPorts = 26;

// One front-panel port as the Port Based VLAN dialog shows it.
struct VlanPort {
  int port;              // front-panel number: text of its origin entry and label
  int slot;
  int origin_entry;      // index in the origin list
  int box;               // destination check box
  PortBlock block;       // block of its bit in every origin's group
  std::uint8_t mask;     // that bit
  std::array<std::uint16_t, 4> group_registers;  // its own group, PortMap0..PortMap3
  int box_x, box_y;      // dialog units; the label stands above at the same x
};

inline constexpr std::array<VlanPort, kVlanPorts> kVlanPortTable = {{
    // port slot entry  box   block                mask  registers of its group as origin   box at
    {1,    0,   0,   1178, PortBlock::PortMap0, 0x01, {0x102, 0x103, 0x104, 0x105},   75,  81},
    {2,    2,   1,   1180, PortBlock::PortMap0, 0x04, {0x10A, 0x10B, 0x10C, 0x10D},   95,  81},
    {3,    4,   2,   1182, PortBlock::PortMap0, 0x10, {0x112, 0x113, 0x114, 0x115},  114,  81},
    {4,    6,   3,   1184, PortBlock::PortMap0, 0x40, {0x11A, 0x11B, 0x11C, 0x11D},  134,  81},
    {5,    8,   4,   1186, PortBlock::PortMap1, 0x01, {0x122, 0x123, 0x124, 0x125},  155,  81},
    {6,   10,   5,   1188, PortBlock::PortMap1, 0x04, {0x12A, 0x12B, 0x12C, 0x12D},  175,  81},
    {7,   12,   6,   1191, PortBlock::PortMap1, 0x10, {0x132, 0x133, 0x134, 0x135},  193,  81},
    {8,   14,   7,   1193, PortBlock::PortMap1, 0x40, {0x13A, 0x13B, 0x13C, 0x13D},  214,  81},
    {9,   16,   8,   1195, PortBlock::PortMap2, 0x01, {0x142, 0x143, 0x144, 0x145},  234,  81},
    {10,  18,   9,   1197, PortBlock::PortMap2, 0x04, {0x14A, 0x14B, 0x14C, 0x14D},  253,  81},
    {11,  20,  10,   1199, PortBlock::PortMap2, 0x10, {0x152, 0x153, 0x154, 0x155},  273,  81},
    {12,  22,  11,   1201, PortBlock::PortMap2, 0x40, {0x15A, 0x15B, 0x15C, 0x15D},  291,  81},
    {13,   1,  12,   1179, PortBlock::PortMap0, 0x02, {0x106, 0x107, 0x108, 0x109},   76, 125},
    {14,   3,  13,   1181, PortBlock::PortMap0, 0x08, {0x10E, 0x10F, 0x110, 0x111},   96, 125},
    {15,   5,  14,   1183, PortBlock::PortMap0, 0x20, {0x116, 0x117, 0x118, 0x119},  115, 125},
    {16,   7,  15,   1185, PortBlock::PortMap0, 0x80, {0x11E, 0x11F, 0x120, 0x121},  135, 125},
    {17,   9,  16,   1187, PortBlock::PortMap1, 0x02, {0x126, 0x127, 0x128, 0x129},  156, 125},
    {18,  11,  17,   1189, PortBlock::PortMap1, 0x08, {0x12E, 0x12F, 0x130, 0x131},  176, 125},
    {19,  13,  18,   1192, PortBlock::PortMap1, 0x20, {0x136, 0x137, 0x138, 0x139},  194, 125},
    {20,  15,  19,   1194, PortBlock::PortMap1, 0x80, {0x13E, 0x13F, 0x140, 0x141},  215, 125},
    {21,  17,  20,   1196, PortBlock::PortMap2, 0x02, {0x146, 0x147, 0x148, 0x149},  234, 125},
    {22,  19,  21,   1198, PortBlock::PortMap2, 0x08, {0x14E, 0x14F, 0x150, 0x151},  253, 125},
    {23,  21,  22,   1200, PortBlock::PortMap2, 0x20, {0x156, 0x157, 0x158, 0x159},  273, 125},
    {24,  23,  23,   1202, PortBlock::PortMap2, 0x80, {0x15E, 0x15F, 0x160, 0x161},  293, 125},
    {25,  25,  24,   1190, PortBlock::PortMap3, 0x02, {0x166, 0x167, 0x168, 0x169},  311,  81},
    {26,  26,  25,   1203, PortBlock::PortMap3, 0x04, {0x16A, 0x16B, 0x16C, 0x16D},  313, 125},
}};

// The order in which the dialog goes through all destination boxes: boxes
// 1178 to 1189, 1191 to 1202, 1190, 1203, that is slots 0 to 23, 25, 26.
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
  const char* box_text;
  std::uint16_t address;
  int row;
};

inline constexpr std::array<TrunkRegister, kTrunkGroups> kTrunkRegisterTable = {{
    // group  group box text    register  row
    {0,       "Trunk Group 0",  0x203,    165},
    {1,       "Trunk Group 1",  0x20B,    166},
}};

// A radio button of the Trunking dialog: its position in its group (the
// TrunkChoice) and the code it stands for.
struct TrunkRadio {
  int group;
  int choice;
  int radio;
  const char* text;
  std::uint8_t code;
};

inline constexpr std::array<TrunkRadio, 7> kTrunkRadioTable = {{
    // group choice radio  text                      code
    {0,     0,     1005,  "None",                   0b00},
    {0,     1,     1013,  "Port 1 and 13",          0b01},
    {0,     2,     1014,  "Port 1, 2, and 13",      0b10},
    {0,     3,     1015,  "Port 1, 2, 13, and 14",  0b11},
    {1,     0,     1016,  "None",                   0b00},
    {1,     1,     1017,  "Port 3 and 15",          0b01},
    {1,     2,     1018,  "Port 3, 4, 15, and 16",  0b11},
}};

// nullptr when `radio` is none of the seven.
constexpr const TrunkRadio* FindTrunkRadio(int radio) {
  for (const TrunkRadio& r : kTrunkRadioTable) {
    if (r.radio == radio) return &r;
  }
  return nullptr;
}

// The TrunkChoice that shows the group's code: the radio of that code, or
// choice 0 ("None") for a code the group does not offer (10 in group 1) and
// for a group other than 0 and 1. Only bits 0x03 are read.
int GetTrunkChoice(const RegisterImage& image, int group);

// What selecting `radio` writes: "None" clears the whole register, any other
// choice replaces the code and keeps bits 0xFC. Unknown radios change nothing.
void ApplyTrunkRadio(RegisterImage& image, int radio);

}  // namespace core
