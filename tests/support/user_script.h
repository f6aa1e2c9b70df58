// Acts on modal windows the way a user would, from inside their modal loops:
// each step waits until the active modal window matches, then acts on it.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <utility>

namespace testing_support {

class UserScript : public QObject {
 public:
  using Match = std::function<bool(QWidget*)>;
  using Act = std::function<void(QWidget*)>;

  UserScript() {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
    timer_.start();
  }

  // Adds a step: when the active modal window satisfies `match`, run `act`.
  UserScript& When(Match match, Act act) {
    steps_.push_back({std::move(match), std::move(act)});
    return *this;
  }

  bool Done() const { return steps_.empty(); }
  int StepsLeft() const { return static_cast<int>(steps_.size()); }

 private:
  void Poll() {
    if (gave_up_) {
      GiveUpWhenStuck(QApplication::activeModalWidget());
      return;
    }
    if (steps_.empty() || pending_) {
      last_progress_ = std::chrono::steady_clock::now();
      return;
    }
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || !steps_.front().match(modal)) {
      GiveUpWhenStuck(modal);
      return;
    }
    last_progress_ = std::chrono::steady_clock::now();
    Step step = std::move(steps_.front());
    steps_.pop_front();
    // An action may open a modal loop of its own (a click on Save does); the
    // later steps then run from inside it. Qt does not deliver a timer again
    // while its own handler runs, so the action runs from a posted call, not
    // from here. An action does its checks first and ends with the input
    // that moves the program on.
    pending_ = true;
    QTimer::singleShot(0, this, [this, act = std::move(step.act), target = QPointer<QWidget>(modal)] {
      pending_ = false;
      if (target) act(target);
    });
  }

  // A window the script does not expect would wait for input forever: after
  // a while the test fails, saying what was showing, and every modal window
  // is closed so that the test can end.
  void GiveUpWhenStuck(QWidget* modal) {
    if (!gave_up_ && std::chrono::steady_clock::now() - last_progress_ < std::chrono::seconds(30)) return;
    if (!gave_up_) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ADD_FAILURE() << "the script waited 30 s for its next window; showing: "
                    << (modal ? modal->windowTitle().toStdString() : std::string("nothing modal")) << " "
                    << (box ? box->text().toStdString() : std::string());
      gave_up_ = true;
    }
    // done() rather than reject(): a window that asks before it closes
    // would only ask again.
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->done(QDialog::Rejected);
    } else if (modal) {
      modal->close();
    }
  }

  struct Step {
    Match match;
    Act act;
  };
  std::deque<Step> steps_;
  QTimer timer_;
  bool pending_ = false;
  bool gave_up_ = false;
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
};

// Matches a message box with the given caption.
inline UserScript::Match MessageBoxCaptioned(const QString& caption) {
  return [caption](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    return box && box->windowTitle() == caption;
  };
}

inline UserScript::Match IsWidget(const QWidget* target) {
  return [target](QWidget* w) { return w == target; };
}

inline UserScript::Match TitledDialog(const QString& title) {
  return [title](QWidget* w) { return !qobject_cast<QMessageBox*>(w) && w->windowTitle() == title; };
}

// Clicks a message box's OK button with the mouse.
inline void ClickOk(QWidget* w) {
  auto* box = qobject_cast<QMessageBox*>(w);
  QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
}

// The review of changes before a save: Enter confirms it, as a user would.
inline UserScript::Match ReviewShown() {
  return [](QWidget* w) { return !qobject_cast<QMessageBox*>(w) && w->windowTitle() == "Review Changes"; };
}
inline void ConfirmReview(QWidget* w) { QTest::keyClick(w, Qt::Key_Return); }

inline QString MessageText(QWidget* w) {
  auto* box = qobject_cast<QMessageBox*>(w);
  return box ? box->text() : QString();
}

}  // namespace testing_support
