// The Trunking dialog: the trunk of each of the two trunk groups.
#pragma once

#include <QWidget>

#include "core/register_image.h"
#include "toolkit/toolkit.h"

namespace dialogs {

// Modal dialog on template 155. A click on a radio button writes its trunk
// code into the image at once; OK, Cancel and the close box only close.
class CTrunkDialog : public tk::Dialog {
 public:
  CTrunkDialog(QWidget* parent, core::RegisterImage& image);
  ~CTrunkDialog() override;

 protected:
  void DoDataExchange(tk::DataExchange& dx) override;
  void OnInitDialog() override;

 private:
  core::RegisterImage& image_;
  void OnTrunkChoiceClick(int radio);

  static const tk::Handler<CTrunkDialog> kMessageMap[];

  int group0_choice_;  // TrunkChoice of group 0: position in 1005, 1013-1015
  int group1_choice_;  // TrunkChoice of group 1: position in 1016-1018
  bool handlers_bound_ = false;
};

}  // namespace dialogs
