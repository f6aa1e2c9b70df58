// Templates to widgets: dialog units, control creation, lookup by number,
// the combo box and button roles, notifications and data exchange.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStringList>
#include <QStyle>
#include <QWheelEvent>
#include <QtGlobal>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "toolkit/toolkit.h"

namespace tk {
namespace {

// The text a static control or button was last given, in the template's own
// form ("&&" for one ampersand), so ControlText reads back what was set, also
// where the control shows it wrapped or cut short.
constexpr const char* kMarkedTextProperty = "tk_text";

// units * base / divisor, rounded half away from zero.
int ScaleRounded(int units, int base, int divisor) {
  const long long product = static_cast<long long>(units) * base;
  const long long magnitude = (std::llabs(product) + divisor / 2) / divisor;
  return static_cast<int>(product < 0 ? -magnitude : magnitude);
}

// True when `text` holds a single "&" that marks a mnemonic letter.
bool HasMnemonic(const QString& text) {
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != u'&') continue;
    if (text[i + 1] != u'&') return true;
    ++i;
  }
  return false;
}

// A static text as shown without mnemonic handling: "&&" becomes "&", a
// lone "&" before a letter disappears.
QString WithoutMnemonics(const QString& text) {
  QString shown;
  shown.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'&' && i + 1 < text.size()) ++i;
    shown.append(text[i]);
  }
  return shown;
}

// A label with a buddy underlines the letter after "&" and moves the focus
// to the buddy on Alt and that letter; one without shows the text literally,
// so strip the marks.
void SetLabelText(QLabel* label, const QString& text) {
  label->setProperty(kMarkedTextProperty, text);
  label->setText(label->buddy() ? text : WithoutMnemonics(text));
}

// A check box or radio button takes a click anywhere in its rectangle, which
// the template sizes wider than the text; Qt's own take it only on the mark
// and the text.
class WholeRectCheckBox : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

class WholeRectRadioButton : public QRadioButton {
 public:
  using QRadioButton::QRadioButton;

 protected:
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// Enter in a combo box's field presses the dialog's default button; Qt's
// editable combo would keep the key once an entry is selected.
// The mouse wheel chooses an entry only in the combo box that has the focus:
// a wheel turned to move down a page must not change a port's setting it
// happens to pass over. The wheel never gives the focus either (the focus
// policy leaves out Qt::WheelFocus), and an unfocused combo box passes the
// event on to its parents.
class DialogComboBox : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    QComboBox::keyPressEvent(event);
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) event->ignore();
  }
  void wheelEvent(QWheelEvent* event) override {
    if (!hasFocus()) {
      event->ignore();
      return;
    }
    QComboBox::wheelEvent(event);
  }
};

// Sets a mark without the click notification. An exclusive group refuses to
// untick its ticked button, so exclusivity is lifted around that.
void SetCheckedQuietly(QAbstractButton* button, bool on) {
  if (button->isChecked() == on) return;
  const QSignalBlocker quiet(button);
  QButtonGroup* group = button->group();
  if (!on && group && group->exclusive()) {
    group->setExclusive(false);
    button->setChecked(false);
    group->setExclusive(true);
    return;
  }
  button->setChecked(on);
}

Qt::FocusPolicy FocusFor(Kind kind, unsigned style) {
  switch (kind) {
    case Kind::kStatic:
    case Kind::kGroupBox:
    case Kind::kProgressBar:
    case Kind::kFrame:
      return Qt::NoFocus;
    default:
      return (style & kTabStop) ? Qt::StrongFocus : Qt::ClickFocus;
  }
}

QComboBox* MakeComboBox(QWidget* parent, const ControlTemplate& c, const DialogUnits& du) {
  auto* combo = new DialogComboBox(parent);
  combo->setEditable(true);
  combo->setInsertPolicy(QComboBox::NoInsert);
  // Only the list chooses an entry. Qt's editable combo would complete typed
  // text to an entry and select it when editing ends, and Enter in the field
  // would choose the matching entry again; so the field refuses typing and
  // its Enter goes to the dialog's default button alone.
  combo->lineEdit()->setReadOnly(true);
  combo->setCompleter(nullptr);
  QObject::disconnect(combo->lineEdit(), &QLineEdit::returnPressed, nullptr, nullptr);
  // Nor may a text the program puts into the field choose the entry it
  // names once the focus leaves: that would notify as if the user had.
  QObject::disconnect(combo->lineEdit(), &QLineEdit::editingFinished, nullptr, nullptr);
  QStringList entries;
  for (const char* item : c.items) entries.append(QString::fromUtf8(item));
  if (c.style & kSorted) {
    std::stable_sort(entries.begin(), entries.end(), [](const QString& a, const QString& b) {
      return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
  }
  combo->addItems(entries);
  // Adding entries selects the first one; a template combo starts empty.
  combo->setCurrentIndex(-1);

  // The template's height includes the dropped list: the field keeps its
  // natural height and the list shows about the rest in rows.
  const QRect place = du.Rect(c.x, c.y, c.cx, c.cy);
  const int field_height = combo->sizeHint().height();
  combo->setGeometry(place.x(), place.y(), place.width(), field_height);
  const int row_height = std::max(1, combo->count() > 0 ? combo->view()->sizeHintForRow(0)
                                                        : QFontMetrics(combo->font()).height());
  combo->setMaxVisibleItems(std::max(1, (place.height() - field_height) / row_height));
  return combo;
}

QWidget* MakeControl(QWidget* parent, const ControlTemplate& c, const DialogUnits& du) {
  const QString text = QString::fromUtf8(c.text ? c.text : "");
  const QRect place = du.Rect(c.x, c.y, c.cx, c.cy);
  QWidget* w = nullptr;
  switch (c.kind) {
    case Kind::kPushButton:
    case Kind::kDefaultPushButton: {
      auto* button = new QPushButton(text, parent);
      // Enter on a focused push button presses it, not the default one.
      button->setAutoDefault(true);
      button->setDefault(c.kind == Kind::kDefaultPushButton);
      w = button;
      break;
    }
    case Kind::kCheckBox:
      w = new WholeRectCheckBox(text, parent);
      break;
    case Kind::kRadioButton:
      // Auto-exclusive, as radio buttons are: a screen reader announces a
      // radio button only then (a non-exclusive one is a check box to it).
      // Each radio also joins the button group of its template group (see
      // BuildControls), and a radio in a group takes its exclusivity, its
      // arrow keys and its tab stop from that group alone, so two groups
      // under one parent stay apart.
      w = new WholeRectRadioButton(text, parent);
      break;
    case Kind::kComboBox:
      w = MakeComboBox(parent, c, du);
      break;
    case Kind::kEdit: {
      auto* edit = new QLineEdit(parent);
      edit->setFrame((c.style & kBorder) != 0);
      edit->setReadOnly((c.style & kReadOnly) != 0);
      {
        const QSignalBlocker quiet(edit);
        edit->setText(text);
      }
      w = edit;
      break;
    }
    case Kind::kStatic: {
      auto* label = new QLabel(parent);
      label->setTextFormat(Qt::PlainText);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      label->setWordWrap((c.style & kWrap) != 0);
      SetLabelText(label, text);
      w = label;
      break;
    }
    case Kind::kGroupBox: {
      auto* group = new QGroupBox(text, parent);
      // Listed after the controls it frames, yet it must never take their
      // clicks: it stays beneath them and lets the mouse through.
      group->setAttribute(Qt::WA_TransparentForMouseEvents);
      w = group;
      break;
    }
    case Kind::kProgressBar: {
      auto* bar = new QProgressBar(parent);
      bar->setRange(0, 100);
      bar->setValue(0);
      bar->setTextVisible(false);
      w = bar;
      break;
    }
    case Kind::kFrame: {
      auto* frame = new QFrame(parent);
      frame->setFrameStyle(QFrame::Box | QFrame::Plain);
      w = frame;
      break;
    }
  }
  if (qobject_cast<QAbstractButton*>(w)) w->setProperty(kMarkedTextProperty, text);
  if (c.kind != Kind::kComboBox) w->setGeometry(place);
  if (c.id != kNoId) w->setObjectName(QString::number(c.id));
  w->setFocusPolicy(FocusFor(c.kind, c.style));
  if (c.style & kDisabled) w->setEnabled(false);
  w->setVisible((c.style & kHidden) == 0);
  return w;
}

}  // namespace

// ------------------------------------------------------------ dialog units

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  static const QString kLetters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  base_x_ = static_cast<int>(std::lround(metrics.horizontalAdvance(kLetters) / 52.0));
  base_y_ = metrics.height();
}

int DialogUnits::X(int units) const { return ScaleRounded(units, base_x_, 4); }

int DialogUnits::Y(int units) const { return ScaleRounded(units, base_y_, 8); }

// Each of the four numbers converts on its own, so a right edge may differ
// by one from X(x + cx).
QRect DialogUnits::Rect(int x, int y, int cx, int cy) const { return QRect(X(x), Y(y), X(cx), Y(cy)); }

// --------------------------------------------------------------- building

namespace {

// The inside of a group box's frame, in its parent's coordinates.
QRect InnerRect(const QGroupBox* group) { return group->contentsRect().translated(group->pos()); }

// The innermost group box whose frame holds `place`; nullptr for none.
const QGroupBox* GroupHolding(const std::vector<QWidget*>& made, const DialogTemplate& tpl, const QRect& place) {
  const QGroupBox* holder = nullptr;
  for (std::size_t j = 0; j < made.size(); ++j) {
    if (tpl.controls[j].kind != Kind::kGroupBox || !made[j]->geometry().contains(place)) continue;
    if (!holder || holder->geometry().contains(made[j]->geometry())) holder = static_cast<const QGroupBox*>(made[j]);
  }
  return holder;
}

// How far down control `i` may grow within `bottom`: to the top of the first
// shown control below it that shares its columns x..right.
int RoomBelow(const std::vector<QWidget*>& made, const DialogTemplate& tpl, std::size_t i, int right, int bottom) {
  const QRect own = made[i]->geometry();
  for (std::size_t j = 0; j < made.size(); ++j) {
    const ControlTemplate& other = tpl.controls[j];
    if (j == i || other.kind == Kind::kGroupBox || (other.style & kHidden)) continue;
    const QRect r = made[j]->geometry();
    if (r.top() > own.top() && r.left() < right && r.right() >= own.left()) bottom = std::min(bottom, r.top());
  }
  return bottom;
}

// The width of a check box's or radio button's mark and the gap after it.
int MarkWidth(const QAbstractButton* button) {
  const QStyle* style = button->style();
  if (qobject_cast<const QRadioButton*>(button)) {
    return style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, button) +
           style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, button);
  }
  return style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, button) +
         style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, button);
}

// `text` broken at its blanks into lines no wider than `width`; empty when
// one word alone is wider.
QString WrapAtBlanks(const QString& text, const QFontMetrics& metrics, int width) {
  const auto wide = [&](const QString& line) { return metrics.size(Qt::TextShowMnemonic, line).width() > width; };
  QStringList lines;
  QString line;
  for (const QString& word : text.split(u' ', Qt::SkipEmptyParts)) {
    const QString longer = line.isEmpty() ? word : line + u' ' + word;
    if (!wide(longer)) {
      line = longer;
      continue;
    }
    if (line.isEmpty() || wide(word)) return QString();
    lines.append(line);
    line = word;
  }
  lines.append(line);
  return lines.join(u'\n');
}

// WrapAtBlanks with lines as even as the same number of lines allows, so a
// last word does not stand alone on its line ("Port 1, 2," over "13, and
// 14" rather than "Port 1, 2, 13, and" over "14").
QString WrapEvenly(const QString& text, const QFontMetrics& metrics, int width) {
  QString best = WrapAtBlanks(text, metrics, width);
  if (best.isEmpty()) return best;
  const qsizetype lines = best.count(u'\n');
  // The narrowest width that still needs no more lines.
  int low = 1;
  int high = width;
  while (low < high) {
    const int middle = low + (high - low) / 2;
    const QString tried = WrapAtBlanks(text, metrics, middle);
    if (!tried.isEmpty() && tried.count(u'\n') == lines) {
      high = middle;
      best = tried;
    } else {
      low = middle + 1;
    }
  }
  return best;
}

// The templates size each control close around its text; in the font in
// use a few texts come out a character or two longer than their control. Such a check box, radio button or one-line
// static text grows to the right, up to the inner edge of the group box
// that frames it, else up to the template's edge; its place and height stay
// as the template gives them. A text that still does not fit wraps onto
// more lines where the room below allows (the control grows downwards, never
// past its frame or onto the control below), else it is cut short with "..."
// and shows whole in its tool tip: the words of a choice ("Port 1, 2, 13,
// and 14") must not vanish under a frame.
void FitTextsToFont(const std::vector<QWidget*>& made, const DialogTemplate& tpl, QSize size) {
  for (std::size_t i = 0; i < made.size(); ++i) {
    const ControlTemplate& c = tpl.controls[i];
    const bool is_button = c.kind == Kind::kCheckBox || c.kind == Kind::kRadioButton;
    const bool fits_kind = is_button || (c.kind == Kind::kStatic && !(c.style & kWrap));
    if (!fits_kind || !c.text || !*c.text) continue;
    QWidget* w = made[i];
    const int wanted = w->sizeHint().width();
    if (wanted <= w->width()) continue;
    const QFontMetrics metrics(w->font());
    auto* label = qobject_cast<QLabel*>(w);
    auto* button = qobject_cast<QAbstractButton*>(w);
    const QString text = label ? label->text() : button->text();
    // The mark and its gap beside a button's text. The style's size hint
    // adds a margin for the focus frame past the text: a text that fits
    // without it still shows whole, and does not wrap for want of it.
    const int beside = button ? MarkWidth(button) : 0;
    const int needed = std::min(wanted, beside + metrics.size(Qt::TextShowMnemonic, text).width());
    const QGroupBox* holder = GroupHolding(made, tpl, w->geometry());
    const QRect room = holder ? InnerRect(holder) : QRect(QPoint(0, 0), size);
    const int right = std::max(w->x() + w->width(), room.right() + 1);
    if (w->x() + needed <= right) {
      w->resize(std::max(w->width(), std::min(wanted, right - w->x())), w->height());
      continue;
    }
    const int width = right - w->x();
    const int bottom = RoomBelow(made, tpl, i, right, room.bottom() + 1);
    const QString wrapped = WrapEvenly(text, metrics, width - beside);
    if (!wrapped.isEmpty()) {
      if (label) {
        label->setWordWrap(true);
      } else {
        button->setText(wrapped);
      }
      // The lines themselves, not the style's margins around them, must fit.
      const int lines = label ? label->heightForWidth(width) : metrics.size(Qt::TextShowMnemonic, wrapped).height();
      const int height = std::max(w->height(), lines);
      if (w->y() + height <= bottom) {
        w->resize(width, height);
        continue;
      }
      if (label) {
        label->setWordWrap(false);
      } else {
        button->setText(text);
      }
    }
    const QString cut = metrics.elidedText(text, Qt::ElideRight, width - beside, Qt::TextShowMnemonic);
    if (label) {
      label->setText(cut);
    } else {
      button->setText(cut);
    }
    w->setToolTip(WithoutMnemonics(QString::fromUtf8(c.text)));
    w->resize(width, w->height());
  }
}

}  // namespace

namespace {

// A control's place in dialog units; a combo box's is its field's, about
// 12 units high whatever its dropped height.
struct UnitRect {
  int x, y, cx, cy;
  int right() const { return x + cx; }
  int bottom() const { return y + cy; }
  bool Holds(int px, int py) const { return px >= x && px < right() && py >= y && py < bottom(); }
};

constexpr int kComboFieldHeight = 12;

UnitRect PlaceOf(const ControlTemplate& c) {
  return {c.x, c.y, c.cx, c.kind == Kind::kComboBox ? std::min(c.cy, kComboFieldHeight) : c.cy};
}

bool HasText(const ControlTemplate& c) { return c.text && *c.text; }

// A one-line static text with words: a row label or a column heading.
bool IsLabel(const ControlTemplate& c) { return c.kind == Kind::kStatic && !(c.style & kWrap) && HasText(c); }

// The template index of the innermost group box that frames the top-left
// corner of control `index`, or -1.
int HolderOf(const DialogTemplate& tpl, std::size_t index) {
  const ControlTemplate& c = tpl.controls[index];
  int holder = -1;
  for (std::size_t j = 0; j < tpl.controls.size(); ++j) {
    const ControlTemplate& g = tpl.controls[j];
    if (j == index || g.kind != Kind::kGroupBox || !PlaceOf(g).Holds(c.x, c.y)) continue;
    if (holder < 0 || PlaceOf(tpl.controls[holder]).Holds(g.x, g.y)) holder = static_cast<int>(j);
  }
  return holder;
}

QString Spoken(const char* text) {
  QString words = WithoutMnemonics(QString::fromUtf8(text)).simplified();
  while (words.endsWith(u':')) words = words.chopped(1).trimmed();
  return words;
}

QString Joined(const QString& a, const QString& b) {
  if (a.isEmpty()) return b;
  if (b.isEmpty()) return a;
  return a + u' ' + b;
}

// The nearest label to the left of control `index` whose middle lies in its
// row, within the same group box; -1 for none.
int RowLabelOf(const DialogTemplate& tpl, std::size_t index) {
  const UnitRect own = PlaceOf(tpl.controls[index]);
  const int holder = HolderOf(tpl, index);
  int best = -1;
  for (std::size_t j = 0; j < tpl.controls.size(); ++j) {
    const ControlTemplate& l = tpl.controls[j];
    if (!IsLabel(l) || l.x + l.cx > own.x || HolderOf(tpl, j) != holder) continue;
    const int middle = l.y + l.cy / 2;
    if (middle < own.y || middle >= own.bottom()) continue;
    if (best < 0 || l.x + l.cx > tpl.controls[best].x + tpl.controls[best].cx) best = static_cast<int>(j);
  }
  return best;
}

// The nearest label above control `index` that shares some of its columns,
// within the same group box; -1 for none.
int HeadingOf(const DialogTemplate& tpl, std::size_t index) {
  const UnitRect own = PlaceOf(tpl.controls[index]);
  const int holder = HolderOf(tpl, index);
  int best = -1;
  for (std::size_t j = 0; j < tpl.controls.size(); ++j) {
    const ControlTemplate& l = tpl.controls[j];
    if (!IsLabel(l) || l.y + l.cy > own.y || l.x >= own.right() || l.x + l.cx <= own.x) continue;
    if (HolderOf(tpl, j) != holder) continue;
    if (best < 0 || l.y + l.cy > tpl.controls[best].y + tpl.controls[best].cy) best = static_cast<int>(j);
  }
  return best;
}

// A radio group is one tab stop, the desktop's rule: Tab reaches the group
// at its ticked radio (at its first enabled one while none is ticked), and
// the arrow keys move among its radios, ticking each as they go. Its other
// radios take the focus by a click or an arrow key alone.
void KeepOneTabStop(QButtonGroup* group) {
  const QList<QAbstractButton*> radios = group->buttons();
  QAbstractButton* stop = group->checkedButton();
  for (qsizetype i = 0; stop == nullptr && i < radios.size(); ++i) {
    if (radios[i]->isEnabled()) stop = radios[i];
  }
  if (stop == nullptr && !radios.isEmpty()) stop = radios.first();
  for (QAbstractButton* radio : radios) radio->setFocusPolicy(radio == stop ? Qt::StrongFocus : Qt::ClickFocus);
}

bool IsNamedKind(Kind kind) {
  switch (kind) {
    case Kind::kPushButton:
    case Kind::kDefaultPushButton:
    case Kind::kCheckBox:
    case Kind::kRadioButton:
    case Kind::kComboBox:
    case Kind::kEdit:
    case Kind::kProgressBar:  // takes no focus, yet a screen reader reads it out, by the template's name
      return true;
    default:
      return false;
  }
}

}  // namespace

QString ControlName(const DialogTemplate& tpl, std::size_t index) {
  if (index >= tpl.controls.size()) return QString();
  const ControlTemplate& c = tpl.controls[index];
  if (!IsNamedKind(c.kind)) return QString();
  if (c.name) return QString::fromUtf8(c.name);
  // The texts around a bar do not say what it measures.
  if (c.kind == Kind::kProgressBar) return QString();
  const int holder = HolderOf(tpl, index);
  const QString group = holder >= 0 ? Spoken(tpl.controls[holder].text) : QString();
  const int row = RowLabelOf(tpl, index);
  const QString row_words = row >= 0 ? Spoken(tpl.controls[row].text) : QString();
  const bool own_text = c.kind != Kind::kComboBox && c.kind != Kind::kEdit && HasText(c);
  if (own_text) {
    const QString words = Spoken(c.text);
    if (c.kind == Kind::kPushButton || c.kind == Kind::kDefaultPushButton) return words;
    return Joined(row >= 0 ? row_words : group, words);
  }
  const int heading = HeadingOf(tpl, index);
  const QString heading_words = heading >= 0 ? Spoken(tpl.controls[heading].text) : QString();
  return Joined(row >= 0 ? row_words : group, heading_words);
}

QSize BuildControls(QWidget* parent, const DialogTemplate& tpl) {
  const DialogUnits du(parent->font());
  std::vector<QWidget*> made;
  made.reserve(tpl.controls.size());
  std::vector<QGroupBox*> group_boxes;

  // A radio starts a new group when it carries kGroup, when it is the first
  // radio, or when it is the first radio after any control with kGroup.
  QButtonGroup* radio_group = nullptr;
  bool group_pending = true;
  // The groups that are a tab stop: a radio of theirs carries kTabStop.
  std::vector<QButtonGroup*> tab_stop_groups;

  for (const ControlTemplate& c : tpl.controls) {
    QWidget* w = MakeControl(parent, c, du);
    made.push_back(w);
    if (c.kind == Kind::kRadioButton) {
      if (radio_group == nullptr || group_pending || (c.style & kGroup)) {
        radio_group = new QButtonGroup(parent);
        radio_group->setExclusive(true);
      }
      radio_group->addButton(static_cast<QRadioButton*>(w));
      group_pending = false;
      if ((c.style & kTabStop) &&
          std::find(tab_stop_groups.begin(), tab_stop_groups.end(), radio_group) == tab_stop_groups.end()) {
        tab_stop_groups.push_back(radio_group);
      }
    } else if (c.style & kGroup) {
      group_pending = true;
    }
    if (c.kind == Kind::kGroupBox) group_boxes.push_back(static_cast<QGroupBox*>(w));
  }
  for (QButtonGroup* group : tab_stop_groups) {
    KeepOneTabStop(group);
    QObject::connect(group, &QButtonGroup::buttonToggled, group,
                     [group](QAbstractButton*, bool) { KeepOneTabStop(group); });
  }

  for (QGroupBox* group : group_boxes) group->lower();

  // Tab order is template order; a static text's mnemonic moves the focus to
  // the next control that can take it.
  QWidget* previous = nullptr;
  for (std::size_t i = 0; i < made.size(); ++i) {
    QWidget* w = made[i];
    if (w->focusPolicy() != Qt::NoFocus) {
      if (previous) QWidget::setTabOrder(previous, w);
      previous = w;
    }
    auto* label = qobject_cast<QLabel*>(w);
    if (!label) continue;
    const QString text = label->property(kMarkedTextProperty).toString();
    if (!HasMnemonic(text)) continue;
    for (std::size_t j = i + 1; j < made.size(); ++j) {
      if (made[j]->focusPolicy() & Qt::TabFocus) {
        label->setBuddy(made[j]);
        SetLabelText(label, text);
        break;
      }
    }
  }
  for (std::size_t i = 0; i < made.size(); ++i) {
    const QString name = ControlName(tpl, i);
    if (name.isEmpty()) continue;
    made[i]->setAccessibleName(name);
    // The focus of an editable combo box is in its field, and a screen
    // reader names what has the focus.
    if (auto* combo = qobject_cast<QComboBox*>(made[i]); combo && combo->lineEdit()) {
      combo->lineEdit()->setAccessibleName(name);
    }
  }
  const QSize size(du.X(tpl.cx), du.Y(tpl.cy));
  FitTextsToFont(made, tpl, size);
  return size;
}

// ----------------------------------------------------------------- lookup

// Only the root's own children: a dialog that hosts pages must not find a
// page's control of the same number. Handlers look controls up on every
// edit, so the lookup allocates nothing.
QWidget* FindControl(const QWidget* root, int id) {
  if (!root || id == kNoId) return nullptr;
  char digits[16];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, id);
  if (error != std::errc()) return nullptr;
  const QLatin1String name(digits, static_cast<qsizetype>(end - digits));
  for (QObject* child : root->children()) {
    if (child->isWidgetType() && child->objectName() == name) return static_cast<QWidget*>(child);
  }
  return nullptr;
}

namespace {
// A control's enabled state is its own, whatever its parents say: a page
// hidden or disabled as a whole keeps what its controls were set to.
bool OwnEnabled(const QWidget* w) { return w && !w->testAttribute(Qt::WA_ForceDisabled); }
}  // namespace

// -------------------------------------------------------------- combo box

ComboBox::ComboBox(const QWidget* root, int id) : w_(FindControlAs<QComboBox>(root, id)) {}

int ComboBox::Selection() const { return w_ ? w_->currentIndex() : -1; }

void ComboBox::Select(int index) {
  if (!w_) return;
  // Quiet by itself: handlers are bound to activated, which only a user's
  // choice raises, never setCurrentIndex.
  w_->setCurrentIndex(index >= 0 && index < w_->count() ? index : -1);
}

QString ComboBox::Text() const { return w_ ? w_->currentText() : QString(); }

int ComboBox::Count() const { return w_ ? w_->count() : 0; }

QString ComboBox::ItemText(int index) const { return w_ ? w_->itemText(index) : QString(); }

void ComboBox::Enable(bool on) {
  if (w_) w_->setEnabled(on);
}

bool ComboBox::IsEnabled() const { return OwnEnabled(w_); }

// ----------------------------------------------------------------- button

Button::Button(const QWidget* root, int id) : w_(FindControlAs<QAbstractButton>(root, id)) {}

bool Button::Checked() const { return w_ && w_->isChecked(); }

void Button::SetChecked(bool on) {
  if (w_) SetCheckedQuietly(w_, on);
}

void Button::Enable(bool on) {
  if (w_) w_->setEnabled(on);
}

bool Button::IsEnabled() const { return OwnEnabled(w_); }

// ------------------------------------------------------- texts, progress

void SetControlText(const QWidget* root, int id, const QString& text) {
  QWidget* w = FindControl(root, id);
  if (auto* label = qobject_cast<QLabel*>(w)) {
    SetLabelText(label, text);
  } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    const QSignalBlocker quiet(edit);
    edit->setText(text);
  } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
    const QSignalBlocker quiet(combo);
    combo->setEditText(text);
  } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    button->setProperty(kMarkedTextProperty, text);
    button->setText(text);
  } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
    group->setTitle(text);
  }
}

QString ControlText(const QWidget* root, int id) {
  QWidget* w = FindControl(root, id);
  if (auto* label = qobject_cast<QLabel*>(w)) return label->property(kMarkedTextProperty).toString();
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
  if (auto* combo = qobject_cast<QComboBox*>(w)) return combo->currentText();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->property(kMarkedTextProperty).toString();
  if (auto* group = qobject_cast<QGroupBox*>(w)) return group->title();
  return QString();
}

void EnableControl(const QWidget* root, int id, bool on) {
  if (QWidget* w = FindControl(root, id)) w->setEnabled(on);
}

bool IsControlEnabled(const QWidget* root, int id) { return OwnEnabled(FindControl(root, id)); }

// A position out of 0..100 shows as the nearest end; QProgressBar would
// ignore it and keep the old one.
void SetProgress(const QWidget* root, int id, int position) {
  if (auto* bar = FindControlAs<QProgressBar>(root, id)) bar->setValue(std::clamp(position, 0, 100));
}

int Progress(const QWidget* root, int id) {
  const auto* bar = FindControlAs<QProgressBar>(root, id);
  return bar ? bar->value() : 0;
}

// ---------------------------------------------------------- notifications

namespace detail {

bool Connect(QWidget* root, int id, Notify notify, QObject* context, std::function<void()> fn) {
  QWidget* w = FindControl(root, id);
  bool bound = false;
  switch (notify) {
    case Notify::kSelectionChanged:
      if (auto* combo = qobject_cast<QComboBox*>(w)) {
        // The user's choice of an entry, by mouse or keyboard, also of the
        // entry already shown (a row showing "10M/Half" for field value 0x04
        // is rewritten when "10M/Half" is chosen). Program changes never
        // raise it.
        QObject::connect(combo, &QComboBox::activated, context, [fn = std::move(fn)](int) { fn(); });
        bound = true;
      }
      break;
    case Notify::kClicked:
      if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        QObject::connect(button, &QAbstractButton::clicked, context, [fn = std::move(fn)](bool) { fn(); });
        bound = true;
      }
      break;
    case Notify::kTextEdited:
      if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        QObject::connect(edit, &QLineEdit::textEdited, context, [fn = std::move(fn)](const QString&) { fn(); });
        bound = true;
      }
      break;
  }
  if (!bound) qWarning("tk: control %d is missing or cannot give this notification", id);
  return bound;
}

}  // namespace detail

// ---------------------------------------------------------- data exchange

void DataExchange::Check(int id, int& value) {
  Button box(root_, id);
  if (!box.widget()) return;
  if (saving()) {
    value = box.Checked() ? 1 : 0;
  } else {
    box.SetChecked(value != 0);
  }
}

void DataExchange::Radio(int first_id, int& position) {
  auto* first = FindControlAs<QAbstractButton>(root_, first_id);
  if (!first) return;
  QList<QAbstractButton*> members;
  if (QButtonGroup* group = first->group()) {
    members = group->buttons();
  } else {
    members.append(first);
  }
  if (saving()) {
    position = -1;
    for (qsizetype i = 0; i < members.size(); ++i) {
      if (members[i]->isChecked()) {
        position = static_cast<int>(i);
        break;
      }
    }
    return;
  }
  for (qsizetype i = 0; i < members.size(); ++i) SetCheckedQuietly(members[i], i == position);
}

// Load selects the first entry that begins with the text, ignoring case;
// with none, the text goes into the edit field and the selection stays.
void DataExchange::ComboText(int id, QString& text) {
  auto* combo = FindControlAs<QComboBox>(root_, id);
  if (!combo) return;
  if (saving()) {
    text = combo->currentText();
    return;
  }
  const QSignalBlocker quiet(combo);
  for (int i = 0; i < combo->count(); ++i) {
    if (combo->itemText(i).startsWith(text, Qt::CaseInsensitive)) {
      combo->setCurrentIndex(i);
      return;
    }
  }
  combo->setEditText(text);
}

}  // namespace tk
