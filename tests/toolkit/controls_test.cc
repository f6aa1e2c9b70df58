// Templates to widgets: dialog units, control kinds, radio groups, quiet
// setters against user notifications, and data exchange.
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/qstring_printer.h"
#include "toolkit/toolkit.h"

namespace {

using tk::Kind;

// ----------------------------------------------------------- dialog units

struct UnitCase {
  int base_x, base_y, units, x_px, y_px;
};

// Halves round away from zero, on both sides of zero.
constexpr UnitCase kUnitCases[] = {
    // bx  by  units  x px  y px
    {7, 14, 0, 0, 0},
    {7, 14, 1, 2, 2},      // 1.75, 1.75
    {7, 14, 2, 4, 4},      // 3.5 -> 4, 3.5 -> 4
    {7, 14, -2, -4, -4},   // -3.5 -> -4
    {7, 14, 14, 25, 25},   // 24.5 -> 25
    {7, 14, 50, 88, 88},   // 87.5 -> 88
    {7, 14, 392, 686, 686},
    {6, 13, 1, 2, 2},      // 1.5 -> 2, 1.625 -> 2
    {6, 13, 2, 3, 3},      // 3, 3.25
    {6, 13, 4, 6, 7},      // 6, 6.5 -> 7
    {6, 13, -4, -6, -7},
    {6, 13, 300, 450, 488},  // 487.5 -> 488
    {12, 12, 3, 9, 5},     // 9, 4.5 -> 5
};

TEST(DialogUnitsTest, ConvertsWithHalvesAwayFromZero) {
  for (const UnitCase& c : kUnitCases) {
    SCOPED_TRACE(testing::Message() << c.base_x << "x" << c.base_y << " units " << c.units);
    const tk::DialogUnits du(c.base_x, c.base_y);
    EXPECT_EQ(du.X(c.units), c.x_px);
    EXPECT_EQ(du.Y(c.units), c.y_px);
  }
}

TEST(DialogUnitsTest, RectConvertsEachNumberOnItsOwn) {
  const tk::DialogUnits du(6, 13);
  // x = 1 and cx = 1 each give 2 px; the right edge is not X(2) = 3.
  EXPECT_EQ(du.Rect(1, 4, 1, 4), QRect(2, 7, 2, 7));
}

TEST(DialogUnitsTest, FontBaseUnitsFollowTheLetterAverageAndHeight) {
  QFont small = QApplication::font();
  small.setPointSize(8);
  QFont large = small;
  large.setPointSize(24);
  const tk::DialogUnits du_small(small), du_large(large);
  const QFontMetrics metrics(large);
  EXPECT_EQ(du_large.base_y(), metrics.height());
  // The average of the 52 letters lies between the narrowest and widest.
  EXPECT_GE(du_large.base_x(), metrics.horizontalAdvance(QLatin1Char('i')));
  EXPECT_LE(du_large.base_x(), metrics.horizontalAdvance(QLatin1Char('W')));
  EXPECT_GT(du_large.base_x(), du_small.base_x());
  // Box glyphs (no font installed) would make both bases equal.
  EXPECT_LT(du_large.base_x(), du_large.base_y());
}

// ---------------------------------------------------------------- fixture

// A window holding the controls of one template, shown and exposed.
class Built {
 public:
  explicit Built(const tk::DialogTemplate& tpl) : root_(std::make_unique<QWidget>()) {
    size_ = tk::BuildControls(root_.get(), tpl);
    root_->resize(size_);
    root_->show();
    exposed_ = QTest::qWaitForWindowExposed(root_.get());
  }
  QWidget* root() const { return root_.get(); }
  QSize size() const { return size_; }
  bool exposed() const { return exposed_; }
  template <class W>
  W* Get(int id) const {
    return tk::FindControlAs<W>(root_.get(), id);
  }

 private:
  std::unique_ptr<QWidget> root_;
  QSize size_;
  bool exposed_ = false;
};

constexpr const char* kSpeeds[] = {"10M/Half", "100M/Half", "100M/Full"};
constexpr const char* kPorts[] = {"LPT3", "lpt1", "LPT4", "LPT2"};

// One of every kind, in an order where the tab order is easy to read.
constexpr tk::ControlTemplate kKindControls[] = {
    {1,         Kind::kDefaultPushButton, "&Save",                             10,  100, 50,  14, tk::kTabStop},
    {2,         Kind::kPushButton,        "Default && Save",                   70,  100, 59,  14, tk::kTabStop},
    {10,        Kind::kCheckBox,          "Flow",                              10,  10,  40,  10, tk::kTabStop},
    {11,        Kind::kRadioButton,       "One",                               10,  24,  40,  10, tk::kGroup | tk::kTabStop},
    {12,        Kind::kComboBox,          "",                                  60,  10,  50,  66, tk::kTabStop,               kSpeeds},
    {13,        Kind::kComboBox,          "",                                  60,  30,  40,  48, tk::kSorted | tk::kTabStop, kPorts},
    {20,        Kind::kStatic,            "&Address",                          120, 2,   40,  8},
    {14,        Kind::kEdit,              "0x378",                             120, 10,  40,  14, tk::kBorder | tk::kTabStop},
    {15,        Kind::kStatic,            "Default && Save <b>x</b>",          120, 30,  80,  8},
    {16,        Kind::kStatic,            "A long text that wraps over lines", 120, 40,  40,  30, tk::kWrap},
    {17,        Kind::kProgressBar,       "",                                  10,  80,  169, 14, tk::kBorder},
    {18,        Kind::kFrame,             "",                                  0,   0,   20,  20, tk::kHidden},
    {19,        Kind::kPushButton,        "Off",                               140, 100, 30,  14, tk::kDisabled},
    {tk::kNoId, Kind::kGroupBox,          "Group",                             5,   5,   110, 60},
};
constexpr tk::DialogTemplate kKinds = {"Kinds", 220, 120, 0, kKindControls};

TEST(BuildControlsTest, PlacesEachControlAtItsDialogUnitRect) {
  Built built(kKinds);
  const tk::DialogUnits du(built.root()->font());
  EXPECT_EQ(built.size(), QSize(du.X(220), du.Y(120)));
  for (const tk::ControlTemplate& c : kKindControls) {
    if (c.id == tk::kNoId || c.kind == Kind::kComboBox) continue;
    SCOPED_TRACE(c.id);
    QWidget* w = tk::FindControl(built.root(), c.id);
    ASSERT_NE(w, nullptr);
    QRect expected(du.X(c.x), du.Y(c.y), du.X(c.cx), du.Y(c.cy));
    // A one-line text that does not fit the font in use grows to the right,
    // up to the template's edge.
    const bool may_grow = c.kind == Kind::kCheckBox || c.kind == Kind::kRadioButton ||
                          (c.kind == Kind::kStatic && !(c.style & tk::kWrap));
    if (may_grow) {
      expected.setWidth(std::max(expected.width(), std::min(w->sizeHint().width(), built.size().width() - expected.x())));
    }
    EXPECT_EQ(w->geometry(), expected);
  }
  // The combo's cy is its dropped height: the field keeps its natural height.
  auto* combo = built.Get<QComboBox>(12);
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->geometry().topLeft(), QPoint(du.X(60), du.Y(10)));
  EXPECT_EQ(combo->width(), du.X(50));
  EXPECT_EQ(combo->height(), combo->sizeHint().height());
  EXPECT_LT(combo->height(), du.Y(66));
  EXPECT_GE(combo->maxVisibleItems(), 2);
}

constexpr tk::ControlTemplate kTightControls[] = {
    {1, Kind::kCheckBox,    "Port 1, 2, 13, and 14",             10, 10, 20, 10},
    {2, Kind::kRadioButton, "Port 3, 4, 15, and 16",             10, 30, 20, 10},
    {3, Kind::kStatic,      "Parallel Port Address : ",          10, 50, 20, 8},
    {4, Kind::kCheckBox,    "Enable All Flow Control",           60, 70, 30, 10},
    {5, Kind::kCheckBox,    "On",                                10, 70, 40, 10},
    {6, Kind::kStatic,      "A long text that wraps over lines", 10, 90, 20, 30, tk::kWrap},
};
constexpr tk::DialogTemplate kTight = {"Tight", 100, 130, 0, kTightControls};

TEST(BuildControlsTest, TextsTooLongForTheirControlGrowToTheRightOnly) {
  Built built(kTight);
  const tk::DialogUnits du(built.root()->font());
  for (int id : {1, 2, 3}) {
    SCOPED_TRACE(id);
    QWidget* w = tk::FindControl(built.root(), id);
    const tk::ControlTemplate& c = kTightControls[id - 1];
    EXPECT_EQ(w->pos(), QPoint(du.X(c.x), du.Y(c.y)));
    EXPECT_EQ(w->height(), du.Y(c.cy));
    EXPECT_EQ(w->width(), w->sizeHint().width()) << "the whole text shows";
    EXPECT_GT(w->width(), du.X(c.cx));
  }
  // Never past the template's right edge.
  QWidget* edge = tk::FindControl(built.root(), 4);
  EXPECT_EQ(edge->geometry().right() + 1, built.size().width());
  // A text that fits, and a wrapping one, keep the template's width.
  EXPECT_EQ(tk::FindControl(built.root(), 5)->width(), du.X(40));
  EXPECT_EQ(tk::FindControl(built.root(), 6)->width(), du.X(20));
}

// Texts inside group boxes, as in the Trunking dialog: the frames are
// narrower than the texts in the font in use.
constexpr tk::ControlTemplate kFramedTextControls[] = {
    {tk::kNoId, Kind::kGroupBox,    "Trunk Group 0",         5,   5,  89, 83},
    {1,         Kind::kRadioButton, "Port 1, 2, 13, and 14", 15,  20, 40, 10, tk::kGroup},
    {2,         Kind::kRadioButton, "Port 3, 4, 15, and 16", 15,  28, 40, 10},
    {3,         Kind::kCheckBox,    "Port 1 and 13",         15,  60, 40, 10},
    {tk::kNoId, Kind::kGroupBox,    "Read Test",             100, 5,  50, 30},
    {4,         Kind::kStatic,      "Parallel",              105, 20, 10, 8},
    {5,         Kind::kStatic,      "Parallel Port Address", 105, 60, 10, 8},
};
constexpr tk::DialogTemplate kFramedTexts = {"Framed texts", 200, 90, 0,
                                             kFramedTextControls};

TEST(BuildControlsTest, TextsInAGroupBoxStopAtItsFrameAndWrapOrAreCutShort) {
  Built built(kFramedTexts);
  ASSERT_TRUE(built.exposed());
  const tk::DialogUnits du(built.root()->font());
  const QList<QGroupBox*> groups = built.root()->findChildren<QGroupBox*>();
  ASSERT_EQ(groups.size(), 2);
  const auto inner = [&](const char* title) {
    for (const QGroupBox* g : groups) {
      if (g->title() == QLatin1String(title)) return g->contentsRect().translated(g->pos());
    }
    return QRect();
  };
  const QRect trunks = inner("Trunk Group 0");
  ASSERT_FALSE(trunks.isEmpty());
  const QRadioButton one_line(QStringLiteral("Port 1, 2, 13, and 14"));
  ASSERT_LT(trunks.right() + 1 - du.X(15), one_line.sizeHint().width()) << "the case needs a text too long for its frame";

  // Room below: the text wraps at a blank onto two lines, every word kept.
  auto* wrapped = built.Get<QRadioButton>(2);
  ASSERT_NE(wrapped, nullptr);
  EXPECT_TRUE(trunks.contains(wrapped->geometry()));
  EXPECT_EQ(wrapped->text().count(u'\n'), 1) << wrapped->text().toStdString();
  EXPECT_EQ(wrapped->text().split(u'\n').join(u' '), QStringLiteral("Port 3, 4, 15, and 16"));
  // Even lines: no last word alone on its line.
  for (const QString& line : wrapped->text().split(u'\n')) EXPECT_TRUE(line.contains(u' ')) << line.toStdString();
  EXPECT_EQ(wrapped->pos(), QPoint(du.X(15), du.Y(28)));
  EXPECT_GT(wrapped->height(), du.Y(10));
  EXPECT_GE(wrapped->width(), wrapped->sizeHint().width());
  EXPECT_LE(wrapped->geometry().bottom(), built.Get<QCheckBox>(3)->y()) << "never onto the control below";
  EXPECT_EQ(tk::ControlText(built.root(), 2), QStringLiteral("Port 3, 4, 15, and 16"));

  // No room below (the next radio), so the text is cut short and whole in
  // the tool tip; the place and height stay.
  auto* cut = built.Get<QRadioButton>(1);
  ASSERT_NE(cut, nullptr);
  EXPECT_TRUE(trunks.contains(cut->geometry()));
  EXPECT_EQ(cut->geometry(), QRect(du.X(15), du.Y(20), trunks.right() + 1 - du.X(15), du.Y(10)));
  EXPECT_TRUE(cut->text().endsWith(QChar(0x2026))) << cut->text().toStdString();
  EXPECT_FALSE(cut->text().contains(u'\n'));
  EXPECT_EQ(cut->toolTip(), QStringLiteral("Port 1, 2, 13, and 14"));
  EXPECT_EQ(tk::ControlText(built.root(), 1), QStringLiteral("Port 1, 2, 13, and 14"));

  // A text that fits once widened grows only as far as its frame allows;
  // one outside any frame as far as the template's edge.
  auto* inside = built.Get<QLabel>(4);
  ASSERT_NE(inside, nullptr);
  EXPECT_EQ(inside->width(), inside->sizeHint().width());
  EXPECT_TRUE(inner("Read Test").contains(inside->geometry()));
  auto* outside = built.Get<QLabel>(5);
  EXPECT_EQ(outside->width(), outside->sizeHint().width());
  EXPECT_GT(outside->geometry().right(), inner("Read Test").right());
  EXPECT_TRUE(outside->toolTip().isEmpty());
}

// A radio's text wraps exactly when its mark and text do not fit between
// its place and the inner edge of its frame; the style's size hint adds a
// margin for the focus frame, which is no reason to wrap. Tried over frames
// of every width from too narrow to wide enough.
TEST(BuildControlsTest, RadioTextWrapsOnlyWhereItsFrameRequiresIt) {
  int wrapped = 0;
  int whole = 0;
  for (int width = 60; width <= 110; ++width) {
    SCOPED_TRACE(width);
    const tk::ControlTemplate controls[] = {
        {tk::kNoId, Kind::kGroupBox,    "Trunk Group 0",         0,  0,  width, 40},
        {1015,      Kind::kRadioButton, "Port 1, 2, 13, and 14", 10, 12, 40,    10, tk::kGroup},
    };
    const tk::DialogTemplate tpl = {"Wrap", 120, 40, 0, controls};
    Built built(tpl);
    auto* radio = built.Get<QRadioButton>(1015);
    const auto* box = built.root()->findChild<QGroupBox*>();
    ASSERT_TRUE(radio && box);
    const QStyle* style = radio->style();
    const int mark = style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, radio) +
                     style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, radio);
    const int needed = mark + QFontMetrics(radio->font()).size(Qt::TextShowMnemonic, "Port 1, 2, 13, and 14").width();
    const int room = box->contentsRect().translated(box->pos()).right() + 1 - radio->x();
    const bool wraps = radio->text().contains(u'\n');
    EXPECT_EQ(wraps, needed > room) << "needs " << needed << " of " << room;
    if (!wraps) {
      EXPECT_GE(radio->width(), needed);
    }
    (wraps ? wrapped : whole)++;
  }
  EXPECT_GT(wrapped, 0) << "no frame narrow enough to wrap";
  EXPECT_GT(whole, 0) << "no frame wide enough";
}

TEST(BuildControlsTest, MakesTheTemplateKindsWithTheirStyles) {
  Built built(kKinds);
  auto* save = built.Get<QPushButton>(1);
  auto* both = built.Get<QPushButton>(2);
  ASSERT_TRUE(save && both);
  EXPECT_TRUE(save->isDefault());
  EXPECT_FALSE(both->isDefault());
  EXPECT_EQ(save->objectName(), QStringLiteral("1"));
  // "&&" is a literal ampersand, a single "&" a mnemonic.
  EXPECT_EQ(QKeySequence::mnemonic(save->text()), QKeySequence(Qt::ALT | Qt::Key_S));
  EXPECT_TRUE(QKeySequence::mnemonic(both->text()).isEmpty());
  auto* label = built.Get<QLabel>(15);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), QStringLiteral("Default & Save <b>x</b>"));
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(tk::ControlText(built.root(), 15), QStringLiteral("Default && Save <b>x</b>"));
  EXPECT_FALSE(label->wordWrap());
  // A static text's mnemonic moves the focus to the next control.
  auto* address = built.Get<QLabel>(20);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->buddy(), tk::FindControl(built.root(), 14));
  EXPECT_EQ(address->text(), QStringLiteral("&Address"));
  EXPECT_TRUE(built.Get<QLabel>(16)->wordWrap());

  auto* speeds = built.Get<QComboBox>(12);
  ASSERT_NE(speeds, nullptr);
  EXPECT_TRUE(speeds->isEditable());
  EXPECT_EQ(speeds->insertPolicy(), QComboBox::NoInsert);
  EXPECT_EQ(speeds->currentIndex(), -1);
  EXPECT_TRUE(speeds->currentText().isEmpty());
  const tk::ComboBox speed_role(built.root(), 12);
  ASSERT_EQ(speed_role.Count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(speed_role.ItemText(i), QString::fromUtf8(kSpeeds[i]));
  const tk::ComboBox sorted(built.root(), 13);
  ASSERT_EQ(sorted.Count(), 4);
  EXPECT_EQ(sorted.ItemText(0), QStringLiteral("lpt1"));
  EXPECT_EQ(sorted.ItemText(3), QStringLiteral("LPT4"));

  auto* bar = built.Get<QProgressBar>(17);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->minimum(), 0);
  EXPECT_EQ(bar->maximum(), 100);
  EXPECT_EQ(bar->value(), 0);
  EXPECT_EQ(built.Get<QLineEdit>(14)->text(), QStringLiteral("0x378"));
  EXPECT_FALSE(tk::FindControl(built.root(), 18)->isVisible());
  EXPECT_TRUE(tk::FindControl(built.root(), 14)->isVisible());
  EXPECT_FALSE(tk::IsControlEnabled(built.root(), 19));
  EXPECT_TRUE(tk::IsControlEnabled(built.root(), 1));
  EXPECT_EQ(tk::FindControl(built.root(), 19)->focusPolicy() & Qt::TabFocus, 0);
  EXPECT_EQ(tk::FindControl(built.root(), 15)->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(tk::FindControl(built.root(), 99), nullptr);
}

TEST(BuildControlsTest, TabOrderIsTemplateOrder) {
  Built built(kKinds);
  ASSERT_TRUE(built.exposed());
  const int expected[] = {1, 2, 10, 11, 12, 13, 14, 1};
  tk::FindControl(built.root(), 1)->setFocus(Qt::TabFocusReason);
  for (int id : expected) {
    SCOPED_TRACE(id);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    // An editable combo's field holds the focus on the combo's behalf.
    if (qobject_cast<QLineEdit*>(focus) && qobject_cast<QComboBox*>(focus->parentWidget())) {
      focus = focus->parentWidget();
    }
    EXPECT_EQ(focus, tk::FindControl(built.root(), id));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
}

// Listed after the box it frames, a group box still lies beneath it and the
// click reaches the box.
constexpr tk::ControlTemplate kFramedControls[] = {
    {30,        Kind::kCheckBox,    "",               20, 20, 9,   8,  tk::kTabStop},
    {31,        Kind::kRadioButton, "Far right text", 20, 35, 90,  10, 0},
    {tk::kNoId, Kind::kGroupBox,    "Giga Port 25",   10, 5,  108, 42},
};
constexpr tk::DialogTemplate kFramed = {"Framed", 130, 60, 0, kFramedControls};

TEST(BuildControlsTest, GroupBoxNeverTakesTheClicksOfWhatItFrames) {
  Built built(kFramed);
  ASSERT_TRUE(built.exposed());
  auto* box = built.Get<QCheckBox>(30);
  auto* radio = built.Get<QRadioButton>(31);
  ASSERT_TRUE(box && radio);
  const QPoint box_centre = box->geometry().center();
  EXPECT_EQ(built.root()->childAt(box_centre), box);
  // Through the window, so Qt itself decides which widget is hit.
  QTest::mouseClick(built.root()->windowHandle(), Qt::LeftButton, Qt::NoModifier, box_centre);
  EXPECT_TRUE(box->isChecked());
  // A click far right of the radio's text, inside its rectangle, still selects it.
  const QPoint radio_right = radio->geometry().topLeft() + QPoint(radio->width() - 3, radio->height() / 2);
  QTest::mouseClick(built.root()->windowHandle(), Qt::LeftButton, Qt::NoModifier, radio_right);
  EXPECT_TRUE(radio->isChecked());
  // The box's own free area lets clicks through to the window beneath.
  auto* group = built.root()->findChild<QGroupBox*>();
  ASSERT_NE(group, nullptr);
  EXPECT_TRUE(group->testAttribute(Qt::WA_TransparentForMouseEvents));
  // Painted first: children paint in list order, bottom first.
  const QObjectList& stack = built.root()->children();
  EXPECT_LT(stack.indexOf(group), stack.indexOf(box));
  EXPECT_LT(stack.indexOf(group), stack.indexOf(radio));
}

// ---------------------------------------------------------------- names

constexpr const char* kHalfFull[] = {"Half", "Full"};
constexpr tk::ControlTemplate kNamedControls[] = {
    // 0: headings, one of them twice
    {tk::kNoId, Kind::kStatic, "Link Speed",   60,  3, 40, 8},
    {tk::kNoId, Kind::kStatic, "Flow Control", 110, 3, 50, 8},
    // 2: a row
    {tk::kNoId, Kind::kStatic,   "Port &3", 20,  19, 28, 8},
    {1026,      Kind::kComboBox, "",        58,  17, 50, 66, tk::kTabStop, kSpeeds},
    {1150,      Kind::kCheckBox, "",        133, 19, 9,  8,  tk::kTabStop},
    // 5: a label with a closing colon, and an edit field beside it
    {tk::kNoId, Kind::kStatic, "Parallel Port  Address : ", 200, 135, 69, 8},
    {1003,      Kind::kEdit,   "",                          300, 133, 40, 14, tk::kTabStop},
    // 7: a framed group: a heading inside, twice in the template
    {tk::kNoId, Kind::kGroupBox, "Giga Port 25", 20,  60, 108, 42},
    {tk::kNoId, Kind::kStatic,   "Flow Control", 96,  70, 48,  8},
    {1174,      Kind::kCheckBox, "",             110, 86, 9,   8,  tk::kTabStop},
    {tk::kNoId, Kind::kStatic,   "Duplex Mode",  26,  70, 43,  8},
    {1175,      Kind::kComboBox, "",             30,  84, 32,  38, tk::kTabStop, kHalfFull},
    // 12: radios in a frame, a check box after a label, buttons
    {tk::kNoId, Kind::kGroupBox,          "Trunk Group 0",            150, 20,  89,  50},
    {1005,      Kind::kRadioButton,       "None",                     160, 30,  56,  10, tk::kGroup},
    {1013,      Kind::kRadioButton,       "Port 1 and 13",            160, 46,  61,  10},
    {tk::kNoId, Kind::kStatic,            "Port 25",                  250, 30,  28,  8},
    {1211,      Kind::kCheckBox,          "Enable",                   284, 30,  40,  10, tk::kTabStop},
    {1214,      Kind::kCheckBox,          "Disable All Flow Control", 250, 50,  100, 10, tk::kTabStop},
    {1,         Kind::kDefaultPushButton, "&Save",                    20,  110, 50,  14, tk::kTabStop},
    {1171,      Kind::kPushButton,        "Default && Save",          80,  110, 59,  14, tk::kTabStop},
    // 20: a heading with neither row nor frame, a name of the template's own
    {tk::kNoId, Kind::kStatic,   "Origin Port", 250, 80, 39, 8},
    {1204,      Kind::kComboBox, "",            250, 93, 30, 71, tk::kTabStop, kPorts},
    {1178,      Kind::kCheckBox, "",            300, 93, 13, 8,  tk::kTabStop, {}, "Destination Port 1"},
    // 23: nothing to name: a bar without a name of its own, whatever the
    // texts above it, and a static text
    {1002, Kind::kProgressBar, "",     20,  150, 160, 14},
    {1057, Kind::kStatic,      "Pass", 200, 155, 40,  8},
    // 25: a bar with the template's name
    {1009, Kind::kProgressBar, "", 20, 166, 160, 2, 0, {}, "Port test progress"},
};
constexpr tk::DialogTemplate kNamed = {"Named", 360, 170, 0, kNamedControls};

TEST(ControlNameTest, NamesComeFromTheTextsAUserSeesAroundTheControl) {
  struct Case {
    std::size_t index;
    const char* name;
  };
  constexpr Case kCases[] = {
      {3, "Port 3 Link Speed"},
      {4, "Port 3 Flow Control"},
      {6, "Parallel Port Address"},
      {9, "Giga Port 25 Flow Control"},
      {11, "Giga Port 25 Duplex Mode"},
      {13, "Trunk Group 0 None"},
      {14, "Trunk Group 0 Port 1 and 13"},
      {16, "Port 25 Enable"},
      {17, "Disable All Flow Control"},
      {18, "Save"},
      {19, "Default & Save"},
      {21, "Origin Port"},
      {22, "Destination Port 1"},
      {25, "Port test progress"},
      {0, ""},
      {7, ""},
      {23, ""},
      {24, ""},
      {99, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(tk::ControlName(kNamed, c.index), QString::fromUtf8(c.name));
  }
}

TEST(ControlNameTest, BuiltControlsCarryTheirNamesAlsoInAComboBoxsField) {
  Built built(kNamed);
  for (std::size_t i = 0; i < std::size(kNamedControls); ++i) {
    const tk::ControlTemplate& c = kNamedControls[i];
    if (c.id == tk::kNoId) continue;
    SCOPED_TRACE(c.id);
    QWidget* w = tk::FindControl(built.root(), c.id);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->accessibleName(), tk::ControlName(kNamed, i));
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
      EXPECT_EQ(combo->lineEdit()->accessibleName(), w->accessibleName());
    }
  }
  EXPECT_EQ(built.Get<QComboBox>(1026)->accessibleName(), QStringLiteral("Port 3 Link Speed"));
}

TEST(FindControlTest, LooksOnlyAtTheRootsOwnControls) {
  Built outer(kFramed);
  auto* inner = new QWidget(outer.root());
  tk::BuildControls(inner, kKinds);
  EXPECT_EQ(tk::FindControl(outer.root(), 12), nullptr);
  EXPECT_NE(tk::FindControl(inner, 12), nullptr);
  EXPECT_EQ(tk::FindControl(outer.root(), tk::kNoId), nullptr);
}

// -------------------------------------------------------------- radio groups

// Group 0 starts with kGroup on its first radio; group 1 starts at the first
// radio after a control that carries kGroup.
constexpr tk::ControlTemplate kRadioControls[] = {
    {1005,      Kind::kRadioButton, "None",              10,  10, 56, 10, tk::kGroup},
    {1013,      Kind::kRadioButton, "Port 1 and 13",     10,  24, 61, 10},
    {1014,      Kind::kRadioButton, "Port 1, 2, and 13", 10,  38, 63, 10},
    {tk::kNoId, Kind::kStatic,      "",                  5,   60, 10, 8,  tk::kGroup},
    {1016,      Kind::kRadioButton, "None",              100, 10, 31, 10},
    {1017,      Kind::kRadioButton, "Port 3 and 15",     100, 24, 53, 10},
};
constexpr tk::DialogTemplate kRadios = {"Radios", 180, 70, 0, kRadioControls};

TEST(RadioGroupTest, GroupsUnderOneParentStayApart) {
  Built built(kRadios);
  ASSERT_TRUE(built.exposed());
  auto* a0 = built.Get<QRadioButton>(1005);
  auto* a2 = built.Get<QRadioButton>(1014);
  auto* b0 = built.Get<QRadioButton>(1016);
  auto* b1 = built.Get<QRadioButton>(1017);
  ASSERT_TRUE(a0 && a2 && b0 && b1);
  ASSERT_NE(a0->group(), nullptr);
  EXPECT_EQ(a0->group(), a2->group());
  EXPECT_NE(a0->group(), b0->group());
  EXPECT_EQ(b0->group(), b1->group());

  QTest::mouseClick(a2, Qt::LeftButton);
  QTest::mouseClick(b1, Qt::LeftButton);
  EXPECT_TRUE(a2->isChecked());
  EXPECT_TRUE(b1->isChecked());
  QTest::mouseClick(b0, Qt::LeftButton);
  EXPECT_TRUE(b0->isChecked());
  EXPECT_FALSE(b1->isChecked());
  EXPECT_TRUE(a2->isChecked());
  QTest::mouseClick(a0, Qt::LeftButton);
  EXPECT_TRUE(a0->isChecked());
  EXPECT_FALSE(a2->isChecked());
  EXPECT_TRUE(b0->isChecked());
}

// Two groups side by side under one parent, each a tab stop: the group
// without a ticked radio stops at its first, the other at its ticked one;
// programme ticks move the stop along; arrows tick within one group and
// never cross into the other; each radio is a radio button to a screen
// reader.
constexpr tk::ControlTemplate kTabStopRadioControls[] = {
    {1,    Kind::kPushButton,  "OK",                10,  55, 40, 14, tk::kTabStop},
    {1005, Kind::kRadioButton, "None",              10,  10, 56, 10, tk::kGroup | tk::kTabStop},
    {1013, Kind::kRadioButton, "Port 1 and 13",     10,  24, 61, 10},
    {1014, Kind::kRadioButton, "Port 1, 2, and 13", 10,  38, 63, 10},
    {1016, Kind::kRadioButton, "None",              100, 10, 31, 10, tk::kGroup | tk::kTabStop},
    {1017, Kind::kRadioButton, "Port 3 and 15",     100, 24, 53, 10},
};
constexpr tk::DialogTemplate kTabStopRadios = {"Radios", 180, 75, 0, kTabStopRadioControls};

TEST(RadioGroupTest, EachGroupIsOneTabStopAtItsTickedRadioAndArrowsStayInside) {
  Built built(kTabStopRadios);
  ASSERT_TRUE(built.exposed());
  built.root()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(built.root()));
  int clicks = 0;
  const std::function<void()> count = [&clicks] { ++clicks; };
  for (int id : {1005, 1013, 1014, 1016, 1017}) {
    ASSERT_TRUE(tk::detail::Connect(built.root(), id, tk::Notify::kClicked, built.root(), count));
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(built.Get<QRadioButton>(id));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::RadioButton) << id;
  }
  const auto focused = [] { return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : "-"; };
  const auto key = [](Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(QApplication::focusWidget(), k, mods);
  };
  tk::Button(built.root(), 1017).SetChecked(true);  // as data exchange does: no notification
  built.Get<QPushButton>(1)->setFocus(Qt::TabFocusReason);
  key(Qt::Key_Tab);
  EXPECT_EQ(focused(), "1005") << "a group with none ticked stops at its first";
  key(Qt::Key_Tab);
  EXPECT_EQ(focused(), "1017") << "a group stops at its ticked radio";
  key(Qt::Key_Tab);
  EXPECT_EQ(focused(), "1");
  EXPECT_EQ(clicks, 0);

  key(Qt::Key_Tab);
  key(Qt::Key_Space);
  EXPECT_TRUE(tk::Button(built.root(), 1005).Checked());
  for (int i = 0; i < 4; ++i) key(Qt::Key_Down);
  EXPECT_EQ(focused(), "1014") << "the arrows stop at the group's end";
  EXPECT_TRUE(tk::Button(built.root(), 1014).Checked());
  EXPECT_TRUE(tk::Button(built.root(), 1017).Checked()) << "the other group keeps its choice";
  EXPECT_EQ(clicks, 3);
  key(Qt::Key_Right);
  EXPECT_EQ(focused(), "1014");
  // Back in with Shift+Tab from the other side: at the radio ticked by the arrows.
  built.Get<QPushButton>(1)->setFocus(Qt::TabFocusReason);
  key(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(focused(), "1017");
  key(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(focused(), "1014");
  // A tick by the programme moves the stop too.
  tk::Button(built.root(), 1013).SetChecked(true);
  built.Get<QPushButton>(1)->setFocus(Qt::TabFocusReason);
  key(Qt::Key_Tab);
  EXPECT_EQ(focused(), "1013");
}

TEST(RadioGroupTest, UntickingTheTickedRadioLeavesNoneTicked) {
  Built built(kRadios);
  ASSERT_TRUE(built.exposed());
  int clicks = 0;
  const std::function<void()> count = [&clicks] { ++clicks; };
  for (int id : {1005, 1013, 1014}) ASSERT_TRUE(tk::detail::Connect(built.root(), id, tk::Notify::kClicked, built.root(), count));

  QTest::mouseClick(built.Get<QRadioButton>(1013), Qt::LeftButton);
  ASSERT_EQ(clicks, 1);
  tk::Button ticked(built.root(), 1013);
  ticked.SetChecked(false);
  EXPECT_FALSE(ticked.Checked());
  for (int id : {1005, 1013, 1014}) EXPECT_FALSE(tk::Button(built.root(), id).Checked()) << id;
  EXPECT_EQ(clicks, 1);
  // The group is exclusive again afterwards.
  tk::Button(built.root(), 1005).SetChecked(true);
  QTest::mouseClick(built.Get<QRadioButton>(1014), Qt::LeftButton);
  EXPECT_FALSE(tk::Button(built.root(), 1005).Checked());
  EXPECT_TRUE(tk::Button(built.root(), 1014).Checked());
  EXPECT_EQ(clicks, 2);
  // A click on the ticked radio keeps it ticked and notifies again.
  QTest::mouseClick(built.Get<QRadioButton>(1014), Qt::LeftButton);
  EXPECT_TRUE(tk::Button(built.root(), 1014).Checked());
  EXPECT_EQ(clicks, 3);
}

// ----------------------------------------------------------- notifications

constexpr const char* kOrigins[] = {"1", "2", "13", "20"};
constexpr tk::ControlTemplate kNotifyControls[] = {
    {1204, Kind::kComboBox,    "",           10,  10, 30,  71, tk::kTabStop, kOrigins},
    {1146, Kind::kCheckBox,    "",           60,  10, 9,   8,  tk::kTabStop},
    {1005, Kind::kRadioButton, "Select All", 60,  30, 45,  10, tk::kGroup},
    {1006, Kind::kRadioButton, "None",       60,  44, 31,  10},
    {1003, Kind::kEdit,        "",           110, 10, 40,  14, tk::kBorder | tk::kTabStop},
    {1057, Kind::kStatic,      "",           110, 30, 60,  8},
    {1002, Kind::kProgressBar, "",           10,  90, 160, 14},
};
constexpr tk::DialogTemplate kNotify = {"Notify", 180, 110, 0, kNotifyControls};

// Records each notification together with the state the handler saw.
class NotifyTest : public testing::Test {
 protected:
  struct Handlers {
    QWidget* root;
    std::vector<int> selections, checks, radios;
    std::vector<QString> edits;
    void OnOrigin() { selections.push_back(tk::ComboBox(root, 1204).Selection()); }
    void OnBox() { checks.push_back(tk::Button(root, 1146).Checked()); }
    void OnRadio(int id) { radios.push_back(tk::Button(root, id).Checked() ? id : -id); }
    void OnEdit() { edits.push_back(tk::ControlText(root, 1003)); }
  };

  void SetUp() override {
    ASSERT_TRUE(built_.exposed());
    static constexpr tk::Handler<Handlers> kTable[] = {
        {1204, tk::Notify::kSelectionChanged, &Handlers::OnOrigin},
        {1146, tk::Notify::kClicked, &Handlers::OnBox},
        {1005, tk::Notify::kClicked, &Handlers::OnRadio, 1005},
        {1006, tk::Notify::kClicked, &Handlers::OnRadio, 1006},
        {1003, tk::Notify::kTextEdited, &Handlers::OnEdit},
    };
    tk::BindHandlers<Handlers>(built_.root(), &h_, kTable);
  }

  Built built_{kNotify};
  Handlers h_{built_.root(), {}, {}, {}, {}};
};

TEST_F(NotifyTest, QuietSettersRaiseNothing) {
  tk::ComboBox(built_.root(), 1204).Select(2);
  tk::Button(built_.root(), 1146).SetChecked(true);
  tk::Button(built_.root(), 1005).SetChecked(true);
  tk::Button(built_.root(), 1006).SetChecked(true);
  tk::SetControlText(built_.root(), 1003, QStringLiteral("0x278"));
  tk::ComboBox(built_.root(), 1204).Select(-1);
  QApplication::processEvents();
  EXPECT_TRUE(h_.selections.empty());
  EXPECT_TRUE(h_.checks.empty());
  EXPECT_TRUE(h_.radios.empty());
  EXPECT_TRUE(h_.edits.empty());
  EXPECT_EQ(tk::ComboBox(built_.root(), 1204).Selection(), -1);
  EXPECT_TRUE(tk::Button(built_.root(), 1146).Checked());
  EXPECT_FALSE(tk::Button(built_.root(), 1005).Checked());
  EXPECT_TRUE(tk::Button(built_.root(), 1006).Checked());
  EXPECT_EQ(tk::ControlText(built_.root(), 1003), QStringLiteral("0x278"));

  // A text put into the combo box's field that names an entry ("13") is not
  // a choice of that entry, not even once the focus leaves the field, where
  // Qt's editable combo would select the entry and notify.
  QWidget* root = built_.root();
  root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(root));
  auto* combo = built_.Get<QComboBox>(1204);
  ASSERT_NE(combo, nullptr);
  for (int selected : {-1, 1}) {
    SCOPED_TRACE(selected);
    tk::ComboBox(root, 1204).Select(selected);
    combo->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(combo->lineEdit()->hasFocus());
    tk::SetControlText(root, 1204, QStringLiteral("13"));
    EXPECT_EQ(combo->lineEdit()->text(), QStringLiteral("13"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_FALSE(combo->lineEdit()->hasFocus());
    QApplication::processEvents();
    EXPECT_TRUE(h_.selections.empty());
    EXPECT_EQ(tk::ComboBox(root, 1204).Selection(), selected);
  }
}

TEST_F(NotifyTest, UserClicksNotifyAfterTheToggle) {
  QTest::mouseClick(built_.Get<QCheckBox>(1146), Qt::LeftButton);
  QTest::mouseClick(built_.Get<QCheckBox>(1146), Qt::LeftButton);
  EXPECT_EQ(h_.checks, (std::vector<int>{1, 0}));
  QTest::mouseClick(built_.Get<QRadioButton>(1006), Qt::LeftButton);
  QTest::mouseClick(built_.Get<QRadioButton>(1005), Qt::LeftButton);
  EXPECT_EQ(h_.radios, (std::vector<int>{1006, 1005}));
  EXPECT_FALSE(tk::Button(built_.root(), 1006).Checked());
}

TEST_F(NotifyTest, ComboNotifiesTheUsersChoiceByKeyboardAndMouse) {
  auto* combo = built_.Get<QComboBox>(1204);
  ASSERT_NE(combo, nullptr);
  tk::ComboBox(built_.root(), 1204).Select(0);
  combo->setFocus();
  QTest::keyClick(combo, Qt::Key_Down);
  EXPECT_EQ(h_.selections, (std::vector<int>{1}));

  combo->showPopup();
  QAbstractItemView* view = combo->view();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
  // A click right after the popup opens is taken for part of the opening.
  QTest::qWait(QApplication::doubleClickInterval() + 50);
  const QRect item = view->visualRect(combo->model()->index(3, 0));
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, item.center());
  // QTest's own QTRY_ macros would report outside GoogleTest.
  ASSERT_TRUE(QTest::qWaitFor([this] { return h_.selections.size() == 2; }, 5000));
  EXPECT_EQ(h_.selections.back(), 3);
  EXPECT_EQ(combo->currentText(), QStringLiteral("20"));
}

// A wheel turned over a combo box by `steps_down` notches; true when the
// combo box took the event. One it leaves is handed to its parents by Qt
// (when the event comes from the window system), so the page beneath
// scrolls.
bool TurnWheel(QComboBox* combo, int steps_down) {
  const QPointF centre = QRectF(combo->rect()).center();
  QWheelEvent wheel(centre, combo->mapToGlobal(centre), QPoint(), QPoint(0, -120 * steps_down), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(combo, &wheel);
  return wheel.isAccepted();
}

TEST_F(NotifyTest, WheelChangesOnlyTheFocusedComboAndOtherwisePassesOn) {
  QWidget* root = built_.root();
  root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(root));
  auto* combo = built_.Get<QComboBox>(1204);
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->focusPolicy() & Qt::WheelFocus, Qt::StrongFocus) << "the wheel gives no focus";
  tk::ComboBox(root, 1204).Select(1);
  built_.Get<QLineEdit>(1003)->setFocus();
  ASSERT_FALSE(combo->hasFocus());

  EXPECT_FALSE(TurnWheel(combo, 1));
  EXPECT_FALSE(TurnWheel(combo, -1));
  QApplication::processEvents();
  EXPECT_EQ(tk::ComboBox(root, 1204).Selection(), 1);
  EXPECT_TRUE(h_.selections.empty());
  EXPECT_FALSE(combo->hasFocus());

  // Focused, the wheel steps through the entries as before, notifying each.
  combo->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(combo->hasFocus());
  EXPECT_TRUE(TurnWheel(combo, 1));
  EXPECT_EQ(tk::ComboBox(root, 1204).Selection(), 2);
  EXPECT_TRUE(TurnWheel(combo, -1));
  EXPECT_EQ(tk::ComboBox(root, 1204).Selection(), 1);
  EXPECT_EQ(h_.selections, (std::vector<int>{2, 1}));
}

TEST_F(NotifyTest, TypingNotifiesAndProgramTextDoesNot) {
  auto* edit = built_.Get<QLineEdit>(1003);
  ASSERT_NE(edit, nullptr);
  tk::SetControlText(built_.root(), 1003, QStringLiteral("0x"));
  edit->setFocus();
  edit->end(false);
  QTest::keyClicks(edit, QStringLiteral("3B"));
  EXPECT_EQ(h_.edits, (std::vector<QString>{QStringLiteral("0x3"), QStringLiteral("0x3B")}));
}

TEST(BindHandlersTest, ConnectRefusesMissingOrMismatchedControls) {
  Built built(kNotify);
  const auto nothing = [] {};
  EXPECT_FALSE(tk::detail::Connect(built.root(), 4242, tk::Notify::kClicked, built.root(), nothing));
  EXPECT_FALSE(tk::detail::Connect(built.root(), 1204, tk::Notify::kClicked, built.root(), nothing));
  EXPECT_FALSE(tk::detail::Connect(built.root(), 1146, tk::Notify::kSelectionChanged, built.root(), nothing));
  EXPECT_FALSE(tk::detail::Connect(built.root(), 1057, tk::Notify::kTextEdited, built.root(), nothing));
  EXPECT_TRUE(tk::detail::Connect(built.root(), 1003, tk::Notify::kTextEdited, built.root(), nothing));
}

TEST(ControlTextTest, TextsEnablingAndProgress) {
  Built built(kNotify);
  tk::SetControlText(built.root(), 1057, QStringLiteral("Pass"));
  EXPECT_EQ(tk::ControlText(built.root(), 1057), QStringLiteral("Pass"));
  tk::SetControlText(built.root(), 1057, QStringLiteral("Save && exit"));
  EXPECT_EQ(built.Get<QLabel>(1057)->text(), QStringLiteral("Save & exit"));
  EXPECT_EQ(tk::ControlText(built.root(), 1057), QStringLiteral("Save && exit"));

  tk::EnableControl(built.root(), 1146, false);
  EXPECT_FALSE(tk::IsControlEnabled(built.root(), 1146));
  EXPECT_FALSE(tk::Button(built.root(), 1146).IsEnabled());
  tk::Button(built.root(), 1146).Enable(true);
  EXPECT_TRUE(tk::IsControlEnabled(built.root(), 1146));
  tk::ComboBox(built.root(), 1204).Enable(false);
  EXPECT_FALSE(tk::ComboBox(built.root(), 1204).IsEnabled());
  // A disabled parent leaves the control's own flag as it is.
  built.root()->setEnabled(false);
  EXPECT_TRUE(tk::IsControlEnabled(built.root(), 1146));
  built.root()->setEnabled(true);

  for (const auto& [set, shown] : {std::pair{45, 45}, {100, 100}, {0, 0}, {130, 100}, {-5, 0}}) {
    SCOPED_TRACE(set);
    tk::SetProgress(built.root(), 1002, set);
    EXPECT_EQ(tk::Progress(built.root(), 1002), shown);
  }
}

// ----------------------------------------------------------- data exchange

TEST(DataExchangeTest, CheckMovesMarksBothWays) {
  Built built(kNotify);
  tk::DataExchange load(built.root(), tk::DataExchange::Direction::kLoad);
  tk::DataExchange save(built.root(), tk::DataExchange::Direction::kSave);
  EXPECT_FALSE(load.saving());
  EXPECT_TRUE(save.saving());
  for (const auto& [member, mark] : {std::pair{1, true}, {0, false}, {2, true}}) {
    SCOPED_TRACE(member);
    int value = member;
    load.Check(1146, value);
    EXPECT_EQ(tk::Button(built.root(), 1146).Checked(), mark);
    value = -7;
    save.Check(1146, value);
    EXPECT_EQ(value, mark ? 1 : 0);
  }
}

TEST(DataExchangeTest, RadioMovesTheGroupsPosition) {
  Built built(kRadios);
  ASSERT_TRUE(built.exposed());
  tk::DataExchange load(built.root(), tk::DataExchange::Direction::kLoad);
  tk::DataExchange save(built.root(), tk::DataExchange::Direction::kSave);
  int position = 2;
  load.Radio(1005, position);
  EXPECT_TRUE(tk::Button(built.root(), 1014).Checked());
  int other = 1;
  load.Radio(1016, other);
  EXPECT_TRUE(tk::Button(built.root(), 1017).Checked());
  EXPECT_TRUE(tk::Button(built.root(), 1014).Checked());

  QTest::mouseClick(built.Get<QRadioButton>(1013), Qt::LeftButton);
  save.Radio(1005, position);
  EXPECT_EQ(position, 1);
  save.Radio(1016, other);
  EXPECT_EQ(other, 1);

  position = -1;
  load.Radio(1005, position);
  for (int id : {1005, 1013, 1014}) EXPECT_FALSE(tk::Button(built.root(), id).Checked()) << id;
  position = 5;
  save.Radio(1005, position);
  EXPECT_EQ(position, -1);
}

TEST(DataExchangeTest, ComboTextSelectsTheFirstEntryBeginningWithTheText) {
  Built built(kKinds);
  tk::DataExchange load(built.root(), tk::DataExchange::Direction::kLoad);
  tk::DataExchange save(built.root(), tk::DataExchange::Direction::kSave);
  struct Case {
    const char* text;
    int selection;
  };
  // Entries of combo 13, sorted: lpt1, LPT2, LPT3, LPT4.
  constexpr Case kCases[] = {
      {"LPT3", 2}, {"lpt", 0}, {"Lpt4", 3}, {"", 0}, {"LPT2", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    QString text = QString::fromUtf8(c.text);
    load.ComboText(13, text);
    EXPECT_EQ(tk::ComboBox(built.root(), 13).Selection(), c.selection);
  }
  // No entry begins with it: the text goes into the field, the selection stays.
  QString unknown = QStringLiteral("COM1");
  load.ComboText(13, unknown);
  EXPECT_EQ(tk::ComboBox(built.root(), 13).Selection(), 1);
  QString read;
  save.ComboText(13, read);
  EXPECT_EQ(read, QStringLiteral("COM1"));
  // The field refuses typing: only the list chooses, so save still reads
  // what the field shows.
  auto* combo = built.Get<QComboBox>(13);
  QTest::keyClicks(combo->lineEdit(), QStringLiteral("LPT9"));
  save.ComboText(13, read);
  EXPECT_EQ(read, QStringLiteral("COM1"));
  EXPECT_EQ(tk::ComboBox(built.root(), 13).Selection(), 1);
}

TEST(DataExchangeTest, ComboTextPrefixPicksTheFirstOfSeveralMatches) {
  Built built(kNotify);
  tk::DataExchange load(built.root(), tk::DataExchange::Direction::kLoad);
  // Entries "1", "2", "13", "20": "1" is the first match of "1", "2" of "2".
  for (const auto& [text, selection] : {std::pair{"1", 0}, {"2", 1}, {"13", 2}, {"20", 3}}) {
    SCOPED_TRACE(text);
    QString value = QString::fromUtf8(text);
    load.ComboText(1204, value);
    EXPECT_EQ(tk::ComboBox(built.root(), 1204).Selection(), selection);
  }
}

}  // namespace
