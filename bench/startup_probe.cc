// Start-up probe: one process start of the utility on the emulated switch,
// or of a bare dialog built from the same widget kinds and counts, reporting
// on a pipe once its window has been painted for the first time. Driven by
// startup_bench.
//
//   startup_probe utility [--census] FD   the main dialog on the emulated switch
//   startup_probe bare CENSUS [--census] FD
//                                         a bare QDialog built from CENSUS
//
// Both show the start-up note (the same message box, the same text) before
// their window, and both dismiss it the same way: at its first paint. The
// first line on the pipe, written once the window's first paint has run:
//
//   painted READ_NS PORT_WRITES SAMPLES LEVEL_CHANGES SETTLE_NS PROTOCOL_ERRORS TOO_FAST NOTES WIDGETS
//
// READ_NS is the time from the first port access to the last one before
// that paint, plus the settle wait after it: the start-up read as it
// happened (0 and no accesses for the bare dialog). PORT_WRITES counts the
// data and control writes, LEVEL_CHANGES those that moved a line (as the
// emulated port counts them), SETTLE_NS is the link's settle time. NOTES
// counts the message boxes dismissed, WIDGETS every widget under the
// window. With --census the widget census follows (see WriteCensus), then
// "end".
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "app/main_dialog.h"
#include "app/stop_signals.h"
#include "core/port_io.h"
#include "core/serial_link.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"
#include "toolkit/toolkit.h"

namespace {

using Clock = std::chrono::steady_clock;

// The emulated port with a stopwatch: the time of the first and of the last
// register access while armed, and how many of each kind there were. Costs
// one clock read per access, inside the span it measures, but for a change
// the link hands its own reading with: that reading is the time.
class TimedPort final : public core::PortIo {
 public:
  explicit TimedPort(core::PortIo& port) : port_(port) {}

  void Write(std::uint16_t address, std::uint8_t value) override {
    if (armed_) Stamp(writes_, Clock::now());
    port_.Write(address, value);
    TakeFaults();
  }
  bool WriteAt(std::uint16_t address, std::uint8_t value, Clock::time_point now) override {
    if (armed_) Stamp(writes_, now);
    const bool timed = port_.WriteAt(address, value, now);
    TakeFaults();
    return timed;
  }
  std::uint8_t Read(std::uint16_t address) override {
    if (armed_) Stamp(reads_, Clock::now());
    const std::uint8_t value = port_.Read(address);
    TakeFaults();
    return value;
  }
  std::uint16_t LptBase(unsigned index) override { return port_.LptBase(index); }
  std::string Name() const override { return port_.Name(); }
  std::string NoPortReason(unsigned index) override { return port_.NoPortReason(index); }

  // Accesses after this are no longer counted.
  void Disarm() { armed_ = false; }
  std::chrono::nanoseconds Span() const { return writes_ + reads_ == 0 ? std::chrono::nanoseconds(0) : last_ - first_; }
  unsigned long writes() const { return writes_; }
  unsigned long reads() const { return reads_; }

 private:
  void Stamp(unsigned long& count, Clock::time_point now) {
    if (writes_ + reads_ == 0) first_ = now;
    last_ = now;
    ++count;
  }
  // The link asks this port about faults, not the one behind it.
  void TakeFaults() {
    if (port_.FaultCount() == seen_faults_) return;
    seen_faults_ = port_.FaultCount();
    RecordFault(port_.LastFault());
  }

  core::PortIo& port_;
  bool armed_ = true;
  Clock::time_point first_{};
  Clock::time_point last_{};
  unsigned long writes_ = 0;
  unsigned long reads_ = 0;
  unsigned long seen_faults_ = 0;
};

// ------------------------------------------------------------------ census

// The widgets of a window by container and kind. Containers: "window" (the
// window's own children and those of group boxes and plain frames in it)
// and "page1".."pageN", the pages of its tab widget. A kind's internal
// children (a combo box's field and list, a tab widget's bar) are the
// kind's own cost, built alike on both sides, and are not walked.
struct KindCount {
  int count = 0;
  int hidden = 0;  // hidden by the program, not by a tab page in the back
  int items = 0;   // combo box entries
};
using CensusKey = std::pair<std::string, std::string>;  // container, kind
struct Census {
  QSize window;
  QRect tabs;
  int tab_widgets = 0;
  std::map<std::string, QSize> pages;
  std::map<CensusKey, KindCount> kinds;
};

// Most derived first: a QLabel is a QFrame, a QTabWidget a QWidget.
std::string KindOf(const QWidget* w) {
  if (qobject_cast<const QTabWidget*>(w)) return "QTabWidget";
  if (const auto* combo = qobject_cast<const QComboBox*>(w))
    return combo->isEditable() ? "QComboBox+edit" : "QComboBox";
  if (qobject_cast<const QCheckBox*>(w)) return "QCheckBox";
  if (qobject_cast<const QRadioButton*>(w)) return "QRadioButton";
  if (qobject_cast<const QPushButton*>(w)) return "QPushButton";
  if (qobject_cast<const QLineEdit*>(w)) return "QLineEdit";
  if (qobject_cast<const QProgressBar*>(w)) return "QProgressBar";
  if (qobject_cast<const QGroupBox*>(w)) return "QGroupBox";
  if (qobject_cast<const QLabel*>(w)) return "QLabel";
  // The toolkit's own classes add no meta-object: a page is a "QWidget".
  const char* name = w->metaObject()->className();
  if (std::strcmp(name, "QFrame") == 0 || std::strcmp(name, "QWidget") == 0) return name;
  return std::string("unknown:") + name;
}

void Walk(const QWidget* parent, const std::string& container, Census& census) {
  for (QObject* object : parent->children()) {
    auto* w = qobject_cast<QWidget*>(object);
    // Other windows (the saving dialog is a child of the main dialog) are
    // not part of this window's paint.
    if (w == nullptr || w->isWindow()) continue;
    const std::string kind = KindOf(w);
    KindCount& entry = census.kinds[{container, kind}];
    ++entry.count;
    if (w->isHidden()) ++entry.hidden;
    if (const auto* combo = qobject_cast<QComboBox*>(w)) entry.items += combo->count();
    if (const auto* tabs = qobject_cast<QTabWidget*>(w)) {
      ++census.tab_widgets;
      census.tabs = tabs->geometry();
      for (int page = 0; page < tabs->count(); ++page) {
        const std::string name = "page" + std::to_string(page + 1);
        census.pages[name] = tabs->widget(page)->size();
        Walk(tabs->widget(page), name, census);
      }
    } else if (kind == "QGroupBox" || kind == "QFrame" || kind == "QWidget") {
      Walk(w, container, census);
    }
  }
}

Census TakeCensus(const QWidget& window) {
  Census census;
  census.window = window.size();
  Walk(&window, "window", census);
  return census;
}

// One line each, sorted, so that two censuses compare as text:
//   window W H
//   tabs X Y W H
//   page CONTAINER W H
//   kind CONTAINER KIND COUNT HIDDEN ITEMS
std::string WriteCensus(const Census& census) {
  std::ostringstream text;
  text << "window " << census.window.width() << ' ' << census.window.height() << '\n';
  if (census.tab_widgets > 0) {
    text << "tabs " << census.tabs.x() << ' ' << census.tabs.y() << ' ' << census.tabs.width() << ' '
         << census.tabs.height() << '\n';
  }
  for (const auto& [name, size] : census.pages) {
    text << "page " << name << ' ' << size.width() << ' ' << size.height() << '\n';
  }
  for (const auto& [key, entry] : census.kinds) {
    text << "kind " << key.first << ' ' << key.second << ' ' << entry.count << ' ' << entry.hidden << ' ' << entry.items
         << '\n';
  }
  return text.str();
}

// Empty when the text is no census this probe can build.
std::optional<Census> ReadCensus(const std::string& text) {
  Census census;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string what;
    words >> what;
    if (what == "window") {
      int w = 0, h = 0;
      if (!(words >> w >> h)) return std::nullopt;
      census.window = QSize(w, h);
    } else if (what == "tabs") {
      int x = 0, y = 0, w = 0, h = 0;
      if (!(words >> x >> y >> w >> h)) return std::nullopt;
      census.tabs = QRect(x, y, w, h);
    } else if (what == "page") {
      std::string name;
      int w = 0, h = 0;
      if (!(words >> name >> w >> h) || name.rfind("page", 0) != 0) return std::nullopt;
      census.pages[name] = QSize(w, h);
    } else if (what == "kind") {
      std::string container, kind;
      KindCount entry;
      if (!(words >> container >> kind >> entry.count >> entry.hidden >> entry.items)) return std::nullopt;
      if (kind.rfind("unknown:", 0) == 0) return std::nullopt;
      if (kind == "QTabWidget") census.tab_widgets += entry.count;
      census.kinds[{container, kind}] = entry;
    } else if (!what.empty()) {
      return std::nullopt;
    }
  }
  if (census.tab_widgets > 1) return std::nullopt;  // one sheet, as the main dialog has
  for (const auto& [key, entry] : census.kinds) {
    if (key.first != "window" && !census.pages.contains(key.first)) return std::nullopt;
  }
  return census;
}

// ------------------------------------------------------------ bare window

QWidget* MakeWidget(const std::string& kind, int index, int items, QWidget* parent) {
  const QString n = QString::number(index + 1);
  if (kind == "QComboBox" || kind == "QComboBox+edit") {
    auto* combo = new QComboBox(parent);
    combo->setEditable(kind == "QComboBox+edit");
    QStringList entries;
    for (int i = 0; i < items; ++i) entries.append(QStringLiteral("Entry %1").arg(i + 1));
    combo->addItems(entries);
    return combo;
  }
  if (kind == "QCheckBox") return new QCheckBox(QStringLiteral("Check ") + n, parent);
  if (kind == "QRadioButton") return new QRadioButton(QStringLiteral("Radio ") + n, parent);
  if (kind == "QPushButton") return new QPushButton(QStringLiteral("Button ") + n, parent);
  if (kind == "QLineEdit") return new QLineEdit(QStringLiteral("Edit ") + n, parent);
  if (kind == "QProgressBar") {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 100);
    return bar;
  }
  if (kind == "QGroupBox") return new QGroupBox(QStringLiteral("Group ") + n, parent);
  if (kind == "QLabel") return new QLabel(QStringLiteral("Port ") + n, parent);
  if (kind == "QFrame") {
    auto* frame = new QFrame(parent);
    frame->setFrameStyle(QFrame::Box | QFrame::Plain);
    return frame;
  }
  return new QWidget(parent);
}

// Builds a container's widgets of every kind, spread over a grid that
// fills `area` (widgets of one kind side by side, as a page's columns are).
void BuildContainer(const Census& census, const std::string& container, QWidget* parent, QRect area) {
  int total = 0;
  for (const auto& [key, entry] : census.kinds) {
    if (key.first == container && key.second != "QTabWidget") total += entry.count;
  }
  if (total == 0) return;
  const double aspect = area.height() > 0 ? static_cast<double>(area.width()) / area.height() : 1.0;
  const int columns = std::max(1, static_cast<int>(std::ceil(std::sqrt(total * aspect))));
  const int rows = (total + columns - 1) / columns;
  const int cell_w = std::max(1, area.width() / columns);
  const int cell_h = std::max(1, area.height() / rows);
  int cell = 0;
  for (const auto& [key, entry] : census.kinds) {
    if (key.first != container || key.second == "QTabWidget") continue;
    for (int i = 0; i < entry.count; ++i, ++cell) {
      // The entries spread over the combo boxes as evenly as they go.
      const int items = entry.items / entry.count + (i < entry.items % entry.count ? 1 : 0);
      QWidget* w = MakeWidget(key.second, i, items, parent);
      // A control keeps its natural height, as a template's combo box and
      // one-line texts do; frames and group boxes fill their cell.
      const bool framing = key.second == "QGroupBox" || key.second == "QFrame" || key.second == "QWidget";
      const int height = framing ? cell_h : std::min(cell_h, std::max(1, w->sizeHint().height()));
      w->setGeometry(area.x() + (cell % columns) * cell_w, area.y() + (cell / columns) * cell_h, cell_w, height);
      if (i < entry.hidden) w->hide();
    }
  }
}

void BuildBare(QDialog& dialog, const Census& census) {
  dialog.setWindowTitle(QStringLiteral("bare"));
  dialog.setFixedSize(census.window);
  if (census.tab_widgets == 0) {
    BuildContainer(census, "window", &dialog, QRect(QPoint(0, 0), census.window));
    return;
  }
  // The window's own controls below the sheet, as the dialog buttons are.
  const int below = census.tabs.bottom() + 1;
  BuildContainer(census, "window", &dialog, QRect(0, below, census.window.width(), census.window.height() - below));
  auto* tabs = new QTabWidget(&dialog);
  tabs->setGeometry(census.tabs);
  // In page order: "page10" sorts before "page2".
  for (int page = 1; census.pages.contains("page" + std::to_string(page)); ++page) {
    const std::string name = "page" + std::to_string(page);
    const QSize size = census.pages.at(name);
    auto* widget = new QWidget;
    widget->setFixedSize(size);
    tabs->addTab(widget, QStringLiteral("Page %1").arg(page));
    BuildContainer(census, name, widget, QRect(QPoint(0, 0), size));
  }
}

// ----------------------------------------------------------------- report

// Dismisses every message box at its first paint, and reports the window
// once its first paint has run. The report is posted from the window's own
// paint event, so it goes out after that paint pass (the children's paint
// and the flush to the screen) is over.
class PaintReporter : public QObject {
 public:
  static constexpr const char* kDismissing = "startup_probe_dismissing";

  PaintReporter(int fd, bool census) : fd_(fd), census_(census) {}

  void Watch(QWidget* window, TimedPort* port, std::chrono::nanoseconds settle, const emu::EmulatedPort* emulated) {
    window_ = window;
    port_ = port;
    settle_ = settle;
    emulated_ = emulated;
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    auto* box = qobject_cast<QMessageBox*>(watched);
    if (box != nullptr && !box->property(kDismissing).toBool()) {
      box->setProperty(kDismissing, true);
      QMetaObject::invokeMethod(
          box,
          [this, box = QPointer<QMessageBox>(box)] {
            if (!box) return;
            ++notes_;
            box->accept();
          },
          Qt::QueuedConnection);
    } else if (box == nullptr && watched == window_ && !painted_) {
      painted_ = true;
      if (port_ != nullptr) port_->Disarm();
      if (emulated_ != nullptr) level_changes_ = emulated_->level_changes();
      QMetaObject::invokeMethod(
          this, [this] { Report(); }, Qt::QueuedConnection);
    }
    return false;
  }

 private:
  void Report() {
    const std::chrono::nanoseconds read = port_ != nullptr && port_->writes() + port_->reads() > 0
                                              ? port_->Span() + settle_
                                              : std::chrono::nanoseconds(0);
    const emu::EmulatedSwitch* device = emulated_ != nullptr ? &emulated_->device() : nullptr;
    char line[200];
    const int n = std::snprintf(line, sizeof line, "painted %lld %lu %lu %lu %lld %lu %lu %d %lld\n",
                                static_cast<long long>(read.count()), port_ ? port_->writes() : 0ul,
                                port_ ? port_->reads() : 0ul, level_changes_, static_cast<long long>(settle_.count()),
                                device ? device->protocol_errors() : 0ul, device ? device->too_fast_changes() : 0ul,
                                notes_, static_cast<long long>(window_->findChildren<QWidget*>().size()));
    if (write(fd_, line, static_cast<size_t>(n)) != n) std::_Exit(3);
    if (census_) {
      const std::string text = WriteCensus(TakeCensus(*window_)) + "end\n";
      if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
    }
    std::_Exit(0);
  }

  int fd_;
  bool census_;
  QWidget* window_ = nullptr;
  TimedPort* port_ = nullptr;
  std::chrono::nanoseconds settle_{0};
  const emu::EmulatedPort* emulated_ = nullptr;
  unsigned long level_changes_ = 0;  // at the first paint
  int notes_ = 0;
  bool painted_ = false;
};

// The offscreen platform says this for every window of fixed size; the
// probe's other messages go on to Qt's handler.
QtMessageHandler qt_handler = nullptr;
void QuietSizeHintNotice(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message == QLatin1String("This plugin does not support propagateSizeHints()")) return;
  if (qt_handler != nullptr) qt_handler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qt_handler = qInstallMessageHandler(QuietSizeHintNotice);
  const bool utility = std::strcmp(argv[1], "utility") == 0;
  const bool census =
      std::any_of(argv + 2, argv + argc - 1, [](const char* a) { return std::strcmp(a, "--census") == 0; });
  const int fd = std::atoi(argv[argc - 1]);
  QApplication qt(argc, argv);
  PaintReporter reporter(fd, census);
  qt.installEventFilter(&reporter);

  if (utility) {
    // As `trebo-utility --emulate-factory` starts, without the state file.
    // Declared before the dialog: its port holds on to the switch.
    emu::EmulatedSwitch device;
    device.RestoreFactoryValues();
    emu::EmulatedPort emulated(device);
    TimedPort port(emulated);
    app::StopSignals stop_signals;
    app::MainDialogOptions options;
    options.title_suffix = QStringLiteral(" - emulated switch, no hardware");
    options.stop_signals = &stop_signals;
    app::CMainDialog dialog(port, options);
    reporter.Watch(&dialog, &port, options.settle, &emulated);
    dialog.RunModal();
    return 0;
  }

  if (argc < 4) return 2;
  const std::optional<Census> shape = ReadCensus(argv[2]);
  if (!shape) {
    std::fprintf(stderr, "startup_probe: not a census this probe can build\n");
    return 2;
  }
  QDialog dialog;
  BuildBare(dialog, *shape);
  reporter.Watch(&dialog, nullptr, std::chrono::nanoseconds(0), nullptr);
  // The same note, shown the same way: owned by the still hidden window.
  tk::MessageBox(&dialog, QString::fromUtf8(app::kStartupNote), QStringLiteral("Note"));
  dialog.exec();
  return 0;
}
