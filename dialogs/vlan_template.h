// Dialog template 153, "Port Based VLAN", and its control numbers.
#pragma once

#include "toolkit/toolkit.h"

namespace dialogs {

inline constexpr int kVlanTemplateId = 153;

inline constexpr int kIdVlanOk = 1;
inline constexpr int kIdVlanCancel = 2;
inline constexpr int kIdOriginList = 1204;
inline constexpr int kIdActivateVlan = 1205;
inline constexpr int kIdSelectAll = 1005;
inline constexpr int kIdSelectNone = 1006;
// The destination boxes 1178 to 1203 are numbered in core::kVlanPortTable.

extern const tk::DialogTemplate kVlanDialogTemplate;

}  // namespace dialogs
