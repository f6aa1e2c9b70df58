// The emulated switch's registers kept between runs, in the configuration
// file format, so that a save made on it shows at the next start.
#pragma once

#include <string>

#include "emu/emulated_switch.h"

namespace emu {

// $XDG_STATE_HOME/trebo-utility/emulated-switch.conf, with ~/.local/state
// for an unset or relative XDG_STATE_HOME; empty when neither it nor HOME
// is set.
std::string DefaultStatePath();

// Loads the file into the switch at construction and writes the switch's
// registers to it after every commit pulse of the full three seconds whose
// checksum the switch accepted.
class SwitchState {
 public:
  // `factory`: the switch keeps its factory values; the file is replaced at
  // the next commit. A file that is refused is left alone for this run.
  SwitchState(EmulatedSwitch& device, std::string path, bool factory);
  ~SwitchState();
  SwitchState(const SwitchState&) = delete;
  SwitchState& operator=(const SwitchState&) = delete;

  const std::string& path() const { return path_; }
  // One line on where the switch's settings came from ("... from FILE").
  const std::string& loaded_from() const { return loaded_from_; }
  // Why the file was not used or not written; empty when all went well.
  const std::string& problem() const { return problem_; }

  // Writes the registers now; false with problem() set when it failed.
  bool Store();

 private:
  EmulatedSwitch& device_;
  std::string path_;
  std::string loaded_from_;
  std::string problem_;
  bool writable_ = true;
};

}  // namespace emu
