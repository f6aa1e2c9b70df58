// The review of changes before anything is written: every setting that will
// change on the switch, in words, and a choice to save or go back.
#pragma once

#include <QDialog>
#include <QString>

#include <string>
#include <vector>

class QPushButton;

namespace app {

class CReviewDialog : public QDialog {
 public:
  // `heading` says against what the changes are counted; `changes` one line
  // each, empty when nothing changes.
  CReviewDialog(QWidget* parent, const QString& heading, const std::vector<std::string>& changes,
                const QString& confirm_text);

  // Enter confirms, Escape (and the close box) go back.
  static bool Confirm(QWidget* parent, const QString& heading, const std::vector<std::string>& changes,
                      const QString& confirm_text);

  QPushButton* confirm_button() const { return confirm_; }
  QPushButton* back_button() const { return back_; }

 private:
  QPushButton* confirm_ = nullptr;
  QPushButton* back_ = nullptr;
};

}  // namespace app
