// The Port Based VLAN dialog: each origin port's group and the VLAN switch.
#pragma once

#include <QString>
#include <QWidget>

#include <array>
#include <optional>

#include "core/register_image.h"
#include "toolkit/toolkit.h"

namespace dialogs {

// Modal dialog on template 153. Every handler writes the register image at
// once; OK and Cancel only close.
class CVlanDialog : public tk::Dialog {
 public:
  CVlanDialog(QWidget* parent, core::RegisterImage& image);
  ~CVlanDialog() override;

 protected:
  void DoDataExchange(tk::DataExchange& dx) override;
  void OnInitDialog() override;

 private:
  core::RegisterImage& image_;
  // Slot of the origin list's selected entry; none while no entry is selected.
  std::optional<int> OriginSlot() const;
  void EnableMembershipControls();
  void DisableMembershipControls();
  // Enables the origin list and marks every box; enabled flags of the boxes stay.
  void MarkAllDestinations(bool mark);
  tk::Button DestinationBox(int slot) const;
  int& DestinationValue(int slot);
  void SetMembershipControlsEnabled(bool on);
  void SelectAllOrNone(int radio, bool mark);

  void OnSelchangeOriginPort();
  void OnActivateVlan();
  void OnDestinationPort(int slot);
  void OnSelectAll();
  void OnSelectNone();

  static const tk::Handler<CVlanDialog> kMessageMap[];

  tk::Button activation_box_;               // 1205
  tk::ComboBox origin_list_;                // 1204
  int destination_slot0_ = 0;               // mark of 1178
  int activation_ = 0;                      // mark of 1205
  QString origin_text_;                     // text of 1204
  std::array<int, 23> destination_slots1to23_{};  // marks of 1179-1189, 1191-1202
  int destination_slot25_ = 0;              // mark of 1190
  int destination_slot26_ = 0;              // mark of 1203
  bool handlers_bound_ = false;
};

}  // namespace dialogs
