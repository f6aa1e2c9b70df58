// Building the port backend from the command line.
#include "app/backend.h"

#include "emu/emulated_port.h"
#include "ports/direct_port.h"
#include "ports/ppdev_port.h"

namespace app {

Backend MakeBackend(const CommandLine& line) {
  Backend backend;
  if (line.emulate) {
    backend.emulated_switch = std::make_unique<emu::EmulatedSwitch>();
    backend.emulated_state = std::make_unique<emu::SwitchState>(
        *backend.emulated_switch, line.emulate_state.empty() ? emu::DefaultStatePath() : line.emulate_state,
        line.emulate_factory);
    backend.port = std::make_unique<emu::EmulatedPort>(*backend.emulated_switch);
  } else if (line.direct_io) {
    backend.port = std::make_unique<ports::DirectPort>();
  } else {
    backend.port = std::make_unique<ports::PpdevPort>();
  }
  return backend;
}

std::string EmulatedSwitchNote(const Backend& backend) {
  if (!backend.emulated_state) return {};
  std::string note = "emulated switch, no hardware: settings from " + backend.emulated_state->loaded_from();
  if (!backend.emulated_state->problem().empty()) note += "\n  " + backend.emulated_state->problem();
  return note;
}

}  // namespace app
