// The application object.
#include "app/utility_app.h"

#include <QApplication>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/backend.h"
#include "app/cli.h"
#include "app/command_line.h"
#include "app/confirmed_change.h"
#include "app/display_check.h"
#include "app/exit_codes.h"
#include "app/main_dialog.h"
#include "app/stop_signals.h"
#include "core/serial_link.h"
#include "core/wire_trace.h"

namespace app {
namespace {

// --trace FILE: the VCD file and its log beside it. False, said on stderr,
// when they cannot be written; then nothing is done at all.
bool OpenTrace(const CommandLine& line, const std::string& program, core::WireTrace& trace) {
  if (line.trace.empty()) return true;
  if (const std::string error = trace.Open(line.trace, core::WireTraceLogPath(line.trace)); !error.empty()) {
    std::cerr << program << ": nothing was done: the trace cannot be written: " << error << "\n";
    return false;
  }
  return true;
}

// The trace files get their names only now; a failure leaves the run's own
// result as it is.
void CloseTrace(const std::string& program, core::WireTrace& trace) {
  if (const std::string error = trace.Close(); !error.empty()) {
    std::cerr << program << ": the trace was not written: " << error << "\n";
  }
}

}  // namespace

int CUtilityApp::Run(int argc, char** argv) {
  // The command line is ours alone and is read before Qt starts, so --help,
  // --version and a usage error work without a display. Qt gets no options.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // One name for every message, however the program was started, so that
  // scripts can match it.
  const std::string program = kProgramName;

  if (IsRevertProcess(args)) return RunRevertProcess(args, &stop_signals_.requested());
  const CommandLine line = ParseCommandLine(args);
  if (!line.error.empty()) {
    std::cerr << program << ": " << line.error << "\nTry '" << program << " --help' for more information.\n";
    return kExitUsage;
  }
  if (line.help) {
    std::cout << UsageText(program);
    return 0;
  }
  if (line.version) {
    std::cout << kVersionText << "\n";
    return 0;
  }

  if (line.command != Command::kWindow) return RunConsoleCommand(line, program);

  if (stop_signals_.Requested()) return EndBeforeAnyTransfer(program);
  // Qt aborts without a display; say why and what works without one.
  if (const std::string reason = MissingDisplayReason(ProcessDisplayEnvironment()); !reason.empty()) {
    std::cerr << NoDisplayText(program, reason);
    return 1;
  }
  QGuiApplication::setDesktopFileName(QStringLiteral(TREBO_APP_ID));

  int qt_argc = 1;
  char* qt_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("trebo-utility"), nullptr};
  // A signal from here on reaches the window through the stop request's
  // pipe once its event loop runs, and ends it before the start-up read.
  QApplication qt(qt_argc, qt_argv);

  Backend backend = MakeBackend(line);
  if (const std::string note = EmulatedSwitchNote(backend); !note.empty()) std::cerr << program << ": " << note << "\n";
  MainDialogOptions options;
  if (line.emulate) options.title_suffix = QStringLiteral(" - emulated switch, no hardware");
  options.start_port = static_cast<std::uint16_t>(line.port_index);
  if (line.settle_us) options.settle = std::chrono::microseconds(*line.settle_us);
  options.stop_signals = &stop_signals_;
  AddPendingChangeChecks(options, line);
  core::WireTrace trace;
  if (!OpenTrace(line, program, trace)) return kExitFile;
  if (trace.is_open()) options.trace = &trace;
  CMainDialog dialog(std::move(backend.port), options);
  dialog.RunModal();
  CloseTrace(program, trace);
  if (!dialog.stop_report().empty()) {
    std::cerr << program << ": " << SignalName(stop_signals_.signal_number()) << ": " << dialog.stop_report() << "\n";
    return kExitInterrupted;
  }
  return kExitOk;
}

int CUtilityApp::RunConsoleCommand(const CommandLine& line, const std::string& program) {
  // Before the backend, which opens the port or the emulated switch's lock.
  if (stop_signals_.Requested()) return EndBeforeAnyTransfer(program);
  Backend backend = MakeBackend(line);
  if (const std::string note = EmulatedSwitchNote(backend); !note.empty()) std::cerr << program << ": " << note << "\n";
  // The last moment before anything is written, the trace included; a
  // request after it is the command's to report.
  if (stop_signals_.Requested()) return EndBeforeAnyTransfer(program);
  core::SerialLink link(std::move(backend.port));
  if (line.settle_us) link.SetLineSettleTime(std::chrono::microseconds(*line.settle_us));
  link.SetStopRequest(&stop_signals_.requested());
  core::WireTrace trace;
  if (!OpenTrace(line, program, trace)) return kExitFile;
  if (trace.is_open()) link.SetTrace(&trace);
  link.SelectPort(static_cast<std::uint16_t>(line.port_index));
  const int code = RunCommand(line, link, std::cout, std::cerr);
  if (code == kExitInterrupted)
    std::cerr << program << ": ended by " << SignalName(stop_signals_.signal_number()) << "\n";
  link.SetTrace(nullptr);
  CloseTrace(program, trace);
  return code;
}

int CUtilityApp::EndBeforeAnyTransfer(const std::string& program) const {
  std::cerr << program << ": ended by " << SignalName(stop_signals_.signal_number())
            << " before anything was done: the switch was neither read nor written, and no file was written.\n";
  return kExitInterrupted;
}

}  // namespace app
