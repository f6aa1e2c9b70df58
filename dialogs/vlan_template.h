// Dialog template 153, "Port Based VLAN", its control numbers and where each
// port's destination box stands.
#pragma once

#include <array>

#include "core/switching.h"
#include "toolkit/toolkit.h"

namespace dialogs {

inline constexpr int kIdVlanOk = 1;
inline constexpr int kIdVlanCancel = 2;
inline constexpr int kIdOriginList = 1204;  // entry i stands for port i + 1
inline constexpr int kIdActivateVlan = 1205;
inline constexpr int kIdSelectAll = 1005;
inline constexpr int kIdSelectNone = 1006;

// The destination check box of a port, at (x, y) in dialog units; the port's
// number stands above it at the same x.
struct VlanBox {
  int port;
  int box;
  int x, y;
};

// By port number - 1, like core::kVlanPortTable. Boxes follow the slots:
// 1178 to 1189 for slots 0 to 11, 1191 to 1202 for 12 to 23, 1190 and 1203
// for 25 and 26.
inline constexpr std::array<VlanBox, core::kVlanPorts> kVlanBoxTable = {{
    // port  box   box at
    {1,      1178,  75,  81},
    {2,      1180,  95,  81},
    {3,      1182, 114,  81},
    {4,      1184, 134,  81},
    {5,      1186, 155,  81},
    {6,      1188, 175,  81},
    {7,      1191, 193,  81},
    {8,      1193, 214,  81},
    {9,      1195, 234,  81},
    {10,     1197, 253,  81},
    {11,     1199, 273,  81},
    {12,     1201, 291,  81},
    {13,     1179,  76, 125},
    {14,     1181,  96, 125},
    {15,     1183, 115, 125},
    {16,     1185, 135, 125},
    {17,     1187, 156, 125},
    {18,     1189, 176, 125},
    {19,     1192, 194, 125},
    {20,     1194, 215, 125},
    {21,     1196, 234, 125},
    {22,     1198, 253, 125},
    {23,     1200, 273, 125},
    {24,     1202, 293, 125},
    {25,     1190, 311,  81},
    {26,     1203, 313, 125},
}};

// The destination box of the port on `slot`; tk::kNoId for slot 24 and
// slots out of range.
constexpr int DestinationBoxOfSlot(int slot) {
  for (const core::VlanPort& p : core::kVlanPortTable) {
    if (p.slot == slot) return kVlanBoxTable[p.port - 1].box;
  }
  return tk::kNoId;
}

// The slot whose destination box is `box`, or -1.
constexpr int SlotOfDestinationBox(int box) {
  for (const VlanBox& b : kVlanBoxTable) {
    if (b.box == box) return core::kVlanPortTable[b.port - 1].slot;
  }
  return -1;
}

extern const tk::DialogTemplate kVlanDialogTemplate;

}  // namespace dialogs
