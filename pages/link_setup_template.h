// Link Setup page: its control table (which control edits which port) and dialog template 107.
#pragma once

#include <array>
#include <cstdint>

#include "toolkit/toolkit.h"

namespace pages {

// One port of the Link Setup page. `combo` is the "Link Speed" combo box, or
// for the gigabit ports the "Duplex Mode" one; `check_box` is "Flow Control".
struct LinkPortControls {
  const char* label;
  int combo;
  int check_box;
  int slot;
  std::uint16_t reg;  // PortCtrlA register of the slot
};

inline constexpr int kLinkSetupPorts = 26;
inline constexpr int kLinkSpeedPorts = 24;  // entries 0..23: ports of 10/100 Mbit/s

// Combo numbers do not follow the slots: this table is the only mapping.
inline constexpr std::array<LinkPortControls, kLinkSetupPorts> kLinkSetupControls = {{
    // label          combo  check box  slot  register
    {"Port 1",        1014,  1146,       0,   0x000},
    {"Port 13",       1017,  1147,       1,   0x002},
    {"Port 2",        1020,  1148,       2,   0x004},
    {"Port 14",       1023,  1149,       3,   0x006},
    {"Port 3",        1026,  1150,       4,   0x008},
    {"Port 15",       1029,  1151,       5,   0x00A},
    {"Port 4",        1032,  1152,       6,   0x00C},
    {"Port 16",       1035,  1153,       7,   0x00E},
    {"Port 5",        1016,  1154,       8,   0x010},
    {"Port 17",       1022,  1155,       9,   0x012},
    {"Port 6",        1042,  1156,      10,   0x014},
    {"Port 18",       1044,  1157,      11,   0x016},
    {"Port 7",        1050,  1158,      12,   0x018},
    {"Port 19",       1052,  1159,      13,   0x01A},
    {"Port 8",        1054,  1160,      14,   0x01C},
    {"Port 20",       1056,  1161,      15,   0x01E},
    {"Port 9",        1058,  1162,      16,   0x020},
    {"Port 21",       1060,  1163,      17,   0x022},
    {"Port 10",       1062,  1164,      18,   0x024},
    {"Port 22",       1064,  1165,      19,   0x026},
    {"Port 11",       1074,  1166,      20,   0x028},
    {"Port 23",       1076,  1167,      21,   0x02A},
    {"Port 12",       1078,  1168,      22,   0x02C},
    {"Port 24",       1080,  1169,      23,   0x02E},
    {"Giga Port 25",  1175,  1174,      25,   0x032},
    {"Giga Port 26",  1177,  1176,      26,   0x034},
}};

// Entries of the combo boxes, in list order: the index is the LinkMode or
// DuplexMode.
inline constexpr const char* kLinkSpeedEntries[] = {"10M/Half", "100M/Half", "100M/Full"};
inline constexpr const char* kDuplexEntries[] = {"Half", "Full"};

// Entry of the control table for a slot, or -1 for slot 24 and strays.
constexpr int LinkSetupEntryOfSlot(int slot) {
  for (int i = 0; i < kLinkSetupPorts; ++i) {
    if (kLinkSetupControls[i].slot == slot) return i;
  }
  return -1;
}

extern const tk::DialogTemplate kLinkSetupTemplate;  // 107, "Link Setup"

}  // namespace pages
