// The question after a save that reverts unless it is kept: "Keep these
// settings? They revert in 60 s", counting down, with Keep and Revert Now.
// Only a click on Keep keeps: Enter (Revert Now is the default), Escape,
// the close box and the end of the time all revert.
#pragma once

#include <QDialog>
#include <QTimer>

#include <chrono>

class QLabel;
class QPushButton;

namespace app {

class CKeepDialog : public QDialog {
 public:
  CKeepDialog(QWidget* parent, std::chrono::seconds within);

  // True only when the user kept the settings before the time ran out.
  static bool Keep(QWidget* parent, std::chrono::seconds within);

  QLabel* question() const { return question_; }
  QPushButton* keep_button() const { return keep_; }
  QPushButton* revert_button() const { return revert_; }

 private:
  // Shows the seconds left, and reverts once none are.
  void Tick();

  std::chrono::steady_clock::time_point deadline_;
  QLabel* question_ = nullptr;
  QPushButton* keep_ = nullptr;
  QPushButton* revert_ = nullptr;
  QTimer ticks_;
};

}  // namespace app
