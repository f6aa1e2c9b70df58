// The application object.
#include "app/utility_app.h"

#include <QApplication>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/display_check.h"
#include "app/main_dialog.h"
#include "app/stop_signals.h"
#include "core/port_io.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"
#include "ports/direct_port.h"
#include "ports/ppdev_port.h"

namespace app {

int CUtilityApp::Run(int argc, char** argv) {
  // The command line is ours alone and is read before Qt starts, so --help,
  // --version and a usage error work without a display. Qt gets no options.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string program = argc > 0 ? argv[0] : "trebo-utility";

  const CommandLine line = ParseCommandLine(args);
  if (!line.error.empty()) {
    std::cerr << program << ": " << line.error << "\n" << UsageText(program);
    return 2;
  }
  if (line.help) {
    std::cout << UsageText(program);
    return 0;
  }
  if (line.version) {
    std::cout << kVersionText << "\n";
    return 0;
  }

  // Qt aborts without a display; say why and what works without one.
  if (const std::string reason = MissingDisplayReason(ProcessDisplayEnvironment()); !reason.empty()) {
    std::cerr << NoDisplayText(program, reason);
    return 1;
  }
  QGuiApplication::setDesktopFileName(QStringLiteral(TREBO_APP_ID));

  int qt_argc = 1;
  char* qt_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("trebo-utility"), nullptr};
  QApplication qt(qt_argc, qt_argv);

  MainDialogOptions options;
  std::unique_ptr<emu::EmulatedSwitch> emulated_switch;
  std::unique_ptr<core::PortIo> backend;
  if (line.emulate) {
    emulated_switch = std::make_unique<emu::EmulatedSwitch>();
    backend = std::make_unique<emu::EmulatedPort>(*emulated_switch);
    options.title_suffix = QStringLiteral(" - emulated switch, no hardware");
  } else if (line.direct_io) {
    backend = std::make_unique<ports::DirectPort>();
  } else {
    backend = std::make_unique<ports::PpdevPort>();
  }
  StopSignals stop_signals;
  options.stop_signals = &stop_signals;
  CMainDialog dialog(std::move(backend), options);
  dialog.RunModal();
  if (!dialog.stop_report().empty()) {
    std::cerr << program << ": " << SignalName(stop_signals.signal_number()) << ": " << dialog.stop_report()
              << "\n";
    return kExitInterrupted;
  }
  return 0;
}

}  // namespace app
