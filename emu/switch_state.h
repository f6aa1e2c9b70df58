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

// The lock file that keeps a second copy of the program off the emulated
// switch kept in `state_path`: the state path with ".lock" added. It sits
// beside the state file rather than being it, because a store replaces the
// state file by a rename and a lock on the old one would hold nothing.
std::string StateLockPath(const std::string& state_path);

// Holds the emulated switch for the program's life, one program at a time:
// an exclusive flock on the lock file, which also carries the holder's
// process id. Loads the file into the switch at construction and writes the
// switch's registers to it after every commit pulse of the full three
// seconds whose checksum the switch accepted.
class SwitchState {
 public:
  // `factory`: the switch keeps its factory values; the file is replaced at
  // the next commit. A file that is refused is left alone for this run.
  // When another copy holds the lock, nothing is loaded or ever written and
  // refusal() says so.
  SwitchState(EmulatedSwitch& device, std::string path, bool factory);
  // Gives the lock back.
  ~SwitchState();
  SwitchState(const SwitchState&) = delete;
  SwitchState& operator=(const SwitchState&) = delete;

  const std::string& path() const { return path_; }
  // One line on where the switch's settings came from ("... from FILE").
  const std::string& loaded_from() const { return loaded_from_; }
  // Why the file was not used or not written; empty when all went well.
  const std::string& problem() const { return problem_; }
  // Why this program may not use the emulated switch at all: another copy
  // holds it (named by its process id where the lock file tells it), and
  // what to do; empty when this one holds it or keeps no state.
  const std::string& refusal() const { return refusal_; }

  // Why a commit on this switch would not be kept in its file, with what to
  // do; empty when it would. Known at construction, before anything is
  // done: no file at all, no lock to be had, a folder that cannot be made
  // or written, a name that is a directory or goes through a file, or a
  // file that could not be read and is left alone.
  const std::string& cannot_remember() const { return cannot_remember_; }
  // A whole commit with a good checksum was taken by the switch and then
  // not written to the file (problem() says why): the next run starts
  // without it.
  bool lost_commit() const { return lost_commit_; }

  // Writes the registers now; false with problem() set when it failed.
  bool Store();

 private:
  // Takes the lock, writing this process's id into the file; false with
  // refusal_ (another copy) or problem_ (no lock to be had) set.
  bool Lock();
  // Creates the new file a store would write, beside the state file, and
  // removes it again: empty, or why that cannot be done.
  std::string ProbeWrite();

  EmulatedSwitch& device_;
  std::string path_;
  std::string loaded_from_;
  std::string problem_;
  std::string refusal_;
  std::string cannot_remember_;
  int lock_fd_ = -1;
  bool writable_ = true;
  bool lost_commit_ = false;
};

}  // namespace emu
