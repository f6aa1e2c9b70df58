// The review of changes before anything is written: every setting that will
// change on the switch, in words, and a choice to save or go back.
#pragma once

#include <QDialog>
#include <QString>

#include <string>
#include <vector>

class QCheckBox;
class QPushButton;

namespace app {

class CReviewDialog : public QDialog {
 public:
  // `heading` says against what the changes are counted; `changes` one line
  // each, empty when nothing changes.
  // `offer_revert`: with the choice to have the save undone unless it is
  // kept, unticked.
  CReviewDialog(QWidget* parent, const QString& heading, const std::vector<std::string>& changes,
                const QString& confirm_text, bool offer_revert = false);

  // Enter confirms, Escape (and the close box) go back. With `revert`, the
  // choice is offered and `*revert` tells whether it was ticked.
  static bool Confirm(QWidget* parent, const QString& heading, const std::vector<std::string>& changes,
                      const QString& confirm_text, bool* revert = nullptr);

  QPushButton* confirm_button() const { return confirm_; }
  QPushButton* back_button() const { return back_; }
  QCheckBox* revert_box() const { return revert_; }

 private:
  QPushButton* confirm_ = nullptr;
  QPushButton* back_ = nullptr;
  QCheckBox* revert_ = nullptr;
};

}  // namespace app
