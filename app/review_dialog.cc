// The review of changes.
#include "app/review_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace app {

// Builds a modal box that lists the pending changes and turns the user's answer into one or two
// booleans. Confirm puts the dialog on the stack, runs it until it is accepted or rejected, and
// reads the tick box before the dialog is destroyed. The box exists only when a revert was
// offered, so revert_ stays null otherwise.
CReviewDialog::CReviewDialog(QWidget* parent, const QString& heading, const std::vector<std::string>& changes,
                             const QString& confirm_text, bool offer_revert)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("Review Changes"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(heading, this);
  label->setWordWrap(true);
  layout->addWidget(label);
  if (!changes.empty()) {
    auto* list = new QListWidget(this);
    for (const std::string& change : changes) list->addItem(QString::fromStdString(change));
    // The list is for reading: Enter must reach the confirm button.
    list->setFocusPolicy(Qt::NoFocus);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setAccessibleName(QStringLiteral("Changes"));
    // The height fits at most 16 rows and longer lists scroll: 40 changes at 18 pixels a row with
    // a 1-pixel frame give 18 * 16 + 2 + 4 = 294. Row 0 must exist to be measured, hence the check
    // for an empty list.
    const int rows = static_cast<int>(std::min<std::size_t>(changes.size(), 16));
    list->setMinimumHeight(list->sizeHintForRow(0) * rows + 2 * list->frameWidth() + 4);
    list->setMinimumWidth(std::max(list->sizeHintForColumn(0) + 40, 360));
    layout->addWidget(list);
  }
  if (offer_revert) {
    revert_ = new QCheckBox(QStringLiteral("Revert unless I keep them: after the save, ask to keep these settings, "
                                           "and save the old ones back if nobody answers"),
                            this);
    layout->addWidget(revert_);
  }
  auto* buttons = new QDialogButtonBox(this);
  confirm_ = buttons->addButton(confirm_text, QDialogButtonBox::AcceptRole);
  back_ = buttons->addButton(QStringLiteral("Go Back"), QDialogButtonBox::RejectRole);
  confirm_->setDefault(true);
  confirm_->setAutoDefault(true);
  // Without auto-default, Go Back does not become the default when focused, so Enter still
  // confirms; Space presses it.
  back_->setAutoDefault(false);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  confirm_->setFocus();
}

bool CReviewDialog::Confirm(QWidget* parent, const QString& heading, const std::vector<std::string>& changes,
                            const QString& confirm_text, bool* revert) {
  CReviewDialog dialog(parent, heading, changes, confirm_text, revert != nullptr);
  const bool confirmed = dialog.exec() == QDialog::Accepted;
  // A tick counts only with a confirmed save; going back always yields false.
  if (revert != nullptr) *revert = confirmed && dialog.revert_box()->isChecked();
  return confirmed;
}

}  // namespace app
