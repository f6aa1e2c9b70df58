// Application icon 128, drawn in the 16 colours of the classic palette.
#include "app/app_icon.h"

#include <QColor>
#include <QPainter>

namespace app {

QPixmap DrawApplicationIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  const int unit = size / 16;  // 1 px at 16 x 16, 2 px at 32 x 32

  // Switch case: navy with a grey front panel.
  p.fillRect(0, 3 * unit, size, 10 * unit, QColor(0x00, 0x00, 0x80));
  p.fillRect(unit, 6 * unit, size - 2 * unit, 6 * unit, QColor(0xC0, 0xC0, 0xC0));
  // Status lamp.
  p.fillRect(unit, 4 * unit, unit, unit, QColor(0x00, 0xFF, 0x00));
  // Six ports; the two rightmost are the gigabit ones.
  for (int port = 0; port < 6; ++port) {
    const QColor colour = port < 4 ? QColor(0x00, 0x00, 0x00) : QColor(0x80, 0x00, 0x00);
    p.fillRect((2 + 2 * port) * unit, 8 * unit, unit, 2 * unit, colour);
  }
  // A cable to the parallel port, in yellow.
  p.fillRect(7 * unit, 13 * unit, 2 * unit, 3 * unit, QColor(0xFF, 0xFF, 0x00));
  p.fillRect(7 * unit, 0, 2 * unit, 3 * unit, QColor(0xFF, 0xFF, 0x00));
  return pixmap;
}

QIcon ApplicationIcon() {
  QIcon icon;
  icon.addPixmap(DrawApplicationIcon(32));
  icon.addPixmap(DrawApplicationIcon(16));
  return icon;
}

}  // namespace app
