// Modal dialogs from templates, property pages and their sheet, and the
// message box.
#include <QAbstractButton>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSignalBlocker>

#include <algorithm>

#include <mutex>

#include "toolkit/toolkit.h"

namespace tk {
namespace {

std::mutex end_request_mutex;

}  // namespace

// ----------------------------------------------------------------- dialog

Dialog::Dialog(const DialogTemplate& tpl, QWidget* parent) : QDialog(parent), tpl_(tpl) {
  setWindowTitle(QString::fromUtf8(tpl.caption ? tpl.caption : ""));
  // A modal frame with no minimise or maximise box; the close box only with
  // the system menu.
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
  if (tpl.frame & kCaption) flags |= Qt::WindowTitleHint;
  if (tpl.frame & kSystemMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  setWindowFlags(flags);
  const DialogUnits du(font());
  setFixedSize(du.X(tpl.cx), du.Y(tpl.cy));
}

Dialog::~Dialog() = default;

void Dialog::SetTopLevelWindow() {
  if (parentWidget() != nullptr) return;
  // Fixed in size, so no maximise box.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
}

bool Dialog::IsTopLevelWindow() const { return windowType() == Qt::Window; }

void Dialog::EnsureBuilt() {
  if (built_) return;
  built_ = true;
  BuildControls(this, tpl_);
  if (auto* ok = FindControlAs<QAbstractButton>(this, kResultOk)) {
    connect(ok, &QAbstractButton::clicked, this, [this] { OnOK(); });
  }
  if (auto* cancel = FindControlAs<QAbstractButton>(this, kResultCancel)) {
    connect(cancel, &QAbstractButton::clicked, this, [this] { OnCancel(); });
  }
}

int Dialog::RunModal() {
  if (running_) return kResultCancel;
  EnsureBuilt();
  running_ = true;
  ended_ = false;
  end_result_ = kResultCancel;
  // The dialog is still hidden here, so OnInitDialog may show message boxes
  // or end the dialog before it ever appears.
  OnInitDialog();
  if (!ended_) {
    const QPointer<Dialog> alive(this);
    in_loop_ = true;
    exec();
    // A handler may have destroyed the dialog inside its own loop.
    if (!alive) return kResultCancel;
    in_loop_ = false;
  }
  // Whatever ended the loop, requests made for this showing are void now.
  ++session_;
  running_ = false;
  return end_result_;
}

void Dialog::EndDialog(int result) {
  if (!running_) {
    done(result);
    return;
  }
  if (ended_) return;
  ended_ = true;
  end_result_ = result;
  if (in_loop_) done(result);
}

std::function<void()> Dialog::MakeEndRequest(int result) {
  QPointer<Dialog> dialog(this);
  const unsigned session = session_;
  // Called on any thread: it only posts. The posted functor runs on the
  // user-interface thread, where the dialog's state may be read.
  return [dialog, session, result] {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // The posted functor is built on this thread and run on the UI thread.
    // Qt's event queue orders the two, but its lock is out of sight of
    // ThreadSanitizer (Qt is not instrumented), so the handover also goes
    // through a lock of ours: held while posting, taken before the functor
    // reads what it carries.
    const std::lock_guard<std::mutex> posting(end_request_mutex);
    QMetaObject::invokeMethod(
        app,
        [dialog, session, result] {
          { const std::lock_guard<std::mutex> handed_over(end_request_mutex); }
          if (!dialog || dialog->session_ != session || !dialog->running_ || dialog->ended_) return;
          dialog->EndDialog(result);
        },
        Qt::QueuedConnection);
  };
}

void Dialog::OnInitDialog() {
  DataExchange dx(this, DataExchange::Direction::Load);
  DoDataExchange(dx);
}

void Dialog::DoDataExchange(DataExchange&) {}

void Dialog::OnOK() {
  DataExchange dx(this, DataExchange::Direction::Save);
  DoDataExchange(dx);
  EndDialog(kResultOk);
}

void Dialog::OnCancel() { EndDialog(kResultCancel); }

void Dialog::reject() { OnCancel(); }

void Dialog::accept() { OnOK(); }

// ------------------------------------------------------------------- page

Page::Page(const DialogTemplate& tpl) : tpl_(tpl) {
  const DialogUnits du(font());
  size_ = QSize(du.X(tpl.cx), du.Y(tpl.cy));
  setFixedSize(size_);
}

QString Page::Caption() const { return QString::fromUtf8(tpl_.caption ? tpl_.caption : ""); }

void Page::Create() {
  if (created_) return;
  created_ = true;
  size_ = BuildControls(this, tpl_);
  setFixedSize(size_);
  OnCreate();
}

// --------------------------------------------------------- property sheet

PropertySheet::PropertySheet(QWidget* parent) : QTabWidget(parent) {
  connect(this, &QTabWidget::currentChanged, this, [this](int index) {
    if (Page* page = PageAt(index)) page->Create();
  });
}

PropertySheet::~PropertySheet() {
  const QSignalBlocker quiet(this);
  while (count() > 0) {
    QWidget* page = widget(0);
    removeTab(0);
    page->setParent(nullptr);
  }
}

void PropertySheet::AddPage(Page* page) {
  const int index = addTab(page, page->Caption());
  if (index == currentIndex()) page->Create();
  setFixedSize(sizeHint());
}

void PropertySheet::SetActivePage(int index) {
  setCurrentIndex(index);
  if (Page* page = PageAt(index)) page->Create();
}

Page* PropertySheet::PageAt(int index) const { return dynamic_cast<Page*>(widget(index)); }

// ------------------------------------------------------------ message box

QRect CentredPlace(QSize size, const QWidget* owner) {
  const QWidget* window = owner ? owner->window() : nullptr;
  QScreen* screen = window ? window->screen() : QGuiApplication::primaryScreen();
  if (!screen) return QRect(QPoint(), size);
  const QRect desk = screen->availableGeometry();
  const QRect over = window && window->isVisible() ? window->frameGeometry() : desk;
  QRect place(QPoint(), size);
  place.moveCenter(over.center());
  // A large box over an owner near the screen's edge stays on the screen.
  place.moveLeft(std::max(desk.left(), std::min(place.left(), desk.right() + 1 - place.width())));
  place.moveTop(std::max(desk.top(), std::min(place.top(), desk.bottom() + 1 - place.height())));
  return place;
}

namespace {

// Qt places a box over its owner's window, and a hidden owner's window
// stands at the screen's corner: so a box shown before the main window (the
// start-up note) would open there. This one goes over the middle of its
// owner's window when that is on the screen, else over the screen's.
class CentredMessageBox : public QMessageBox {
 public:
  explicit CentredMessageBox(QWidget* owner) : QMessageBox(owner), owner_(owner) {}

 protected:
  void showEvent(QShowEvent* event) override {
    // QMessageBox sizes itself here, and QDialog places itself after that.
    QMessageBox::showEvent(event);
    if (event->spontaneous()) return;
    move(CentredPlace(frameGeometry().size(), owner_).topLeft());
  }

 private:
  QPointer<QWidget> owner_;
};

void ShowMessage(QWidget* owner, const QString& text, const QString& caption, QMessageBox::Icon icon) {
  CentredMessageBox box(owner);
  box.setWindowTitle(caption);
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  box.setIcon(icon);
  box.setStandardButtons(QMessageBox::Ok);
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Ok);
  // A plain OK: some styles put an icon on the button.
  box.button(QMessageBox::Ok)->setIcon(QIcon());
  box.exec();
}

}  // namespace

void MessageBox(QWidget* owner, const QString& text, const QString& caption) {
  ShowMessage(owner, text, caption, QMessageBox::NoIcon);
}

void WarningBox(QWidget* owner, const QString& text, const QString& caption) {
  ShowMessage(owner, text, caption, QMessageBox::Warning);
}

bool AskQuestion(QWidget* owner, const QString& text, const QString& caption, const QString& yes_text,
                 const QString& no_text) {
  CentredMessageBox box(owner);
  box.setWindowTitle(caption);
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  box.setIcon(QMessageBox::Warning);
  QPushButton* yes = box.addButton(yes_text, QMessageBox::AcceptRole);
  QPushButton* no = box.addButton(no_text, QMessageBox::RejectRole);
  box.setDefaultButton(no);
  box.setEscapeButton(no);
  box.exec();
  return box.clickedButton() == yes;
}

}  // namespace tk
