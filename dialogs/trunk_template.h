// Dialog template 155, "Trunking", and its control numbers.
#pragma once

#include "toolkit/toolkit.h"

namespace dialogs {

inline constexpr int kTrunkTemplateId = 155;

inline constexpr int kIdTrunkOk = 1;
inline constexpr int kIdTrunkCancel = 2;
// First radio button of each trunk group; all seven are in core::kTrunkRadioTable.
inline constexpr int kIdTrunkGroup0 = 1005;
inline constexpr int kIdTrunkGroup1 = 1016;

extern const tk::DialogTemplate kTrunkDialogTemplate;

}  // namespace dialogs
