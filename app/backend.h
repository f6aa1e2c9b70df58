// The port backend the command line asks for: ppdev (default), direct I/O,
// or the emulated switch with its kept state, as slow as hardware may be
// (emu::kEmulatedSwitchSettle). The window and the commands both take
// theirs from here.
#pragma once

#include <memory>
#include <string>

#include "app/command_line.h"
#include "core/port_io.h"
#include "emu/emulated_switch.h"
#include "emu/switch_state.h"

namespace app {

struct Backend {
  // Declared before the port that is cabled to it, so it goes after it.
  std::unique_ptr<emu::EmulatedSwitch> emulated_switch;
  std::unique_ptr<emu::SwitchState> emulated_state;
  std::unique_ptr<core::PortIo> port;
  // Why the run must not go on: under sudo with --direct-io, root could not
  // be given up. Empty otherwise.
  std::string refusal;
};

// With --direct-io under sudo the start port is acquired as root and root
// is then given up for the rest of the run (app/root_drop.h).
Backend MakeBackend(const CommandLine& line);

// For stderr, once at start: where the emulated switch's settings came
// from and where they are kept; empty for a real port, and for an emulated
// switch that another copy holds (its port's fault says that).
std::string EmulatedSwitchNote(const Backend& backend);

// Why the run must not start: its command can commit settings to the
// emulated switch (restore, or a save in the window) and the switch could
// not keep them, so a commit would be reported and then forgotten. Empty
// otherwise, and for a real port.
std::string EmulatedSwitchForgets(const Backend& backend, const CommandLine& line);

// For stderr at the end of a run in which the emulated switch took a
// commit and then could not keep it; empty otherwise.
std::string EmulatedCommitLost(const Backend& backend);

}  // namespace app
