// The question after a save that reverts unless it is kept.
#include "app/keep_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace app {

// Asks whether saved settings stay, and answers no by itself once time runs out. The constructor
// fixes the deadline on the steady clock, so changing the system time does not move it, and a 200
// ms timer calls Tick() until a button or the deadline ends exec().
CKeepDialog::CKeepDialog(QWidget* parent, std::chrono::seconds within)
    : QDialog(parent), deadline_(std::chrono::steady_clock::now() + within) {
  setWindowTitle(QStringLiteral("Keep Settings"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  question_ = new QLabel(this);
  layout->addWidget(question_);
  auto* buttons = new QDialogButtonBox(this);
  keep_ = buttons->addButton(QStringLiteral("Keep"), QDialogButtonBox::AcceptRole);
  revert_ = buttons->addButton(QStringLiteral("Revert Now"), QDialogButtonBox::RejectRole);
  // A key that lands here by habit (Enter, Space on the focused button)
  // must revert, never keep.
  keep_->setAutoDefault(false);
  keep_->setDefault(false);
  revert_->setAutoDefault(true);
  revert_->setDefault(true);
  connect(keep_, &QPushButton::clicked, this, &QDialog::accept);
  connect(revert_, &QPushButton::clicked, this, &QDialog::reject);
  layout->addWidget(buttons);
  revert_->setFocus();
  ticks_.setInterval(200);
  connect(&ticks_, &QTimer::timeout, this, [this] { Tick(); });
  ticks_.start();
  Tick();
}

// The remaining time is rounded up: 59.3 s shows as 60 and 0.3 s as 1, so the text never says 0. A
// count of 0 or less means that the deadline is reached, and reject() then gives Keep() the same
// false as Revert Now.
void CKeepDialog::Tick() {
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    ticks_.stop();
    reject();
    return;
  }
  question_->setText(QStringLiteral("Keep these settings? They revert in %1 s").arg(left.count()));
}

bool CKeepDialog::Keep(QWidget* parent, std::chrono::seconds within) {
  CKeepDialog dialog(parent, within);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace app
