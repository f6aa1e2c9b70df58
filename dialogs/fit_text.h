// Room for the texts of check boxes and radio buttons in the font in use.
#pragma once

#include <QWidget>

namespace dialogs {

// Widens every check box and radio button of `dialog` whose text does not
// fit its template width, to the right and no further than the dialog's
// edge; places and heights stay as the template gives them. The templates
// were measured in "MS Sans Serif" with the small Windows indicators, so a
// few texts come out a character too long here.
void WidenButtonsToTheirText(QWidget* dialog);

}  // namespace dialogs
