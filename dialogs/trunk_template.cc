// Dialog template 155 as data.
#include "dialogs/trunk_template.h"

#include <string_view>

#include "core/switching.h"

namespace dialogs {
namespace {

using tk::Kind;

// Each radio group is one tab stop, reached at its ticked radio, with the
// arrow keys moving within it: without it the seven trunks could not be
// chosen from the keyboard.
constexpr unsigned kGroupStart = tk::kGroup | tk::kTabStop;

constexpr tk::ControlTemplate kTrunkControls[] = {
    // id            kind                      text                     x    y    cx  cy  style
    {kIdTrunkOk,     Kind::kDefaultPushButton, "OK",                    166, 105, 50, 14, tk::kTabStop},
    {kIdTrunkCancel, Kind::kPushButton,        "Cancel",                48,  105, 50, 14, tk::kTabStop},
    {tk::kNoId,      Kind::kGroupBox,          "Trunk Group 0",         23,  15,  89, 83},
    {tk::kNoId,      Kind::kGroupBox,          "Trunk Group 1",         136, 17,  89, 80},
    {kIdTrunkGroup0, Kind::kRadioButton,       "None",                  33,  30,  56, 10, kGroupStart},
    {1013,           Kind::kRadioButton,       "Port 1 and 13",         33,  46,  61, 10},
    {1014,           Kind::kRadioButton,       "Port 1, 2, and 13",     33,  62,  63, 10},
    {1015,           Kind::kRadioButton,       "Port 1, 2, 13, and 14", 33,  78,  77, 10},
    {kIdTrunkGroup1, Kind::kRadioButton,       "None",                  143, 35,  31, 10, kGroupStart},
    {1017,           Kind::kRadioButton,       "Port 3 and 15",         143, 57,  53, 10},
    {1018,           Kind::kRadioButton,       "Port 3, 4, 15, and 16", 143, 77,  77, 10},
};

// Each radio shows the words of the trunk it writes, and each group box the
// name of its group, as the settings' own tables give them. (Indexes, not
// pointers: GCC's UBSan build cannot compare pointers into an array in a
// constant expression.)
consteval bool RadiosShowTheirTrunks() {
  for (const TrunkRadio& r : kTrunkRadioTable) {
    bool shown = false;
    for (const tk::ControlTemplate& c : kTrunkControls) {
      if (c.id != r.radio || c.kind != Kind::kRadioButton) continue;
      for (const core::TrunkOption& o : core::kTrunkOptionTable) {
        shown = shown || (o.group == r.group && o.choice == r.choice && std::string_view(c.text) == o.text);
      }
    }
    if (!shown) return false;
  }
  return true;
}
static_assert(RadiosShowTheirTrunks(), "a radio button's text is not its trunk's");

consteval bool GroupBoxesNameTheirGroups() {
  int found = 0;
  for (const tk::ControlTemplate& c : kTrunkControls) {
    if (c.kind != Kind::kGroupBox) continue;
    if (found == core::kTrunkGroups) return false;
    if (std::string_view(c.text) != core::kTrunkRegisterTable[found].name) return false;
    ++found;
  }
  return found == core::kTrunkGroups;
}
static_assert(GroupBoxesNameTheirGroups(), "a group box does not name its trunk group");

}  // namespace

const tk::DialogTemplate kTrunkDialogTemplate = {
    "Trunking", 253, 139, tk::kCaption | tk::kSystemMenu, kTrunkControls};

}  // namespace dialogs
