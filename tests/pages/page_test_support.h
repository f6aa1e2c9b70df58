// Page test helpers: a page shown in a sheet, user actions, image checks and an allocation counter.
//
// Through tests/support/allocation_counter.h this header replaces the global
// operator new and delete (and, outside sanitizer builds, malloc) of the
// binary that includes it: include it from exactly one source file per test
// binary.
#pragma once

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/register_image.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/qstring_printer.h"
#include "toolkit/toolkit.h"

namespace page_test {

// Allocations this thread has made, as tests/support/allocation_counter.h
// counts them.
inline long Allocations() { return alloc_test::Allocations(); }

// ------------------------------------------------------------------ image

inline std::uint8_t Reg(const core::RegisterImage& image, std::uint16_t address) {
  return image[core::RowOfRegister(address)].value;
}

inline void SetReg(core::RegisterImage& image, std::uint16_t address, std::uint8_t value) {
  image[core::RowOfRegister(address)].value = value;
}

// A copy of an image keeps what it held at the time.
using Image = core::RegisterImage;

// Every row of `image` not at one of `changed` holds what it held in `before`.
inline void ExpectOnlyChanged(const core::RegisterImage& image, const Image& before,
                              const std::vector<std::uint16_t>& changed) {
  for (int row = 0; row < core::kRegisterRows; ++row) {
    bool allowed = false;
    for (std::uint16_t address : changed) allowed = allowed || row == core::RowOfRegister(address);
    if (allowed) continue;
    EXPECT_EQ(image[row].value, before[row].value)
        << "row " << row << " (register 0x" << std::hex << image[row].address << ")";
  }
}

inline void ExpectImageUnchanged(const core::RegisterImage& image, const Image& before) {
  ExpectOnlyChanged(image, before, {});
}

// ----------------------------------------------------------- user actions

// The control number of the control that holds `w` (a combo box's own line
// edit, say), or tk::kNoId.
inline int ControlNumberOf(const QWidget* w) {
  for (; w; w = w->parentWidget()) {
    bool ok = false;
    const int id = w->objectName().toInt(&ok);
    if (ok) return id;
  }
  return tk::kNoId;
}

// Arrow keys on the focused combo box, one entry per key as a user steps
// through the list, until `index` is selected.
inline void ChooseByKeyboard(QComboBox* combo, int index) {
  ASSERT_NE(combo, nullptr);
  ASSERT_GE(index, 0);
  ASSERT_LT(index, combo->count());
  combo->setFocus(Qt::TabFocusReason);
  for (int step = 0; combo->currentIndex() != index && step < combo->count() + 1; ++step) {
    QTest::keyClick(combo, combo->currentIndex() < index ? Qt::Key_Down : Qt::Key_Up);
  }
  EXPECT_EQ(combo->currentIndex(), index);
}

// Opens the list and clicks entry `index` with the mouse. The popup ignores
// a release that comes within the double-click interval of its opening.
inline void ChooseFromPopup(QComboBox* combo, int index) {
  ASSERT_NE(combo, nullptr);
  combo->showPopup();
  QAbstractItemView* view = combo->view();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
  QTest::qWait(QApplication::doubleClickInterval() + 50);
  const QRect item = view->visualRect(view->model()->index(index, combo->modelColumn()));
  ASSERT_TRUE(item.isValid());
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
  EXPECT_TRUE(QTest::qWaitFor([view] { return !view->isVisible(); }));
}

// A mouse click on the box's check mark.
inline void ClickBox(QAbstractButton* box) {
  ASSERT_NE(box, nullptr);
  QStyleOptionButton option;
  option.initFrom(box);
  option.text = box->text();
  const QRect mark = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
  QTest::mouseClick(box, Qt::LeftButton, {}, mark.isValid() ? mark.center() : box->rect().center());
}

// ----------------------------------------------------------- page layout

// The text of the nearest static text to the left of `control` in its row.
inline QString LabelBeside(const QWidget* page, const QWidget* control) {
  const QRect c = control->geometry();
  const QLabel* best = nullptr;
  for (const QLabel* label : page->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
    const QRect l = label->geometry();
    const int middle = l.center().y();
    if (l.right() >= c.left() || middle < c.top() || middle > c.bottom()) continue;
    if (!best || l.right() > best->geometry().right()) best = label;
  }
  return best ? best->text() : QString();
}

// The title of the group box whose frame holds `control`.
inline QString GroupAround(const QWidget* page, const QWidget* control) {
  for (const QGroupBox* group : page->findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly)) {
    if (group->geometry().contains(control->geometry())) return group->title();
  }
  return QString();
}

// The nearest control of kind W to the right of the one static text on
// `page` that reads `text`, in the text's row (the text's middle lies within
// the control's height); nullptr when there is no such text, or more than
// one.
template <class W>
W* ControlBeside(const QWidget* page, const QString& text) {
  const QLabel* label = nullptr;
  for (const QLabel* l : page->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
    if (l->text() != text) continue;
    if (label) return nullptr;
    label = l;
  }
  if (!label) return nullptr;
  const QRect l = label->geometry();
  const int middle = l.center().y();
  W* best = nullptr;
  for (W* w : page->findChildren<W*>(Qt::FindDirectChildrenOnly)) {
    const QRect c = w->geometry();
    if (c.left() <= l.left() || middle < c.top() || middle > c.bottom()) continue;
    if (!best || c.left() < best->geometry().left()) best = w;
  }
  return best;
}

// The one control of kind W inside the frame of the group box titled
// `title`; nullptr when there is none or more than one.
template <class W>
W* ControlInGroup(const QWidget* page, const QString& title) {
  const QGroupBox* group = nullptr;
  for (const QGroupBox* g : page->findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly)) {
    if (g->title() == title) group = g;
  }
  if (!group) return nullptr;
  W* found = nullptr;
  for (W* w : page->findChildren<W*>(Qt::FindDirectChildrenOnly)) {
    if (!group->geometry().contains(w->geometry())) continue;
    if (found) return nullptr;
    found = w;
  }
  return found;
}

// The control numbers that the Tab key reaches on `page`, starting from the
// control `first` and pressing Tab until the focus leaves the page.
inline std::vector<int> TabWalk(QWidget* page, int first) {
  std::vector<int> order;
  QWidget* start = tk::FindControl(page, first);
  if (!start) return order;
  start->setFocus(Qt::TabFocusReason);
  for (int presses = 0; presses < 200; ++presses) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus || !page->isAncestorOf(focus)) break;
    order.push_back(ControlNumberOf(focus));
    QTest::keyClick(focus, Qt::Key_Tab);
  }
  return order;
}

// ---------------------------------------------------------------- fixture

// The page's own image, holding the factory defaults before the page exists,
// then the page on it in a property sheet, shown, exposed and active, as the
// main window shows it.
template <class PageT>
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sheet_.AddPage(&page_);
    sheet_.SetActivePage(0);
    sheet_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet_));
    sheet_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet_));
    ASSERT_TRUE(page_.IsCreated());
  }

  QComboBox* Combo(int id) {
    auto* combo = tk::FindControlAs<QComboBox>(&page_, id);
    EXPECT_NE(combo, nullptr) << "combo box " << id;
    return combo;
  }

  QAbstractButton* Box(int id) {
    auto* box = tk::FindControlAs<QAbstractButton>(&page_, id);
    EXPECT_NE(box, nullptr) << "check box " << id;
    return box;
  }

  // The image comes first: the page holds a reference to it. The sheet comes
  // before the page: members go in reverse, so the page leaves the sheet
  // before the sheet goes.
  core::RegisterImage image_ = core::FactoryDefaultImage();
  tk::PropertySheet sheet_;
  PageT page_{image_};
};

}  // namespace page_test
