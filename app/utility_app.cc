// The application object.
#include "app/utility_app.h"

#include <QApplication>
#include <QStringList>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/main_dialog.h"
#include "core/port_io.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"
#include "ports/direct_port.h"
#include "ports/ppdev_port.h"

namespace app {

int CUtilityApp::Run(int argc, char** argv) {
  QApplication qt(argc, argv);  // takes Qt's own options (-platform ...) out first
  std::vector<std::string> args;
  const QStringList rest = QCoreApplication::arguments();
  for (qsizetype i = 1; i < rest.size(); ++i) args.push_back(rest[i].toStdString());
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
  core::InstallPortIo(backend.get());

  {
    CMainDialog dialog(options);
    dialog.RunModal();
  }
  core::InstallPortIo(nullptr);
  return 0;
}

}  // namespace app
