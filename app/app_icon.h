// Application icon 128: a small switch with its port row, drawn at 32 x 32
// and 16 x 16 pixels.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace app {

QPixmap DrawApplicationIcon(int size);
QIcon ApplicationIcon();

}  // namespace app
