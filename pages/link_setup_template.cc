// Dialog template 107 (Link Setup), laid out row by row from the control table.
#include "pages/link_setup_template.h"

namespace pages {
namespace {

using tk::Kind;

// Row k = 1..12 of the page holds the table entries 2k - 2 (left column)
// and 2k - 1 (right column), that is "Port k" and "Port k + 12".
constexpr int kRows = 12;
constexpr std::array<int, kRows> kComboY = {17, 32, 48, 64, 79, 94, 110, 127, 143, 159, 175, 190};
constexpr std::array<int, kRows> kLabelY = {19, 35, 51, 67, 81, 96, 112, 129, 145, 161, 176, 192};

struct Column {
  int label_x;
  int combo_x;
  int box_x;
};
constexpr Column kLeft = {22, 58, 133};
constexpr Column kRight = {193, 231, 307};

constexpr int kLabelWidth = 28;
constexpr int kLabelHeight = 8;
constexpr int kComboWidth = 50;
constexpr int kDroppedHeight = 66;
constexpr int kBoxWidth = 9;
constexpr int kBoxHeight = 8;

constexpr int kDuplexTextWidth = 43;

constexpr unsigned kComboStyle = tk::kTabStop;
constexpr unsigned kBoxStyle = tk::kTabStop;

constexpr const LinkPortControls& kGiga25 = kLinkSetupControls[24];
constexpr const LinkPortControls& kGiga26 = kLinkSetupControls[25];

// Headings, 24 labels, the two gigabit groups with two texts each, then the
// 52 controls that take the focus, in tab order.
constexpr int kControlCount = 4 + kLinkSpeedPorts + 2 * 3 + 2 * kLinkSetupPorts;

constexpr Column ColumnOf(int entry) { return entry % 2 == 0 ? kLeft : kRight; }
constexpr int RowOf(int entry) { return entry / 2; }

constexpr std::array<tk::ControlTemplate, kControlCount> MakeControls() {
  std::array<tk::ControlTemplate, kControlCount> c{};
  int n = 0;
  // Column headings.
  c[n++] = {tk::kNoId, Kind::kStatic, "Link Speed", 67, 3, 37, 8};
  c[n++] = {tk::kNoId, Kind::kStatic, "Flow Control", 118, 3, 54, 8};
  c[n++] = {tk::kNoId, Kind::kStatic, "Link Speed", 237, 3, 37, 8};
  c[n++] = {tk::kNoId, Kind::kStatic, "Flow Control", 291, 3, 47, 8};
  for (int i = 0; i < kLinkSpeedPorts; ++i) {
    c[n++] = {tk::kNoId, Kind::kStatic, kLinkSetupControls[i].label, ColumnOf(i).label_x,
              kLabelY[RowOf(i)], kLabelWidth, kLabelHeight};
  }
  // The gigabit groups; their combo boxes and check boxes follow below.
  c[n++] = {tk::kNoId, Kind::kGroupBox, kGiga25.label, 34, 207, 108, 42};
  c[n++] = {tk::kNoId, Kind::kStatic, "Duplex Mode", 40, 217, kDuplexTextWidth, 8};
  c[n++] = {tk::kNoId, Kind::kStatic, "Flow Control", 96, 217, 48, 8};
  c[n++] = {tk::kNoId, Kind::kGroupBox, kGiga26.label, 196, 207, 108, 42};
  c[n++] = {tk::kNoId, Kind::kStatic, "Duplex Mode", 202, 217, kDuplexTextWidth, 8};
  c[n++] = {tk::kNoId, Kind::kStatic, "Flow Control", 256, 217, 52, 8};
  // Tab order: the "Link Speed" combos by slot, the "Flow Control" boxes by
  // slot, then 1174, 1175, 1176, 1177.
  for (int i = 0; i < kLinkSpeedPorts; ++i) {
    c[n++] = {kLinkSetupControls[i].combo, Kind::kComboBox, "", ColumnOf(i).combo_x, kComboY[RowOf(i)],
              kComboWidth, kDroppedHeight, kComboStyle, kLinkSpeedEntries};
  }
  for (int i = 0; i < kLinkSpeedPorts; ++i) {
    c[n++] = {kLinkSetupControls[i].check_box, Kind::kCheckBox, "", ColumnOf(i).box_x, kLabelY[RowOf(i)],
              kBoxWidth, kBoxHeight, kBoxStyle};
  }
  c[n++] = {kGiga25.check_box, Kind::kCheckBox, "", 110, 233, kBoxWidth, kBoxHeight, kBoxStyle};
  c[n++] = {kGiga25.combo, Kind::kComboBox, "", 44, 231, 32, 38, kComboStyle, kDuplexEntries};
  c[n++] = {kGiga26.check_box, Kind::kCheckBox, "", 270, 233, kBoxWidth, kBoxHeight, kBoxStyle};
  c[n++] = {kGiga26.combo, Kind::kComboBox, "", 206, 231, 32, 43, kComboStyle, kDuplexEntries};
  return n == kControlCount ? c : throw "control count does not match the layout";
}

constexpr std::array<tk::ControlTemplate, kControlCount> kControls = MakeControls();

}  // namespace

const tk::DialogTemplate kLinkSetupTemplate = {"Link Setup", 360, 252, 0, kControls};

}  // namespace pages
