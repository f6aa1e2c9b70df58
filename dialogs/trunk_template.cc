// Dialog template 155 as data.
#include "dialogs/trunk_template.h"

namespace dialogs {
namespace {

using tk::Kind;

constexpr tk::ControlTemplate kTrunkControls[] = {
    // id            kind                     text                     x    y    cx  cy  style
    {kIdTrunkOk,     Kind::DefaultPushButton, "OK",                    166, 105, 50, 14, tk::kTabStop},
    {kIdTrunkCancel, Kind::PushButton,        "Cancel",                48,  105, 50, 14, tk::kTabStop},
    {tk::kNoId,      Kind::GroupBox,          "Trunk Group 0",         23,  15,  89, 83},
    {tk::kNoId,      Kind::GroupBox,          "Trunk Group 1",         136, 17,  89, 80},
    {kIdTrunkGroup0, Kind::RadioButton,       "None",                  33,  30,  56, 10, tk::kGroup},
    {1013,           Kind::RadioButton,       "Port 1 and 13",         33,  46,  61, 10},
    {1014,           Kind::RadioButton,       "Port 1, 2, and 13",     33,  62,  63, 10},
    {1015,           Kind::RadioButton,       "Port 1, 2, 13, and 14", 33,  78,  77, 10},
    {kIdTrunkGroup1, Kind::RadioButton,       "None",                  143, 35,  31, 10, tk::kGroup},
    {1017,           Kind::RadioButton,       "Port 3 and 15",         143, 57,  53, 10},
    {1018,           Kind::RadioButton,       "Port 3, 4, 15, and 16", 143, 77,  77, 10},
};

}  // namespace

const tk::DialogTemplate kTrunkDialogTemplate = {
    kTrunkTemplateId, "Trunking", 253, 139, "MS Sans Serif", 8,
    tk::kCaption | tk::kSystemMenu | tk::kModalFrame, kTrunkControls};

}  // namespace dialogs
