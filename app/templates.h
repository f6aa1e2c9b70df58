// Dialog templates of the main dialog (102) and the saving dialog (159).
#pragma once

#include "toolkit/toolkit.h"

namespace app {

inline constexpr int kIdSave = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdSheetFrame = 1001;
inline constexpr int kIdDefaultAndSave = 1171;
inline constexpr int kIdTrunking = 1004;
inline constexpr int kIdVlan = 1177;

extern const tk::DialogTemplate kMainDialogTemplate;    // 102
extern const tk::DialogTemplate kSavingDialogTemplate;  // 159

}  // namespace app
