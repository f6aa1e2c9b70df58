// Dialog templates of the main dialog and the saving dialog, as data.
#include "app/templates.h"

namespace app {
namespace {

using tk::Kind;

constexpr tk::ControlTemplate kMainControls[] = {
    // id               kind                      text               x    y    cx   cy   style
    {kIdSave,           Kind::kDefaultPushButton, "Save",            23,  276, 50,  14,  tk::kTabStop},
    {kIdCancel,         Kind::kPushButton,        "Cancel",          91,  276, 50,  14,  tk::kTabStop},
    {kIdSheetFrame,     Kind::kFrame,             "",                12,  4,   370, 268, tk::kHidden},
    {kIdDefaultAndSave, Kind::kPushButton,        "Default && Save", 171, 277, 59,  14,  tk::kTabStop},
    {kIdTrunking,       Kind::kPushButton,        "Trunking",        249, 277, 50,  14,  tk::kTabStop},
    {kIdVlan,           Kind::kPushButton,        "VLAN",            317, 277, 50,  14,  tk::kTabStop},
};

constexpr tk::ControlTemplate kSavingControls[] = {
    {1,         Kind::kDefaultPushButton, "OK",                            63, 27, 50, 14, tk::kHidden | tk::kTabStop},
    {tk::kNoId, Kind::kStatic,            "Saving settings..............", 47, 15, 90, 12},
};

}  // namespace

const tk::DialogTemplate kMainDialogTemplate = {
    "Trebo Utility V1.1", 392, 300, tk::kCaption | tk::kSystemMenu, kMainControls};

const tk::DialogTemplate kSavingDialogTemplate = {
    "Dialog", 187, 45, tk::kCaption | tk::kSystemMenu, kSavingControls};

}  // namespace app
