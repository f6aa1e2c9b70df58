// Checks every page and dialog shares: texts stay inside the frames that
// hold them, and every control a user can reach has a name for a screen
// reader.
#pragma once

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include <gtest/gtest.h>

#include <string>

namespace screen_checks {

// The innermost group box among `root`'s controls whose frame holds the
// top-left corner of `w`; nullptr for none.
inline const QGroupBox* FrameHolding(const QWidget* root, const QWidget* w) {
  const QGroupBox* holder = nullptr;
  for (const QGroupBox* g : root->findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly)) {
    if (g == w || !g->geometry().contains(w->geometry().topLeft())) continue;
    if (!holder || holder->geometry().contains(g->geometry())) holder = g;
  }
  return holder;
}

// What a control shows lies inside the frame of the group box that holds it:
// a check box or radio button with its mark and text, a text as far as its
// words reach. Sideways within the frame's inner edges; up and down within
// the group box, whose title band a text may share.
inline void ExpectTextsInsideTheirFrames(const QWidget* root) {
  for (const QWidget* w : root->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (qobject_cast<const QGroupBox*>(w) || !w->isVisibleTo(root)) continue;
    const QGroupBox* frame = FrameHolding(root, w);
    if (!frame) continue;
    const QRect contents = frame->contentsRect().translated(frame->pos());
    const QRect inner(QPoint(contents.left(), frame->geometry().top()),
                      QPoint(contents.right(), frame->geometry().bottom()));
    QRect shown = w->geometry();
    if (qobject_cast<const QLabel*>(w)) shown.setWidth(std::min(shown.width(), w->sizeHint().width()));
    const auto* button = qobject_cast<const QAbstractButton*>(w);
    const std::string text = button ? button->text().toStdString()
                                    : qobject_cast<const QLabel*>(w) ? qobject_cast<const QLabel*>(w)->text().toStdString()
                                                                       : std::string();
    EXPECT_TRUE(inner.contains(shown)) << "\"" << text << "\" (control " << w->objectName().toStdString()
                                       << ") runs past the frame of \"" << frame->title().toStdString() << "\"";
  }
}

// A control the user can move the focus to (by Tab or by clicking).
inline bool IsInteractive(const QWidget* w) { return w->focusPolicy() != Qt::NoFocus; }

// Every control of `root` the user can reach carries an accessible name; an
// editable combo box's field, which holds the focus for it, carries the same.
inline void ExpectEveryControlNamed(const QWidget* root) {
  int named = 0;
  for (const QWidget* w : root->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (!IsInteractive(w)) continue;
    SCOPED_TRACE(::testing::Message() << "control " << w->objectName().toStdString());
    EXPECT_FALSE(w->accessibleName().trimmed().isEmpty());
    if (const auto* combo = qobject_cast<const QComboBox*>(w); combo && combo->lineEdit()) {
      EXPECT_EQ(combo->lineEdit()->accessibleName(), combo->accessibleName());
    }
    ++named;
  }
  EXPECT_GT(named, 0) << "no control to name";
}

}  // namespace screen_checks
