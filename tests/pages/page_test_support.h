// Page test helpers: a page shown in a sheet, user actions, image checks and an allocation counter.
//
// This header replaces the global operator new and delete of the binary
// that includes it: include it from exactly one source file per test binary.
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

#include <array>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/register_image.h"
#include "tests/support/qstring_printer.h"
#include "toolkit/toolkit.h"

// ------------------------------------------------------ allocation counter

namespace page_test {
// Allocations made by this thread, through operator new and, where no
// sanitizer owns malloc, through malloc too: Qt's strings and lists take
// their memory from malloc directly.
inline thread_local long t_allocations = 0;
}  // namespace page_test

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// glibc's own allocator stays underneath; these only count.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) {
  ++page_test::t_allocations;
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  ++page_test::t_allocations;
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  ++page_test::t_allocations;
  return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
}
#endif

void* operator new(std::size_t size) {
  ++page_test::t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++page_test::t_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace page_test {

inline long Allocations() { return t_allocations; }

// ------------------------------------------------------------------ image

inline std::uint8_t Reg(std::uint16_t address) { return core::RegisterImage[core::RowOfRegister(address)].value; }

inline void SetReg(std::uint16_t address, std::uint8_t value) {
  core::RegisterImage[core::RowOfRegister(address)].value = value;
}

using Image = std::array<core::RegisterEntry, core::kRegisterRows>;

// Every row not at one of `changed` holds what it held in `before`.
inline void ExpectOnlyChanged(const Image& before, const std::vector<std::uint16_t>& changed) {
  for (int row = 0; row < core::kRegisterRows; ++row) {
    bool allowed = false;
    for (std::uint16_t address : changed) allowed = allowed || row == core::RowOfRegister(address);
    if (allowed) continue;
    EXPECT_EQ(core::RegisterImage[row].value, before[row].value)
        << "row " << row << " (register 0x" << std::hex << core::RegisterImage[row].address << ")";
  }
}

inline void ExpectImageUnchanged(const Image& before) { ExpectOnlyChanged(before, {}); }

inline Image Snapshot() { return core::RegisterImage; }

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

// Factory defaults in the image before the page exists, then the page in a
// property sheet, shown, exposed and active, as the main window shows it.
template <class PageT>
class PageTest : public ::testing::Test {
 protected:
  PageTest() {
    core::FillAddresses();
    core::LoadFactoryDefaults();
  }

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

  // The sheet comes first: members go in reverse, so the page leaves the
  // sheet before the sheet goes.
  tk::PropertySheet sheet_;
  PageT page_;
};

}  // namespace page_test
