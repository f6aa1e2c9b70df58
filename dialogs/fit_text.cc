// Widening of check boxes and radio buttons whose text would be cut.
#include "dialogs/fit_text.h"

#include <QCheckBox>
#include <QRadioButton>

#include <algorithm>

namespace dialogs {

void WidenButtonsToTheirText(QWidget* dialog) {
  for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly)) {
    if (b->text().isEmpty()) continue;
    if (!qobject_cast<QCheckBox*>(b) && !qobject_cast<QRadioButton*>(b)) continue;
    const int wanted = std::min(b->sizeHint().width(), dialog->width() - b->x());
    if (wanted > b->width()) b->resize(wanted, b->height());
  }
}

}  // namespace dialogs
