// Modal dialogs from templates, property pages and their sheet, and the
// message box.
#include <QAbstractButton>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QSignalBlocker>
#include <QSpacerItem>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "toolkit/toolkit.h"

namespace tk {
namespace {

std::mutex end_request_mutex;

}  // namespace

// ------------------------------------------------------- fit to a screen

QSize WindowRoom(const QScreen* screen, const QStyle* style) {
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  const QSize available = screen->availableGeometry().size();
  const int title = style ? style->pixelMetric(QStyle::PM_TitleBarHeight) : 0;
  const int border = style ? style->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth) : 0;
  return QSize(std::max(1, available.width() - 2 * border), std::max(1, available.height() - title - 2 * border));
}

QFont FontFitting(const QFont& font, int cx, int cy, QSize room) {
  const auto fits = [&](const QFont& f) {
    const DialogUnits du(f);
    return du.X(cx) <= room.width() && du.Y(cy) <= room.height();
  };
  if (fits(font)) return font;
  // Sizes in twentieths of a point, or in pixels for a font sized in pixels.
  const bool in_points = font.pointSizeF() > 0;
  const int full = in_points ? static_cast<int>(std::lround(font.pointSizeF() * 20)) : font.pixelSize();
  const auto sized = [&](int size) {
    QFont f = font;
    if (in_points) {
      f.setPointSizeF(size / 20.0);
    } else {
      f.setPixelSize(size);
    }
    return f;
  };
  // A first guess from the shortfall, then a step at a time: the units of a
  // font do not shrink in exact proportion to its size.
  const DialogUnits at_full(font);
  const double ratio = std::min(static_cast<double>(room.width()) / std::max(1, at_full.X(cx)),
                                static_cast<double>(room.height()) / std::max(1, at_full.Y(cy)));
  int size = std::clamp(static_cast<int>(full * ratio), 1, std::max(1, full - 1));
  while (size > 1 && !fits(sized(size))) --size;
  while (size + 1 < full && fits(sized(size + 1))) ++size;
  return sized(size);
}

// ----------------------------------------------------------------- dialog

Dialog::Dialog(const DialogTemplate& tpl, QWidget* parent) : QDialog(parent), tpl_(tpl) {
  setWindowTitle(QString::fromUtf8(tpl.caption ? tpl.caption : ""));
  // A modal frame with no minimise or maximise box; the close box only with
  // the system menu.
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
  if (tpl.frame & kCaption) flags |= Qt::WindowTitleHint;
  if (tpl.frame & kSystemMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  setWindowFlags(flags);
  const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
  const QFont fitting = FontFitting(font(), tpl.cx, tpl.cy, WindowRoom(screen, style()));
  if (fitting != font()) setFont(fitting);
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
  DataExchange dx(this, DataExchange::Direction::kLoad);
  DoDataExchange(dx);
}

void Dialog::DoDataExchange(DataExchange&) {}

void Dialog::OnOK() {
  DataExchange dx(this, DataExchange::Direction::kSave);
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

void Page::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange && !created_) {
    const DialogUnits du(font());
    size_ = QSize(du.X(tpl_.cx), du.Y(tpl_.cy));
    setFixedSize(size_);
  }
  QWidget::changeEvent(event);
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

int CaptionWidth(const QWidget* window, const QString& caption) {
  // Title bars set their caption in bold, as a rule, and beside it the
  // window menu, minimise, maximise and close boxes, each about a title bar
  // high and wide, plus a margin of one more at either end.
  QFont title = window->font();
  title.setBold(true);
  const int bar = window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window);
  return QFontMetrics(title).horizontalAdvance(caption) + 6 * std::max(bar, QFontMetrics(title).height());
}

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

// The longest line a message box keeps whole, in average characters: a
// line of a text that breaks its own lines (the start-up note's are about
// 65) never wraps, while a paragraph wraps at a width that still reads well.
constexpr int kLongestWholeLine = 80;

// Sizes `box`, whose text, icon and buttons are set, to its texts: as wide
// as its caption needs in the title bar, and as wide as its text's longest
// line up to kLongestWholeLine characters, so such a line breaks only where
// the text breaks it (or where the screen is too narrow for it), never
// raggedly at a width of Qt's own choosing, whatever the font.
void FitBoxToTexts(QMessageBox& box, const QString& text, const QString& caption) {
  const QSize room = WindowRoom(box.screen(), box.style());
  if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
    const QFontMetrics metrics(label->font());
    const int widest = metrics.size(0, text).width();
    const int readable = kLongestWholeLine * metrics.averageCharWidth();
    label->setMinimumWidth(std::min({widest, readable, room.width() * 3 / 4}));
  }
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    const int wide = std::min(CaptionWidth(&box, caption), room.width());
    grid->addItem(new QSpacerItem(wide, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  std::max(1, grid->columnCount()));
  }
}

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
  FitBoxToTexts(box, text, caption);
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
  FitBoxToTexts(box, text, caption);
  box.exec();
  return box.clickedButton() == yes;
}

}  // namespace tk
