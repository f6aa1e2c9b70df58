// The dialog toolkit: dialog templates as data, turned into Qt widgets, and
// the few control roles the pages and dialogs use. Everything here runs on
// the user-interface thread unless it says otherwise.
#pragma once

#include <QDialog>
#include <QObject>
#include <QString>
#include <QTabWidget>
#include <QWidget>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <thread>

class QComboBox;
class QAbstractButton;
class QLineEdit;
class QLabel;
class QProgressBar;
class QScreen;
class QStyle;

namespace tk {

// ---------------------------------------------------------------- templates

enum class Kind {
  kPushButton,
  kDefaultPushButton,
  kCheckBox,     // automatic two-state
  kRadioButton,  // automatic; a kGroup radio starts a new group, and a group
                 // with a kTabStop radio is one tab stop, arrows within it
  kComboBox,     // drop-down with an editable field; cy is the dropped height
  kEdit,
  kStatic,       // text label; kWrap lets it wrap over several lines
  kGroupBox,     // drawn beneath the controls it frames, whatever its place
  kProgressBar,  // range 0..100
  kFrame,        // static frame, usually hidden, marks a place
};

enum Style : unsigned {
  kHidden = 1u << 0,
  kTabStop = 1u << 1,
  kGroup = 1u << 2,   // starts a group (radio groups, arrow-key groups)
  kSorted = 1u << 3,  // combo list kept sorted
  kBorder = 1u << 5,
  kDisabled = 1u << 7,
  kWrap = 1u << 8,    // static text wraps
  kReadOnly = 1u << 9,  // edit field shows text, takes no typing
};

inline constexpr int kNoId = -1;  // a control that no code addresses

struct ControlTemplate {
  int id;
  Kind kind;
  const char* text;
  int x, y, cx, cy;  // dialog units
  unsigned style = 0;
  std::span<const char* const> items = {};  // combo entries, template order
  // The name a screen reader gives the control, where the texts around it do
  // not tell it (see BuildControls); nullptr to derive it from them.
  const char* name = nullptr;
};

enum FrameStyle : unsigned {
  kCaption = 1u << 0,
  kSystemMenu = 1u << 1,  // close box
};

struct DialogTemplate {
  const char* caption;
  int cx, cy;  // dialog units
  unsigned frame;
  std::span<const ControlTemplate> controls;  // creation and tab order
};

// Dialog units of a font: base x is the
// average width of "A".."Z" and "a".."z" (rounded), base y the font height;
// x px = x * base_x / 4, y px = y * base_y / 8, rounded half away from zero.
class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);
  DialogUnits(int base_x, int base_y) : base_x_(base_x), base_y_(base_y) {}
  int base_x() const { return base_x_; }
  int base_y() const { return base_y_; }
  int X(int units) const;
  int Y(int units) const;
  QRect Rect(int x, int y, int cx, int cy) const;

 private:
  int base_x_;
  int base_y_;
};

// The room a window of the program may take on `screen` (the primary one
// when null): its available area (without panels and docks) less the frame
// a window manager puts around a window, title bar and borders, as the
// style tells their size.
QSize WindowRoom(const QScreen* screen, const QStyle* style);

// `font`, made smaller where a template of cx x cy dialog units in it would
// not fit `room` in pixels: the largest size in steps of 1/20 point (or one
// pixel, for a font sized in pixels) at which it fits. `font` itself when it
// fits already. The controls keep their places in dialog units, so a smaller
// font shrinks the whole window evenly and every control stays on the
// screen, all at once, without scrolling.
QFont FontFitting(const QFont& font, int cx, int cy, QSize room);

// Creates the template's controls as children of `parent`, at their places
// in the parent's font, in template order (which is the tab order). Each
// widget's object name is its control number in decimal; kNoId controls
// get no name. Returns the template's pixel size.
//
// Every control a user can reach gets an accessible name from the texts a
// user sees around it (ControlName), so a screen reader says "Port 3 Link
// Speed" where the eye reads the row "Port 3" under the heading "Link Speed".
QSize BuildControls(QWidget* parent, const DialogTemplate& tpl);

// The accessible name of control `index` of `tpl`, from the template alone
// (dialog units, so the font in use does not matter):
//   - the template's own name, where it gives one;
//   - a push button: its text;
//   - a check box or radio button with a text: that text, after the static
//     text to its left in its row ("Port 25 Enable"), or else after the
//     title of the group box that frames it ("Trunk Group 0 None");
//   - a control without a text (combo box, edit field, bare check box): the
//     static text to its left in its row, or else the title of the group
//     box that frames it, then the static text above it as a column heading
//     ("Port 3 Flow Control", "Giga Port 25 Duplex Mode").
// Texts lose mnemonic marks, doubled blanks and a closing colon
// ("Parallel Port : " names "Parallel Port"). Only texts inside the same
// group box as the control count. A progress bar has the template's name
// alone. Empty for a static text, group box or frame.
QString ControlName(const DialogTemplate& tpl, std::size_t index);

// ----------------------------------------------------------------- controls

QWidget* FindControl(const QWidget* root, int id);  // nullptr when absent
template <class W>
W* FindControlAs(const QWidget* root, int id) {
  return qobject_cast<W*>(FindControl(root, id));
}

// A combo box: only the list index counts, never the typed text.
class ComboBox {
 public:
  ComboBox() = default;
  ComboBox(const QWidget* root, int id);
  int Selection() const;            // -1 when no entry is selected
  void Select(int index);           // -1 clears; raises no notification
  QString Text() const;             // the edit field's text
  int Count() const;
  QString ItemText(int index) const;
  void Enable(bool on);
  bool IsEnabled() const;
  QComboBox* widget() const { return w_; }

 private:
  QComboBox* w_ = nullptr;
};

// A check box or radio button.
class Button {
 public:
  Button() = default;
  Button(const QWidget* root, int id);
  bool Checked() const;
  // Raises no notification; unticking the ticked radio of a group leaves
  // the group with none ticked.
  void SetChecked(bool on);
  void Enable(bool on);
  bool IsEnabled() const;
  QAbstractButton* widget() const { return w_; }

 private:
  QAbstractButton* w_ = nullptr;
};

// Static text or edit field; SetText raises no notification.
void SetControlText(const QWidget* root, int id, const QString& text);
QString ControlText(const QWidget* root, int id);
void EnableControl(const QWidget* root, int id, bool on);
bool IsControlEnabled(const QWidget* root, int id);
void SetProgress(const QWidget* root, int id, int position);  // 0..100
int Progress(const QWidget* root, int id);

// ------------------------------------------------------------ notifications

enum class Notify {
  kSelectionChanged,  // combo box: the user changed the selected entry
  kClicked,           // button: after the automatic toggle or selection
  kTextEdited,        // edit field: the user changed its text
};

// One row of a class's handler table: a control number, a notification and
// the member to run, with or without a fixed argument (a slot, say).
template <class Owner>
struct Handler {
  int control;
  Notify notify;
  void (Owner::*with_arg)(int) = nullptr;
  int arg = 0;
  void (Owner::*plain)() = nullptr;

  constexpr Handler(int c, Notify n, void (Owner::*f)(int), int a)
      : control(c), notify(n), with_arg(f), arg(a) {}
  constexpr Handler(int c, Notify n, void (Owner::*f)())
      : control(c), notify(n), plain(f) {}
};

namespace detail {
// Connects the notification of control `id` under `root` to `fn`;
// returns false when the control is missing or of the wrong kind.
bool Connect(QWidget* root, int id, Notify notify, QObject* context, std::function<void()> fn);
}  // namespace detail

// Binds every row of `table`; every control must exist (checked, asserted).
template <class Owner>
void BindHandlers(QWidget* root, Owner* owner, std::span<const Handler<Owner>> table) {
  for (const Handler<Owner>& h : table) {
    std::function<void()> fn;
    if (h.with_arg) {
      fn = [owner, f = h.with_arg, a = h.arg] { (owner->*f)(a); };
    } else {
      fn = [owner, f = h.plain] { (owner->*f)(); };
    }
    const bool bound = detail::Connect(root, h.control, h.notify, root, std::move(fn));
    Q_ASSERT_X(bound, "tk::BindHandlers", "control missing or of the wrong kind");
    (void)bound;
  }
}

// ------------------------------------------------------------ data exchange

// Moves values between members and controls: Load at initialisation, Save
// on OK.
class DataExchange {
 public:
  enum class Direction { kLoad, kSave };
  DataExchange(QWidget* root, Direction d) : root_(root), dir_(d) {}
  bool saving() const { return dir_ == Direction::kSave; }
  void Check(int id, int& value);             // mark as 0 or 1
  void Radio(int first_id, int& position);    // position in the group, -1 none
  void ComboText(int id, QString& text);      // Load: first entry beginning with text

 private:
  QWidget* root_;
  Direction dir_;
};

// ------------------------------------------------------------------ dialogs

inline constexpr int kResultOk = 1;
inline constexpr int kResultCancel = 2;

// A modal dialog from a template. Control 1 is OK, control 2 is Cancel; the
// close box and Escape are Cancel, Enter presses the default button. Its
// font is made smaller where the template would not fit the room of its
// screen (WindowRoom, FontFitting): the window is never larger than the
// screen, whatever the scale factor.
class Dialog : public QDialog {
 public:
  Dialog(const DialogTemplate& tpl, QWidget* parent);
  ~Dialog() override;

  // Builds the controls (first time), runs OnInitDialog, then the modal
  // loop; returns kResultOk or kResultCancel.
  int RunModal();
  // Ends the running modal loop with `result`.
  void EndDialog(int result);

  // For a dialog with no parent that is the program's window: an ordinary
  // top-level window (task bar entry, title, system menu, minimise and close
  // boxes) instead of a dialog frame. Keys, results and RunModal stay as
  // they are. Call it before the dialog is shown. A dialog with a parent
  // stays a dialog: nothing changes.
  void SetTopLevelWindow();
  bool IsTopLevelWindow() const;
  bool IsRunning() const { return running_; }

  // A callable that any thread may invoke: it asks this showing of the
  // dialog to end with `result`. It does nothing once this showing has
  // ended, or once the dialog is destroyed. Make it while the dialog runs or
  // right before RunModal.
  std::function<void()> MakeEndRequest(int result);

  const DialogTemplate& dialog_template() const { return tpl_; }

 protected:
  virtual void OnInitDialog();  // default: DoDataExchange in the Load direction
  virtual void DoDataExchange(DataExchange& dx);
  virtual void OnOK();      // DoDataExchange Save, then EndDialog(kResultOk)
  virtual void OnCancel();  // EndDialog(kResultCancel)

  void reject() override;  // Escape and the close box
  void accept() override;

 private:
  void EnsureBuilt();

  const DialogTemplate& tpl_;
  bool built_ = false;
  bool running_ = false;
  bool in_loop_ = false;  // exec() is running
  bool ended_ = false;    // EndDialog ran for this showing (maybe before the loop)
  int end_result_ = kResultCancel;
  unsigned session_ = 0;  // counts endings, so a stale end request is void
};

// A property page: its controls are created the first time it is shown in
// a sheet (OnCreate then runs once).
class Page : public QWidget {
 public:
  explicit Page(const DialogTemplate& tpl);
  QString Caption() const;
  bool IsCreated() const { return created_; }
  void Create();
  const DialogTemplate& dialog_template() const { return tpl_; }
  // The template's size in pixels of the page's font, known before Create.
  QSize TemplateSize() const { return size_; }
  // The template's size, so the sheet can size itself to its pages.
  QSize sizeHint() const override { return size_; }

 protected:
  virtual void OnCreate() {}
  // A page not yet created takes the size of its template in the font it
  // gets from the sheet it joins (a window's font made to fit its screen).
  void changeEvent(QEvent* event) override;

 private:
  const DialogTemplate& tpl_;
  bool created_ = false;
  QSize size_;
};

// Tabs captioned from each page's template, sized to the largest page.
class PropertySheet : public QTabWidget {
 public:
  explicit PropertySheet(QWidget* parent = nullptr);
  // Hands the pages back to their owners instead of deleting them.
  ~PropertySheet() override;
  void AddPage(Page* page);
  void SetActivePage(int index);  // creates the page's controls when needed
  int ActivePageIndex() const { return currentIndex(); }
  Page* PageAt(int index) const;
  int PageCount() const { return count(); }
};

// Message boxes are modal, owned by `owner` (may be null), and open over the
// middle of the owner's window, or of the screen while that window is not on
// it. Texts are plain text.
//
// A text, a caption, one OK button and no icon: for what went as asked.
void MessageBox(QWidget* owner, const QString& text, const QString& caption);
// The same with the warning icon: for what failed.
void WarningBox(QWidget* owner, const QString& text, const QString& caption);
// A question with two buttons and the warning icon, asked only before a
// risky step; true when the user chose `yes_text`. The other button is the
// default (Enter) and Escape's answer, so a question that could harm the
// switch is never answered yes by a stray key.
bool AskQuestion(QWidget* owner, const QString& text, const QString& caption, const QString& yes_text,
                 const QString& no_text);
// The width a window needs to show `caption` whole in a title bar, with the
// window's buttons beside it. A message box is never narrower.
int CaptionWidth(const QWidget* window, const QString& caption);
// Where a window of `size` opens over the middle of `owner`'s window, or of
// the screen while that window is not on it, kept on the screen.
QRect CentredPlace(QSize size, const QWidget* owner);

// ------------------------------------------------------------------- timers

// Timers by id on one owner; restarting an id replaces the running one.
class Timers : public QObject {
 public:
  explicit Timers(std::function<void(int id)> on_tick, QObject* parent = nullptr);
  ~Timers() override;
  // False when the platform refuses the timer.
  bool Start(int id, int period_ms);
  void Stop(int id);
  bool IsRunning(int id) const;

  // Makes every later Start of these timers refuse, as a platform out of
  // timers would.
  void RefuseStarts(bool refuse) { refuse_ = refuse; }

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  std::function<void(int)> on_tick_;
  std::map<int, int> by_id_;  // our id -> Qt's timer id
  bool refuse_ = false;
};

// ------------------------------------------------------------------ threads

// A worker that sleeps and then runs a callable, at one priority step above
// normal where the platform allows it. The sleep can be cut short: the
// destructor cancels it and joins, so no thread outlives its owner.
class WaitThread {
 public:
  WaitThread() = default;
  ~WaitThread();
  WaitThread(const WaitThread&) = delete;
  WaitThread& operator=(const WaitThread&) = delete;

  // Starts a new wait (a running one is cancelled and joined first). `then`
  // runs on the worker thread after `delay`, unless cancelled.
  void Start(std::chrono::milliseconds delay, std::function<void()> then);
  // The same until `deadline` on the monotonic clock: a wait that must end
  // at a time already counting, whatever the thread's start costs.
  void StartUntil(std::chrono::steady_clock::time_point deadline, std::function<void()> then);
  void Cancel();  // cancels and joins; idempotent

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

}  // namespace tk
