// Building the port backend from the command line.
#include "app/backend.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "app/root_drop.h"
#include "emu/emulated_port.h"
#include "ports/direct_port.h"
#include "ports/ppdev_port.h"

namespace app {

Backend MakeBackend(const CommandLine& line) {
  Backend backend;
  if (line.emulate) {
    // As slow as hardware may be: a settle time below kEmulatedSwitchSettle
    // misreads, so the port test's measurement finds a real limit.
    backend.emulated_switch = std::make_unique<emu::EmulatedSwitch>(emu::kEmulatedSwitchSettle);
    backend.emulated_switch->SetMisreadWhenTooFast(true);
    backend.emulated_state = std::make_unique<emu::SwitchState>(
        *backend.emulated_switch, line.emulate_state.empty() ? emu::DefaultStatePath() : line.emulate_state,
        line.emulate_factory);
    auto port = std::make_unique<emu::EmulatedPort>(*backend.emulated_switch);
    // Refused as a real port held by another program is: the window and the
    // commands say why through the port's fault.
    if (!backend.emulated_state->refusal().empty()) port->RefuseAccess(backend.emulated_state->refusal());
    backend.port = std::move(port);
  } else if (line.direct_io) {
    auto port = std::make_unique<ports::DirectPort>();
    if (const std::optional<SudoCaller> caller = FindSudoCaller(getuid(), getenv("SUDO_UID"), getenv("SUDO_GID"))) {
      backend.refusal = OpenPortThenDropRoot(*port, static_cast<unsigned>(line.port_index), *caller);
    }
    backend.port = std::move(port);
  } else {
    backend.port = std::make_unique<ports::PpdevPort>();
  }
  return backend;
}

std::string EmulatedSwitchNote(const Backend& backend) {
  // A refused switch is told of where the port's fault is shown, once.
  if (!backend.emulated_state || !backend.emulated_state->refusal().empty()) return {};
  std::string note = "emulated switch, no hardware: settings from " + backend.emulated_state->loaded_from();
  if (!backend.emulated_state->problem().empty()) note += "\n  " + backend.emulated_state->problem();
  return note;
}

std::string EmulatedSwitchForgets(const Backend& backend, const CommandLine& line) {
  if (!backend.emulated_state || !backend.emulated_state->refusal().empty()) return {};
  if (backend.emulated_state->cannot_remember().empty()) return {};
  // The other commands never commit: they go on, and the note says why the
  // switch keeps nothing.
  if (line.command != Command::kRestore && line.command != Command::kWindow) return {};
  const std::string what = line.command == Command::kRestore ? "what restore commits" : "what a save commits";
  return "nothing was done: the emulated switch could not keep " + what + ": " +
         backend.emulated_state->cannot_remember();
}

std::string EmulatedCommitLost(const Backend& backend) {
  if (!backend.emulated_state || !backend.emulated_state->lost_commit()) return {};
  return "the emulated switch took the commit but could not keep it: " + backend.emulated_state->problem() +
         "; the next run starts without it";
}

}  // namespace app
