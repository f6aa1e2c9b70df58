// Root only where it is needed: a run with --direct-io under sudo takes the
// port's I/O permission as root, then goes on as the user who called sudo,
// for the window, every file it writes and the trace.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace ports {
class DirectPort;
}

namespace app {

// The user who called sudo.
struct SudoCaller {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // from the user database; empty where it has none
  std::string home;  // likewise
};

// The user who called sudo when the real uid is 0 and `sudo_uid` and
// `sudo_gid` (SUDO_UID and SUDO_GID, nullptr when unset) are numbers that
// name a user other than root; nothing otherwise (root logged in as root,
// no sudo, a value that is no id).
std::optional<SudoCaller> FindSudoCaller(uid_t real_uid, const char* sudo_uid, const char* sudo_gid);

// Gives up root for good: the caller's supplementary groups (theirs from
// the group database, or none), then their group and their user as real,
// effective and saved ids, then checks that no id is root's any more and
// that a way back (setuid(0)) is refused. HOME, USER and LOGNAME become the
// caller's. Empty, or what failed; the process must then not go on.
std::string DropRootTo(const SudoCaller& caller);

// Acquires `port`'s port `index` while still root (the I/O permission, the
// device claim and the lock file, which need it), then drops root through
// `drop`. The port's own fault stays recorded where it could not be had.
// Empty, or why root could not be given up.
std::string OpenPortThenDropRoot(ports::DirectPort& port, unsigned index, const SudoCaller& caller,
                                 const std::function<std::string(const SudoCaller&)>& drop = DropRootTo);

}  // namespace app
