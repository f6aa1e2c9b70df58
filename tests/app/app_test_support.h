// What the window's tests share: clicks by control number or button text,
// a message box matched by what it says, and options with a short commit.
#pragma once

#include <QAbstractButton>
#include <QMessageBox>
#include <QString>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "app/main_dialog.h"
#include "tests/support/user_script.h"
#include "toolkit/toolkit.h"

namespace app_test {

// A mouse click on the control `id` of `root`.
inline void Click(QWidget* root, int id) {
  QWidget* control = tk::FindControl(root, id);
  ASSERT_NE(control, nullptr) << id;
  QTest::mouseClick(control, Qt::LeftButton);
}

// A mouse click on the button of `w` whose text is `text`.
inline void ClickButtonNamed(QWidget* w, const QString& text) {
  for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
    if (b->text() == text) {
      QTest::mouseClick(b, Qt::LeftButton);
      return;
    }
  }
  auto* box = qobject_cast<QMessageBox*>(w);
  FAIL() << "no button " << text.toStdString() << (box ? " in: " + box->text().toStdString() : std::string());
}

inline testing_support::UserScript::Match MessageSaying(const QString& part) {
  return [part](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    return box != nullptr && box->text().contains(part);
  };
}

// The start-up note dismissed, then `act` on the shown main window.
inline void StartThen(app::CMainDialog& dialog, testing_support::UserScript& user,
                      testing_support::UserScript::Act act) {
  user.When(testing_support::MessageBoxCaptioned("Note"), testing_support::ClickOk)
      .When(testing_support::IsWidget(&dialog), std::move(act));
}

// The commit wait cut to 50 ms, where a test does not time it.
inline app::MainDialogOptions FastOptions() {
  app::MainDialogOptions options;
  options.commit_wait = std::chrono::milliseconds(50);
  return options;
}

}  // namespace app_test
