// Port QoS page: its port table (which combo box edits which port) and dialog template 150.
#pragma once

#include <array>
#include <cstdint>

#include "toolkit/toolkit.h"

namespace pages {

// One "QoS Opt." combo box of a port of 10/100 Mbit/s. `label` is the static
// text to its left; the combo box stands at (combo_x, combo_y).
struct QosPortControls {
  int combo;
  const char* label;
  int slot;
  std::uint16_t ctrl_b_reg;  // PortCtrlB register of the slot
  std::uint16_t map3_reg;    // PortMap3 register of the slot
  int combo_x;
  int combo_y;
};

inline constexpr int kQosPorts = 24;

// In template order, which is also the tab order. Control numbers do not
// follow the slots: this table is the only mapping.
inline constexpr std::array<QosPortControls, kQosPorts> kQosPortControls = {{
    // control  label      slot  PortCtrlB  PortMap3  combo at x, y
    {1122,      "Port 1",    0,  0x001,     0x105,     55,  17},
    {1125,      "Port 13",   1,  0x003,     0x109,    149,  16},
    {1126,      "Port 2",    2,  0x005,     0x10D,     55,  31},
    {1123,      "Port 14",   3,  0x007,     0x111,    149,  30},
    {1127,      "Port 3",    4,  0x009,     0x115,     55,  46},
    {1128,      "Port 15",   5,  0x00B,     0x119,    149,  45},
    {1124,      "Port 4",    6,  0x00D,     0x11D,     55,  61},
    {1129,      "Port 16",   7,  0x00F,     0x121,    149,  60},
    {1130,      "Port 5",    8,  0x011,     0x125,     55,  76},
    {1131,      "Port 17",   9,  0x013,     0x129,    149,  75},
    {1132,      "Port 6",   10,  0x015,     0x12D,     55,  89},
    {1133,      "Port 18",  11,  0x017,     0x131,    149,  89},
    {1134,      "Port 7",   12,  0x019,     0x135,     55, 105},
    {1135,      "Port 19",  13,  0x01B,     0x139,    149, 105},
    {1136,      "Port 8",   14,  0x01D,     0x13D,     55, 121},
    {1137,      "Port 20",  15,  0x01F,     0x141,    149, 120},
    {1138,      "Port 9",   16,  0x021,     0x145,     55, 136},
    {1139,      "Port 21",  17,  0x023,     0x149,    149, 135},
    {1140,      "Port 10",  18,  0x025,     0x14D,     55, 152},
    {1141,      "Port 22",  19,  0x027,     0x151,    149, 151},
    {1142,      "Port 11",  20,  0x029,     0x155,     55, 169},
    {1143,      "Port 23",  21,  0x02B,     0x159,    149, 168},
    {1144,      "Port 12",  22,  0x02D,     0x15D,     55, 184},
    {1145,      "Port 24",  23,  0x02F,     0x161,    149, 183},
}};

// The "Enable" boxes of the group "Giga QoS Opt.": the PortMap3 row of a
// gigabit port only, never its PortCtrlB row.
struct GigaQosControls {
  int check_box;
  const char* label;
  int slot;
  std::uint16_t map3_reg;
};

inline constexpr std::array<GigaQosControls, 2> kGigaQosControls = {{
    // check box  label      slot  PortMap3
    {1211,        "Port 25",  25,  0x169},
    {1212,        "Port 26",  26,  0x16D},
}};

inline constexpr int kIdDisableAllFlowControl = 1214;
inline constexpr int kIdEnableAllFlowControl = 1216;

// List entries in list order: the index is the QosOption.
inline constexpr const char* kQosEntries[] = {"0", "1"};

// Entry of the port table for a slot, or -1 when the slot has no combo box.
constexpr int QosEntryOfSlot(int slot) {
  for (int i = 0; i < kQosPorts; ++i) {
    if (kQosPortControls[i].slot == slot) return i;
  }
  return -1;
}

// Entry of kGigaQosControls for a slot, or -1.
constexpr int GigaQosEntryOfSlot(int slot) {
  for (int i = 0; i < static_cast<int>(kGigaQosControls.size()); ++i) {
    if (kGigaQosControls[i].slot == slot) return i;
  }
  return -1;
}

extern const tk::DialogTemplate kPortQosTemplate;  // 150, "Port QoS"

}  // namespace pages
