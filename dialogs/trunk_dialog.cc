// The Trunking dialog (template 155).
#include "dialogs/trunk_dialog.h"

#include "core/switching.h"
#include "dialogs/trunk_template.h"

namespace dialogs {

const tk::Handler<CTrunkDialog> CTrunkDialog::kMessageMap[] = {
    {1005, tk::Notify::kClicked, &CTrunkDialog::OnTrunkChoiceClick, 1005},
    {1013, tk::Notify::kClicked, &CTrunkDialog::OnTrunkChoiceClick, 1013},
    {1014, tk::Notify::kClicked, &CTrunkDialog::OnTrunkChoiceClick, 1014},
    {1015, tk::Notify::kClicked, &CTrunkDialog::OnTrunkChoiceClick, 1015},
    {1016, tk::Notify::kClicked, &CTrunkDialog::OnTrunkChoiceClick, 1016},
    {1017, tk::Notify::kClicked, &CTrunkDialog::OnTrunkChoiceClick, 1017},
    {1018, tk::Notify::kClicked, &CTrunkDialog::OnTrunkChoiceClick, 1018},
};

CTrunkDialog::CTrunkDialog(QWidget* parent, core::RegisterImage& image)
    : tk::Dialog(kTrunkDialogTemplate, parent),
      image_(image),
      group0_choice_(core::GetTrunkChoice(image_, 0)),
      group1_choice_(core::GetTrunkChoice(image_, 1)) {}

CTrunkDialog::~CTrunkDialog() = default;

void CTrunkDialog::DoDataExchange(tk::DataExchange& dx) {
  dx.Radio(kIdTrunkGroup0, group0_choice_);
  dx.Radio(kIdTrunkGroup1, group1_choice_);
}

void CTrunkDialog::OnInitDialog() {
  tk::Dialog::OnInitDialog();
  // After the radio groups are set, so that setting them runs no handler.
  if (!handlers_bound_) {
    tk::BindHandlers<CTrunkDialog>(this, this, kMessageMap);
    handlers_bound_ = true;
  }
}

void CTrunkDialog::OnTrunkChoiceClick(int radio) {
  if (!tk::Button(this, radio).Checked()) return;
  if (const TrunkRadio* r = FindTrunkRadio(radio)) core::ApplyTrunkChoice(image_, r->group, r->choice);
}

}  // namespace dialogs
