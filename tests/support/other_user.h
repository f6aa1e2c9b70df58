// A second account for the tests that show how the program behaves beside
// another user of the PC: the account `nobody`, acted as from a child
// process that gives up root for it, as `setpriv --reuid=65534
// --regid=65534 --clear-groups` would.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace test_support {

struct OtherUser {
  uid_t uid;
  gid_t gid;
};

// `nobody`, when this test runs as root and the account exists; otherwise
// why not, for GTEST_SKIP.
inline std::optional<OtherUser> FindOtherUser(std::string& why_not) {
  if (::geteuid() != 0) {
    why_not = "needs root, to act as a second user (nobody) against a run as root";
    return std::nullopt;
  }
  const passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr) {
    why_not = "the account nobody does not exist here";
    return std::nullopt;
  }
  return OtherUser{entry->pw_uid, entry->pw_gid};
}

// Runs `action` as `user` in a child process: true when it returned true
// there. Nothing the child does changes this process.
inline bool AsUser(const OtherUser& user, const std::function<bool()>& action) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(2);
    ::_exit(action() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace test_support
