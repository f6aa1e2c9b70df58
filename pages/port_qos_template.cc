// Dialog template 150 (Port QoS), laid out from the port table.
#include "pages/port_qos_template.h"

namespace pages {
namespace {

using tk::Kind;

// Labels of row k = 1..12: "Port k" on the left, "Port k + 12" on the right,
// beside the combo boxes of table entries 2k - 2 and 2k - 1.
constexpr int kRows = 12;
constexpr std::array<int, kRows> kLabelY = {18, 32, 47, 62, 77, 91, 107, 122, 137, 153, 170, 185};
constexpr int kLeftLabelX = 22;
constexpr int kRightLabelX = 113;
constexpr int kLabelWidth = 28;
constexpr int kLabelHeight = 8;

constexpr int kComboWidth = 40;
constexpr int kDroppedHeight = 38;  // room for both entries
constexpr unsigned kComboStyle = tk::kSorted | tk::kTabStop;
constexpr unsigned kBoxStyle = tk::kTabStop;

constexpr const char* kNotice = "Notice: If you setup the QoS function, you have to disable the flow control.";

// Headings, 24 labels, the gigabit group with its two labels, the notice,
// then the 28 controls that take the focus, in tab order.
constexpr int kControlCount = 2 + kQosPorts + 3 + 1 + kQosPorts + 4;

constexpr std::array<tk::ControlTemplate, kControlCount> MakeControls() {
  std::array<tk::ControlTemplate, kControlCount> c{};
  int n = 0;
  c[n++] = {tk::kNoId, Kind::kStatic, "QoS Opt.", 62, 8, 30, 8};
  c[n++] = {tk::kNoId, Kind::kStatic, "QoS Opt.", 151, 7, 30, 8};
  for (int i = 0; i < kQosPorts; ++i) {
    c[n++] = {tk::kNoId, Kind::kStatic, kQosPortControls[i].label, i % 2 == 0 ? kLeftLabelX : kRightLabelX,
              kLabelY[i / 2], kLabelWidth, kLabelHeight};
  }
  c[n++] = {tk::kNoId, Kind::kGroupBox, "Giga QoS Opt.", 197, 44, 95, 70};
  c[n++] = {tk::kNoId, Kind::kStatic, kGigaQosControls[0].label, 204, 64, 28, 8};
  c[n++] = {tk::kNoId, Kind::kStatic, kGigaQosControls[1].label, 204, 91, 28, 8};
  c[n++] = {tk::kNoId, Kind::kStatic, kNotice, 195, 132, 95, 29, tk::kWrap};
  for (const QosPortControls& p : kQosPortControls) {
    c[n++] = {p.combo, Kind::kComboBox, "", p.combo_x, p.combo_y, kComboWidth, kDroppedHeight, kComboStyle,
              kQosEntries};
  }
  c[n++] = {kGigaQosControls[0].check_box, Kind::kCheckBox, "Enable", 238, 64, 40, 10, kBoxStyle};
  c[n++] = {kGigaQosControls[1].check_box, Kind::kCheckBox, "Enable", 238, 89, 40, 10, kBoxStyle};
  c[n++] = {kIdDisableAllFlowControl, Kind::kCheckBox, "Disable All Flow Control", 199, 160, 100, 10, kBoxStyle};
  c[n++] = {kIdEnableAllFlowControl, Kind::kCheckBox, "Enable All Flow Control", 199, 175, 100, 10, kBoxStyle};
  return n == kControlCount ? c : throw "control count does not match the layout";
}

constexpr std::array<tk::ControlTemplate, kControlCount> kControls = MakeControls();

}  // namespace

const tk::DialogTemplate kPortQosTemplate = {"Port QoS", 300, 202, 0, kControls};

}  // namespace pages
