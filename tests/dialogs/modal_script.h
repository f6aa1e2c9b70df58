// Drives a modal dialog from inside its own modal loop, the way a user does.
#pragma once

#include <QAbstractButton>
#include <QFontMetrics>
#include <QRadioButton>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>

#include "core/register_image.h"
#include "toolkit/toolkit.h"

namespace dialogs::testing {

// Runs `dialog` modally; `script` runs inside the modal loop once the window
// is exposed and should close it as a user would. A script that fails or
// forgets to close still ends the loop, so a broken test cannot hang.
inline int RunScripted(tk::Dialog& dialog, const std::function<void()>& script) {
  bool ran = false;
  QTimer::singleShot(0, &dialog, [&] {
    ran = true;
    if (!QTest::qWaitForWindowExposed(&dialog)) {
      ADD_FAILURE() << "the dialog was never exposed";
    } else {
      script();
    }
    if (dialog.isVisible()) {
      ADD_FAILURE() << "the script left the dialog open";
      dialog.EndDialog(tk::kResultCancel);
    }
  });
  const int result = dialog.RunModal();
  EXPECT_TRUE(ran) << "the modal loop never ran the script";
  return result;
}

inline QWidget* Control(const QWidget* dialog, int id) {
  QWidget* w = tk::FindControl(dialog, id);
  EXPECT_NE(w, nullptr) << "no control " << id;
  return w;
}

// A real mouse click in the middle of the control.
inline void Click(const QWidget* dialog, int id) {
  if (QWidget* w = Control(dialog, id)) QTest::mouseClick(w, Qt::LeftButton);
}

inline bool Checked(const QWidget* dialog, int id) { return tk::Button(dialog, id).Checked(); }

inline bool Enabled(const QWidget* dialog, int id) { return tk::IsControlEnabled(dialog, id); }

// What a check box or radio button needs to show whole: its mark, the gap
// after it and the widest line of its text (the style's size hint adds a
// margin for the focus frame on top).
inline int MarkAndTextWidth(const QAbstractButton* button) {
  const QStyle* style = button->style();
  const bool radio = qobject_cast<const QRadioButton*>(button) != nullptr;
  const int mark = style->pixelMetric(radio ? QStyle::PM_ExclusiveIndicatorWidth : QStyle::PM_IndicatorWidth, nullptr,
                                      button) +
                   style->pixelMetric(radio ? QStyle::PM_RadioButtonLabelSpacing : QStyle::PM_CheckBoxLabelSpacing,
                                      nullptr, button);
  return mark + QFontMetrics(button->font()).size(Qt::TextShowMnemonic, button->text()).width();
}

// Every control with a number stands where its template puts it, and every
// check box and radio button shows its whole text.
inline void ExpectPlacedAndTextsWhole(const QWidget* dialog, const tk::DialogTemplate& tpl) {
  const tk::DialogUnits du(dialog->font());
  for (const tk::ControlTemplate& c : tpl.controls) {
    if (c.id == tk::kNoId) continue;
    SCOPED_TRACE(::testing::Message() << "control " << c.id);
    QWidget* w = Control(dialog, c.id);
    if (!w) continue;
    EXPECT_EQ(w->pos(), du.Rect(c.x, c.y, c.cx, c.cy).topLeft());
    auto* button = qobject_cast<QAbstractButton*>(w);
    if (button && c.kind != tk::Kind::kPushButton && c.kind != tk::Kind::kDefaultPushButton) {
      EXPECT_GE(button->width(), MarkAndTextWidth(button)) << button->text().toStdString();
      EXPECT_LE(button->x() + button->width(), dialog->width());
    }
  }
}

using ImageValues = std::array<std::uint8_t, core::kRegisterRows>;

inline ImageValues Values(const core::RegisterImage& image) {
  ImageValues v{};
  for (int row = 0; row < core::kRegisterRows; ++row) v[row] = image[row].value;
  return v;
}

inline std::uint8_t Reg(const core::RegisterImage& image, std::uint16_t address) {
  return image[core::RowOfRegister(address)].value;
}

inline void SetReg(core::RegisterImage& image, std::uint16_t address, std::uint8_t value) {
  image[core::RowOfRegister(address)].value = value;
}

// Names every row of `image` that differs, with its register.
inline ::testing::AssertionResult ImageIs(const core::RegisterImage& image, const ImageValues& expected) {
  const ImageValues actual = Values(image);
  auto failure = ::testing::AssertionFailure();
  bool same = true;
  for (int row = 0; row < core::kRegisterRows; ++row) {
    if (actual[row] == expected[row]) continue;
    same = false;
    failure << "row " << row << " (register 0x" << std::hex << core::RegisterAddressTable[row] << ") is 0x"
            << int{actual[row]} << ", expected 0x" << int{expected[row]} << std::dec << "\n";
  }
  return same ? ::testing::AssertionSuccess() : failure;
}

}  // namespace dialogs::testing
