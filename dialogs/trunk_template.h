// Dialog template 155, "Trunking", its control numbers and which radio button
// stands for which trunk choice.
#pragma once

#include <array>

#include "toolkit/toolkit.h"

namespace dialogs {

inline constexpr int kIdTrunkOk = 1;
inline constexpr int kIdTrunkCancel = 2;
// First radio button of each trunk group.
inline constexpr int kIdTrunkGroup0 = 1005;
inline constexpr int kIdTrunkGroup1 = 1016;

// A radio button of the dialog: its trunk group and its position in the
// group (the TrunkChoice of core::kTrunkOptionTable, whose text it shows).
struct TrunkRadio {
  int radio;
  int group;
  int choice;
};

inline constexpr std::array<TrunkRadio, 7> kTrunkRadioTable = {{
    // radio           group choice
    {kIdTrunkGroup0,   0,    0},  // "None"
    {1013,             0,    1},  // "Port 1 and 13"
    {1014,             0,    2},  // "Port 1, 2, and 13"
    {1015,             0,    3},  // "Port 1, 2, 13, and 14"
    {kIdTrunkGroup1,   1,    0},  // "None"
    {1017,             1,    1},  // "Port 3 and 15"
    {1018,             1,    2},  // "Port 3, 4, 15, and 16"
}};

// nullptr when `radio` is none of the seven.
constexpr const TrunkRadio* FindTrunkRadio(int radio) {
  for (const TrunkRadio& r : kTrunkRadioTable) {
    if (r.radio == radio) return &r;
  }
  return nullptr;
}

extern const tk::DialogTemplate kTrunkDialogTemplate;

}  // namespace dialogs
