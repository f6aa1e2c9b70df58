// The application object.
#include "app/utility_app.h"

#include <QApplication>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/backend.h"
#include "app/cli.h"
#include "app/command_line.h"
#include "app/confirmed_change.h"
#include "app/display_check.h"
#include "app/exit_codes.h"
#include "app/json_report.h"
#include "app/main_dialog.h"
#include "app/stop_signals.h"
#include "core/serial_link.h"
#include "core/wire_trace.h"

namespace app {
namespace {

// --trace FILE: the VCD file and its log beside it. The exit code when
// they cannot be written, or when a file already holds one of the names:
// nothing is then done at all. An earlier trace is refused rather than
// replaced, as the log's name is one the user did not type, and a trace
// kept under another name would be one no script finds.
int OpenTrace(const CommandLine& line, const std::string& program, core::WireTrace& trace) {
  if (line.trace.empty()) return kExitOk;
  if (const std::string error = trace.Open(line.trace, core::WireTraceLogPath(line.trace)); !error.empty()) {
    const std::string message = "nothing was done: the trace cannot be written: " + error;
    std::cerr << program << ": " << message << "\n";
    if (line.json) std::cout << EarlyEndDocument(line, kExitFile, ResultWord(session::Kind::kFileRefused), "file", message);
    return kExitFile;
  }
  const std::vector<std::string> taken = trace.replaced_files();
  if (taken.empty()) return kExitOk;
  trace.Abandon();
  std::string message = "nothing was done: --trace " + line.trace + " would replace ";
  for (std::size_t i = 0; i < taken.size(); ++i) message += (i == 0 ? "" : " and ") + taken[i];
  message += std::string(", which ") + (taken.size() == 1 ? "exists" : "exist") +
             " already. Move or remove the earlier trace, or name another file.";
  std::cerr << program << ": " << message << "\n";
  if (line.json) std::cout << EarlyEndDocument(line, kExitUsage, kResultUsage, "file", message);
  return kExitUsage;
}

// `document`, the --json document of a run that succeeded, as that of a
// file that could not be written: the emulated switch's state, `lost`
// saying why. Left as it is when it is not one.
std::string LostCommitDocument(const std::string& document, const std::string& lost) {
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(document, nullptr, false);
  if (!json.is_object() || !json.contains("message") || !json["message"].is_string()) return document;
  json["result"] = ResultWord(session::Kind::kFileRefused);
  json["exit_code"] = kExitFile;
  json["cause"] = "file";
  json["message"] = json["message"].get<std::string>() + " But " + lost + ".";
  return json.dump(2) + "\n";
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
    if (line.json) std::cout << EarlyEndDocument(line, kExitUsage, kResultUsage, nullptr, line.error);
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

  if (stop_signals_.Requested()) return EndBeforeAnyTransfer(line, program);
  // Qt aborts without a display; say why and what works without one.
  if (const std::string reason = MissingDisplayReason(ProcessDisplayEnvironment()); !reason.empty()) {
    std::cerr << NoDisplayText(program, reason);
    return 1;
  }
  // Before Qt: under sudo with --direct-io the window must not run as root.
  Backend backend = MakeBackend(line);
  if (!backend.refusal.empty()) {
    std::cerr << program << ": " << backend.refusal << "\n";
    return kExitNoSwitch;
  }
  if (const std::string why = EmulatedSwitchForgets(backend, line); !why.empty()) {
    std::cerr << program << ": " << why << "\n";
    return kExitFile;
  }
  if (const std::string note = EmulatedSwitchNote(backend); !note.empty() && line.verbosity != Verbosity::kQuiet)
    std::cerr << program << ": " << note << "\n";
  QGuiApplication::setDesktopFileName(QStringLiteral(TREBO_APP_ID));

  int qt_argc = 1;
  char* qt_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("trebo-utility"), nullptr};
  // A signal from here on reaches the window through the stop request's
  // pipe once its event loop runs, and ends it before the start-up read.
  QApplication qt(qt_argc, qt_argv);
  MainDialogOptions options;
  if (line.emulate) options.title_suffix = QStringLiteral(" - emulated switch, no hardware");
  options.start_port = static_cast<std::uint16_t>(line.port_index);
  if (line.settle_us) options.settle = std::chrono::microseconds(*line.settle_us);
  options.stop_signals = &stop_signals_;
  AddPendingChangeChecks(options, line);
  options.commit_not_kept = [&backend] { return EmulatedCommitLost(backend); };
  core::WireTrace trace;
  if (const int code = OpenTrace(line, program, trace); code != kExitOk) return code;
  if (trace.is_open()) options.trace = &trace;
  CMainDialog dialog(std::move(backend.port), options);
  dialog.RunModal();
  CloseTrace(program, trace);
  const std::string lost = EmulatedCommitLost(backend);
  if (!lost.empty()) std::cerr << program << ": " << lost << "\n";
  if (!dialog.stop_report().empty()) {
    std::cerr << program << ": " << SignalName(stop_signals_.signal_number()) << ": " << dialog.stop_report() << "\n";
    return kExitInterrupted;
  }
  return lost.empty() ? kExitOk : kExitFile;
}

int CUtilityApp::RunConsoleCommand(const CommandLine& line, const std::string& program) {
  // Before the backend, which opens the port or the emulated switch's lock.
  if (stop_signals_.Requested()) return EndBeforeAnyTransfer(line, program);
  Backend backend = MakeBackend(line);
  if (!backend.refusal.empty()) {
    std::cerr << program << ": " << backend.refusal << "\n";
    if (line.json)
      std::cout << EarlyEndDocument(line, kExitNoSwitch, ResultWord(session::Kind::kNoSwitch), "port-fault", backend.refusal);
    return kExitNoSwitch;
  }
  if (const std::string why = EmulatedSwitchForgets(backend, line); !why.empty()) {
    std::cerr << program << ": " << why << "\n";
    if (line.json) std::cout << EarlyEndDocument(line, kExitFile, ResultWord(session::Kind::kFileRefused), "file", why);
    return kExitFile;
  }
  if (const std::string note = EmulatedSwitchNote(backend); !note.empty() && line.verbosity != Verbosity::kQuiet)
    std::cerr << program << ": " << note << "\n";
  // The last moment before anything is written, the trace included; a
  // request after it is the command's to report.
  if (stop_signals_.Requested()) return EndBeforeAnyTransfer(line, program);
  core::SerialLink link(std::move(backend.port));
  if (line.settle_us) link.SetLineSettleTime(std::chrono::microseconds(*line.settle_us));
  link.SetStopRequest(&stop_signals_.requested());
  core::WireTrace trace;
  if (const int code = OpenTrace(line, program, trace); code != kExitOk) return code;
  if (trace.is_open()) link.SetTrace(&trace);
  link.SelectPort(static_cast<std::uint16_t>(line.port_index));
  // Under --json on the emulated switch the document waits here, so that a
  // commit the switch could not keep still changes its verdict.
  std::ostringstream held;
  const bool hold = line.json && backend.emulated_state != nullptr;
  int code = RunCommand(line, link, hold ? static_cast<std::ostream&>(held) : std::cout, std::cerr);
  if (code == kExitInterrupted)
    std::cerr << program << ": ended by " << SignalName(stop_signals_.signal_number()) << "\n";
  link.SetTrace(nullptr);
  CloseTrace(program, trace);
  // The command's own report stands; a commit the emulated switch then
  // lost makes an otherwise good run fail.
  std::string document = held.str();
  if (const std::string lost = EmulatedCommitLost(backend); !lost.empty()) {
    std::cerr << program << ": " << lost << "\n";
    if (code == kExitOk) {
      code = kExitFile;
      if (hold) document = LostCommitDocument(document, lost);
    }
  }
  if (hold) std::cout << document << std::flush;
  return code;
}

int CUtilityApp::EndBeforeAnyTransfer(const CommandLine& line, const std::string& program) const {
  const std::string message = std::string("ended by ") + SignalName(stop_signals_.signal_number()) +
                              " before anything was done: the switch was neither read nor written, and no file was "
                              "written.";
  std::cerr << program << ": " << message << "\n";
  if (line.json) {
    std::cout << EarlyEndDocument(line, kExitInterrupted, ResultWord(session::Kind::kInterrupted), "stop-request",
                                  message);
  }
  return kExitInterrupted;
}

}  // namespace app
