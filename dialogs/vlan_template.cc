// Dialog template 153 as data: fixed controls, then the destination grid.
#include "dialogs/vlan_template.h"

#include <array>
#include <cstddef>
#include <iterator>

#include "core/switching.h"

namespace dialogs {
namespace {

using tk::Kind;

// Origin list entries, in list order: entry i stands for port i + 1.
constexpr const char* kOriginEntries[] = {
    "1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10", "11", "12", "13",
    "14", "15", "16", "17", "18", "19", "20", "21", "22", "23", "24", "25", "26"};

// Text of the label above each port's box, by port number - 1.
constexpr const char* kDestinationLabels[] = {
    " 1", "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10", "11", "12", "13",
    "14", "15", "16", "17", "18", "19", "20", "21", "22", "23", "24", "25", "26"};

// What a screen reader calls each port's box, by port number - 1: its
// number above it alone would say nothing.
constexpr const char* kDestinationNames[] = {
    "Destination Port 1",  "Destination Port 2",  "Destination Port 3",  "Destination Port 4",
    "Destination Port 5",  "Destination Port 6",  "Destination Port 7",  "Destination Port 8",
    "Destination Port 9",  "Destination Port 10", "Destination Port 11", "Destination Port 12",
    "Destination Port 13", "Destination Port 14", "Destination Port 15", "Destination Port 16",
    "Destination Port 17", "Destination Port 18", "Destination Port 19", "Destination Port 20",
    "Destination Port 21", "Destination Port 22", "Destination Port 23", "Destination Port 24",
    "Destination Port 25", "Destination Port 26"};

constexpr tk::ControlTemplate kFixedControls[] = {
    // id             kind                     text                         x    y    cx   cy   style
    {kIdVlanOk,       Kind::kDefaultPushButton, "OK",                       216, 149, 50,  14,  tk::kTabStop},
    {kIdVlanCancel,   Kind::kPushButton,       "Cancel",                    122, 148, 50,  14,  tk::kTabStop},
    {kIdOriginList,   Kind::kComboBox,         "",                          27,  63,  30,  71,
     tk::kTabStop, kOriginEntries},
    {kIdActivateVlan, Kind::kCheckBox,         "Activate Port Based VLAN",  25,  9,   99,  10,  tk::kTabStop},
    {kIdSelectAll,    Kind::kRadioButton,      "Select All",                143, 9,   45,  10,  tk::kGroup | tk::kTabStop},
    {kIdSelectNone,   Kind::kRadioButton,      "None",                      143, 23,  31,  10},
    {tk::kNoId,       Kind::kGroupBox,         "Port Based  VLAN Group",    15,  35,  329, 105, tk::kGroup},
    {tk::kNoId,       Kind::kStatic,           "Origin Port",               28,  50,  39,  8},
    {tk::kNoId,       Kind::kStatic,           "Destination Port(s)",       153, 53,  66,  8},
};

// The grid row by row as it is seen: ports 1 to 12 and 25 on top, 13 to 24
// and 26 below; this is also its tab order.
constexpr int kGridPorts[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 25,
                              13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26};

constexpr int kBoxWidth = 13;
constexpr int kBoxHeight = 8;
constexpr int kTopRowBoxY = 81;
constexpr int kTopRowLabelY = 65;
constexpr int kBottomRowLabelY = 108;

constexpr std::size_t kControlCount = std::size(kFixedControls) + 2 * core::kVlanPorts;

// Each port gets its label, then its box of the same size right below it.
constexpr std::array<tk::ControlTemplate, kControlCount> BuildControls() {
  std::array<tk::ControlTemplate, kControlCount> controls{};
  std::size_t n = 0;
  for (const tk::ControlTemplate& c : kFixedControls) controls[n++] = c;
  for (int port : kGridPorts) {
    const VlanBox& b = kVlanBoxTable[port - 1];
    const int label_y = b.y == kTopRowBoxY ? kTopRowLabelY : kBottomRowLabelY;
    controls[n++] = {tk::kNoId, Kind::kStatic, kDestinationLabels[port - 1], b.x, label_y, kBoxWidth, kBoxHeight};
    controls[n++] = {b.box, Kind::kCheckBox, "", b.x, b.y, kBoxWidth, kBoxHeight,
                     port == kGridPorts[0] ? tk::kGroup | tk::kTabStop : tk::kTabStop, {},
                     kDestinationNames[port - 1]};
  }
  return controls;
}

constexpr std::array<tk::ControlTemplate, kControlCount> kVlanControls = BuildControls();

static_assert(std::size(kOriginEntries) == core::kVlanPorts);
static_assert(std::size(kDestinationLabels) == core::kVlanPorts);
static_assert(std::size(kDestinationNames) == core::kVlanPorts);
static_assert(std::size(kGridPorts) == core::kVlanPorts);

consteval bool BoxTableFollowsThePortTable() {
  for (int i = 0; i < core::kVlanPorts; ++i) {
    if (kVlanBoxTable[i].port != i + 1 || core::kVlanPortTable[i].port != i + 1) return false;
  }
  return true;
}
static_assert(BoxTableFollowsThePortTable(), "the box table is not by port number");

}  // namespace

const tk::DialogTemplate kVlanDialogTemplate = {
    "Port Based VLAN", 358, 176, tk::kCaption | tk::kSystemMenu, kVlanControls};

}  // namespace dialogs
