// Giving up root after the direct-I/O port is held.
#include "app/root_drop.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/safe_file.h"
#include "ports/direct_port.h"

namespace app {
namespace {

// A decimal id as sudo writes it: digits only, within the type.
template <typename Id>
std::optional<Id> ParseId(const char* text) {
  if (text == nullptr || text[0] == '\0') return std::nullopt;
  const std::string_view digits(text);
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const Id id = static_cast<Id>(value);
  if (static_cast<unsigned long long>(id) != value || id == static_cast<Id>(-1)) return std::nullopt;
  return id;
}

std::string Failed(const std::string& what) {
  return "cannot give up root (" + what + ": " + std::strerror(errno) +
         "), and this program does not go on as root under sudo: nothing was done. Run it as root without sudo, or "
         "leave out --direct-io to use /dev/parportN as your own user";
}

}  // namespace

std::optional<SudoCaller> FindSudoCaller(uid_t real_uid, const char* sudo_uid, const char* sudo_gid) {
  if (real_uid != 0) return std::nullopt;
  const std::optional<uid_t> uid = ParseId<uid_t>(sudo_uid);
  const std::optional<gid_t> gid = ParseId<gid_t>(sudo_gid);
  if (!uid || !gid || *uid == 0) return std::nullopt;
  SudoCaller caller;
  caller.uid = *uid;
  caller.gid = *gid;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    caller.name = found->pw_name;
    caller.home = found->pw_dir;
  }
  return caller;
}

std::string DropRootTo(const SudoCaller& caller) {
  // Groups first, while the process may still change them.
  if (!caller.name.empty()) {
    if (::initgroups(caller.name.c_str(), caller.gid) != 0) return Failed("initgroups");
  } else if (::setgroups(0, nullptr) != 0) {
    return Failed("setgroups");
  }
  if (::setresgid(caller.gid, caller.gid, caller.gid) != 0) return Failed("setresgid");
  if (::setresuid(caller.uid, caller.uid, caller.uid) != 0) return Failed("setresuid");
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) return Failed("getresuid");
  if (ruid != caller.uid || euid != caller.uid || suid != caller.uid || rgid != caller.gid || egid != caller.gid ||
      sgid != caller.gid) {
    errno = EPERM;
    return Failed("the ids did not change");
  }
  // Irreversible: a process that could become root again has not given it up.
  if (::setuid(0) == 0 || ::seteuid(0) == 0) {
    errno = EPERM;
    return Failed("root could be taken back");
  }
  if (!caller.home.empty()) ::setenv("HOME", caller.home.c_str(), 1);
  if (!caller.name.empty()) {
    ::setenv("USER", caller.name.c_str(), 1);
    ::setenv("LOGNAME", caller.name.c_str(), 1);
  }
  return {};
}

std::string OpenPortThenDropRoot(ports::DirectPort& port, unsigned index, const SudoCaller& caller,
                                 const std::function<std::string(const SudoCaller&)>& drop) {
  // Whether or not the port could be had, root is given up: a port that
  // failed says why in its fault, as it would without sudo.
  port.Open(index);
  if (std::string error = drop(caller); !error.empty()) return error;
  port.RootGivenUp(core::UserText(caller.uid));
  return {};
}

}  // namespace app
