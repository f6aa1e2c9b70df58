// Start-up probe: one process start of the utility on the emulated switch,
// or of a bare dialog with as many widgets, reporting on a pipe the moment
// its window is shown. Driven by startup_bench.
//
//   startup_probe utility FD   the main dialog (note dismissed at once)
//   startup_probe bare N FD    a bare QDialog with N child widgets
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/main_dialog.h"
#include "core/port_io.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"

namespace {

// Writes the dialog's widget count to the pipe when it is first shown.
class ShownReporter : public QObject {
 public:
  explicit ShownReporter(int fd) : fd_(fd) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && !reported_) {
      reported_ = true;
      const auto* widget = static_cast<QWidget*>(watched);
      const long count = widget->findChildren<QWidget*>().size();
      char line[32];
      const int n = std::snprintf(line, sizeof line, "%ld\n", count);
      if (write(fd_, line, static_cast<size_t>(n)) != n) std::_Exit(3);
      QTimer::singleShot(0, [] { std::_Exit(0); });
    }
    return false;
  }

 private:
  int fd_;
  bool reported_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);
  const bool utility = std::strcmp(argv[1], "utility") == 0;
  const int fd = std::atoi(argv[argc - 1]);
  ShownReporter reporter(fd);

  if (utility) {
    // Declared before the dialog: its port holds on to the switch.
    emu::EmulatedSwitch device;
    app::CMainDialog dialog(std::make_unique<emu::EmulatedPort>(device));
    dialog.installEventFilter(&reporter);
    // The start-up note is dismissed as soon as it shows.
    QTimer dismiss;
    QObject::connect(&dismiss, &QTimer::timeout, [] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
    });
    dismiss.start(1);
    dialog.RunModal();
    return 0;
  }

  const int widgets = argc > 3 ? std::atoi(argv[2]) : 1;
  QDialog dialog;
  dialog.setWindowTitle(QStringLiteral("bare"));
  for (int i = 0; i < widgets; ++i) {
    auto* label = new QLabel(QStringLiteral("Port %1").arg(i), &dialog);
    label->move((i % 20) * 30, (i / 20) * 16);
  }
  dialog.installEventFilter(&reporter);
  dialog.exec();
  return 0;
}
