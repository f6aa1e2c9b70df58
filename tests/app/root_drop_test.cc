// Giving up root under sudo: who the caller is, the order of port and drop
// against a fake kernel, and the drop itself on this machine.
#include "app/root_drop.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__i386__) || defined(__x86_64__)
#include <sys/io.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ports/direct_port.h"
#include "tests/ports/fake_kernel.h"
#include "tests/support/other_user.h"

namespace app {
namespace {

using ::testing::HasSubstr;

TEST(FindSudoCallerTest, OnlyARootProcessWithAnotherUsersIdsHasACallerToDropTo) {
  struct Case {
    const char* name;
    uid_t real_uid;
    const char* sudo_uid;
    const char* sudo_gid;
    std::optional<uid_t> caller;
  };
  const Case cases[] = {
      {"sudo by a user", 0, "1000", "1001", 1000},
      {"no sudo", 0, nullptr, nullptr, std::nullopt},
      {"sudo by root", 0, "0", "0", std::nullopt},
      {"not root (sudo -u someone)", 1000, "1000", "1000", std::nullopt},
      {"group missing", 0, "1000", nullptr, std::nullopt},
      {"empty", 0, "", "", std::nullopt},
      {"not a number", 0, "alice", "1000", std::nullopt},
      {"trailing text", 0, "1000x", "1000", std::nullopt},
      {"negative", 0, "-1", "1000", std::nullopt},
      {"beyond the id type", 0, "4294967296", "1000", std::nullopt},
      {"the id that means no id", 0, "4294967295", "1000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<SudoCaller> caller = FindSudoCaller(c.real_uid, c.sudo_uid, c.sudo_gid);
    ASSERT_EQ(caller.has_value(), c.caller.has_value());
    if (caller) {
      EXPECT_EQ(caller->uid, *c.caller);
      EXPECT_EQ(caller->gid, 1001u);
    }
  }
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return;
  const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
  const std::optional<SudoCaller> named = FindSudoCaller(0, uid.c_str(), gid.c_str());
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->name, "nobody");
  EXPECT_EQ(named->home, nobody->pw_dir);
}

// The port's I/O permission, claim and lock are taken while root, and only
// then is root given up; the port keeps working, other ports are refused.
TEST(OpenPortThenDropRootTest, ThePortIsHeldBeforeRootIsGivenUp) {
  ports_test::FakeKernel kernel;
  kernel.AddPort(0, 0x378);
  kernel.AddPort(1, 0x278);
  ports::DirectPort port(kernel.Direct());
  SudoCaller alice{1000, 1000, "alice", "/home/alice"};
  std::size_t ioperms_at_drop = 0;
  bool claimed_at_drop = false;
  const std::string error = OpenPortThenDropRoot(port, 0, alice, [&](const SudoCaller& caller) {
    EXPECT_EQ(caller.uid, 1000u);
    ioperms_at_drop = kernel.ioperms.size();
    claimed_at_drop = kernel.ClaimerOf("/dev/parport0") != -1;
    kernel.euid = 1000;
    return std::string();
  });
  EXPECT_EQ(error, "");
  EXPECT_EQ(ioperms_at_drop, 1u);
  EXPECT_TRUE(claimed_at_drop);
  port.Write(0x378, 0x0F);
  EXPECT_EQ(port.FaultCount(), 0u);
  EXPECT_FALSE(port.Open(1));
  EXPECT_THAT(port.LastFault(), HasSubstr("needs root, which this program gave up after opening its start port"));
  EXPECT_EQ(kernel.bad_calls, 0);
}

// A start port that could not be had keeps its own reason after the drop,
// and a drop that fails is passed on for the program to stop.
TEST(OpenPortThenDropRootTest, AFailedPortKeepsItsReasonAndAFailedDropIsReported) {
  ports_test::FakeKernel kernel;
  kernel.AddPort(0, 0x378);
  kernel.ioperm_error[0x378] = ENOSYS;
  ports::DirectPort port(kernel.Direct());
  SudoCaller alice{1000, 1000, "alice", "/home/alice"};
  EXPECT_EQ(OpenPortThenDropRoot(port, 0, alice, [](const SudoCaller&) { return std::string(); }), "");
  EXPECT_FALSE(port.Open(0));
  EXPECT_THAT(port.LastFault(), HasSubstr("This kernel has no ioperm"));

  ports::DirectPort second(kernel.Direct());
  EXPECT_EQ(OpenPortThenDropRoot(second, 0, alice, [](const SudoCaller&) { return std::string("cannot"); }),
            "cannot");
}

// The drop itself, in a child process as the account nobody would be
// called from sudo: every id changed, no root group left, no way back.
TEST(DropRootToTest, GivesUpRootForGoodOnThisMachine) {
  std::string why_not;
  const std::optional<test_support::OtherUser> other = test_support::FindOtherUser(why_not);
  if (!other) GTEST_SKIP() << why_not;
  const std::string uid = std::to_string(other->uid), gid = std::to_string(other->gid);
  const std::optional<SudoCaller> caller = FindSudoCaller(0, uid.c_str(), gid.c_str());
  ASSERT_TRUE(caller.has_value());
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    std::string text = DropRootTo(*caller);
    uid_t r, e, s;
    gid_t rg, eg, sg;
    ::getresuid(&r, &e, &s);
    ::getresgid(&rg, &eg, &sg);
    std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)) + 1);
    groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
    text += "|" + std::to_string(r) + "," + std::to_string(e) + "," + std::to_string(s);
    text += "|" + std::to_string(rg) + "," + std::to_string(eg) + "," + std::to_string(sg);
    bool root_group = false;
    for (const gid_t g : groups) root_group = root_group || g == 0;
    text += std::string("|") + (root_group ? "root group" : "no root group");
    text += std::string("|") + (::setuid(0) == 0 ? "back to root" : "no way back");
    const char* home = std::getenv("HOME");
    text += std::string("|") + (home != nullptr ? home : "");
    [[maybe_unused]] const ssize_t written = ::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(text, "|" + uid + "," + uid + "," + uid + "|" + gid + "," + gid + "," + gid +
                      "|no root group|no way back|" + caller->home);
}

// Whether the kernel keeps a port's I/O permission across the drop: asked
// for as root, then used as the caller. The port read is the status
// register of LPT1 (0x379): a read of it changes nothing on a parallel port,
// and where none is fitted (this machine lists none) nothing answers there.
TEST(DropRootToTest, ThePortPermissionOutlivesTheDropWhereTheKernelGrantsIt) {
#if defined(__i386__) || defined(__x86_64__)
  std::string why_not;
  const std::optional<test_support::OtherUser> other = test_support::FindOtherUser(why_not);
  if (!other) GTEST_SKIP() << why_not;
  const std::string uid = std::to_string(other->uid), gid = std::to_string(other->gid);
  const std::optional<SudoCaller> caller = FindSudoCaller(0, uid.c_str(), gid.c_str());
  ASSERT_TRUE(caller.has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::ioperm(0x378, 3, 1) != 0) ::_exit(100 + (errno == ENOSYS ? 1 : 2));
    if (!DropRootTo(*caller).empty()) ::_exit(3);
    static_cast<void>(::inb(0x379));  // SIGSEGV if the permission went with root
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 101) {
    GTEST_SKIP() << "this kernel has no ioperm (ENOSYS: built without CONFIG_X86_IOPL_IOPERM); the drop alone is "
                    "tested";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 102) GTEST_SKIP() << "ioperm is refused here even to root";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) + ": the permission was lost"
                              : "exit " + std::to_string(WEXITSTATUS(status)));
#else
  GTEST_SKIP() << "no port instructions on this processor";
#endif
}

}  // namespace
}  // namespace app
