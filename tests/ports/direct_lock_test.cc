// The direct-I/O lock file on this machine, as root beside the account
// nobody: in a private copy of the lock directory, so that a real run of
// the program is not disturbed.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ports/direct_port.h"
#include "tests/support/other_user.h"

namespace {

namespace fs = std::filesystem;
using ports::DirectLock;
using ports::TakeDirectLock;
using ::testing::HasSubstr;

// Each test works below its own temporary base_. MakeLockFile leaves a proper lock file,
// HoldAsOtherUser forks a child that locks it, and Take is the call under test. HoldAsOtherUser
// opens without O_CREAT, so the file must exist first.
class DirectLockTest : public ::testing::Test {
 protected:
  // A skip here still runs TearDown, so TearDown has to cope with an empty base_ and no child.
  void SetUp() override {
    std::string why_not;
    other_ = test_support::FindOtherUser(why_not);
    if (!other_) GTEST_SKIP() << why_not;
    std::string templ = (fs::temp_directory_path() / "direct_lock_test.XXXXXX").string();
    // mkdtemp replaces the X characters inside templ itself, so base_ is set only afterwards;
    // until then it stays empty and nothing is removed.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr) << std::strerror(errno);
    base_ = templ;
    // mkdtemp creates the directory as 0700. Without the wider mode nobody could not even reach
    // the lock file, and the check that nobody cannot open it would pass for the wrong reason.
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  }
  void TearDown() override {
    // The guard matters: kill with pid -1 signals every process the caller may signal, and this
    // runs as root.
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }

  fs::path Dir() const { return base_ / "trebo-utility"; }
  fs::path Lock() const { return Dir() / "parport0.lock"; }
  // The caller owns the returned fd. The lock lasts until that fd is closed.
  DirectLock Take() const { return TakeDirectLock(Dir(), "parport0.lock"); }
  // The lock directory and file as a first run leaves them.
  void MakeLockFile() const {
    // Closing the fd frees the lock but leaves the file. A failed ASSERT in this helper returns
    // from the helper only, and the calling test goes on.
    const DirectLock first = Take();
    ASSERT_GE(first.fd, 0) << first.error << " " << first.fault;
    ::close(first.fd);
  }
  // nobody opens the lock file read-only and holds a shared lock on it
  // until the test ends.
  void HoldAsOtherUser() {
    // The pipe makes the parent wait until the child has tried the lock; otherwise Take could run
    // first and find the file free.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    holder_ = ::fork();
    ASSERT_GE(holder_, 0);
    if (holder_ == 0) {
      ::close(ready[0]);
      // Groups and gid go before uid, because after setuid the process no longer has the right to
      // change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(other_->gid) != 0 || ::setuid(other_->uid) != 0) ::_exit(2);
      const int fd = ::open(Lock().c_str(), O_RDONLY);
      // A failed open gives 'n' without calling flock. A shared lock needs only a readable fd and
      // still conflicts with an exclusive one.
      const char held = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 'y' : 'n';
      [[maybe_unused]] const ssize_t written = ::write(ready[1], &held, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char held = 0;
    // The parent has closed its own write end, so a child that exits early gives end of file, and
    // read returns 0 instead of blocking.
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(held, 'y') << "nobody could not hold the lock file";
  }

  std::optional<test_support::OtherUser> other_;
  fs::path base_;
  // -1 means no child was started; TearDown kills and reaps a positive pid.
  pid_t holder_ = -1;
};

TEST_F(DirectLockTest, ARunMakesTheDirectoryAndTheFileRootsAloneAndASecondCopyIsToldSo) {
  // Under umask 077 a plain mkdir with 0755 would give 0700, so the mode expected below must be
  // set regardless of the umask. The old value is restored before the first ASSERT can leave the
  // test.
  const mode_t old_umask = ::umask(077);
  const DirectLock lock = Take();
  ::umask(old_umask);
  ASSERT_GE(lock.fd, 0) << lock.error << " " << lock.fault;
  struct stat st {};
  // lstat does not follow links, so a link standing at the name would fail the type check.
  ASSERT_EQ(::lstat(Dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat(Lock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(test_support::AsUser(*other_, [&] { return ::open(Lock().c_str(), O_RDONLY) >= 0; }))
      << "nobody can open the lock file, so can hold it";

  // Another open file is another copy of the program (flock holds per open file).
  const DirectLock second = Take();
  EXPECT_EQ(second.fd, -1);
  // Another copy shows up as an errno with an empty fault; the fault text is kept for what is
  // wrong with the file or directory.
  EXPECT_EQ(second.error, EWOULDBLOCK);
  EXPECT_EQ(second.fault, "");
  ::close(lock.fd);
  const DirectLock third = Take();
  EXPECT_GE(third.fd, 0);
  ::close(third.fd);

  // A new lock file is 0600 whatever the umask lets through.
  ASSERT_EQ(::unlink(Lock().c_str()), 0);
  const mode_t open_umask = ::umask(0);
  const DirectLock fresh = Take();
  ::umask(open_umask);
  ASSERT_GE(fresh.fd, 0);
  ASSERT_EQ(::lstat(Lock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::close(fresh.fd);
}

// A lock file that others could read (as the world-writable lock directory
// gave before), held by nobody: named as such, with the remedy that works.
TEST_F(DirectLockTest, ALockHeldByAnotherUserIsReportedAsSuchNotAsAnotherCopy) {
  MakeLockFile();
  // With 0600 nobody could not open the file at all, so the mode is widened before the child
  // starts.
  ASSERT_EQ(::chmod(Lock().c_str(), 0644), 0);
  HoldAsOtherUser();
  const DirectLock held = Take();
  EXPECT_EQ(held.fd, -1);
  EXPECT_EQ(held.fault, Lock().string() + " is held by user nobody (uid " + std::to_string(other_->uid) +
                            "), who cannot have made it: remove it (sudo rm " + Lock().string() +
                            ") and choose the port again");
  struct stat st {};
  ASSERT_EQ(::stat(Lock().c_str(), &st), 0);
  // The refused attempt still narrowed the mode from 0644 to 0600. The child's fd, already open,
  // keeps its lock.
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "no one else gets to open it from now on";
  // unlink removes the name only. The child's lock stays on the old file, and the next Take
  // creates a new one that nobody has locked.
  ASSERT_EQ(::unlink(Lock().c_str()), 0);
  const DirectLock after = Take();
  EXPECT_GE(after.fd, 0) << "the remedy given works while nobody still holds the old file";
  ::close(after.fd);
}

TEST_F(DirectLockTest, WhatAnotherUserCouldHavePlantedIsRefused) {
  const fs::path victim = base_ / "victim";
  struct Case {
    const char* name;
    // Run after MakeLockFile, so each case spoils a lock that was in order.
    std::function<void()> plant;
    std::string fault;
  };
  const std::string uid = std::to_string(other_->uid);
  const Case cases[] = {
      {"a file of nobody's", [&] { ASSERT_EQ(::chown(Lock().c_str(), other_->uid, other_->gid), 0); },
       Lock().string() + " belongs to user nobody (uid " + uid + "), who cannot have made it: remove it"},
      {"a FIFO",
       [&] {
         ASSERT_EQ(::unlink(Lock().c_str()), 0);
         ASSERT_EQ(::mkfifo(Lock().c_str(), 0666), 0);
       },
       Lock().string() + " is not a regular file (a FIFO, a device or a socket stands there): remove it"},
      {"a symbolic link to a root-only file",
       [&] {
         ASSERT_EQ(::unlink(Lock().c_str()), 0);
         ASSERT_EQ(::symlink(victim.c_str(), Lock().c_str()), 0);
       },
       "a symbolic link stands at " + Lock().string() + ", the lock file: remove it"},
      {"a directory of nobody's", [&] { ASSERT_EQ(::chown(Dir().c_str(), other_->uid, other_->gid), 0); },
       Dir().string() + " is not this program's lock directory: it belongs to user nobody (uid " + uid + ")"},
      {"a directory others may write", [&] { ASSERT_EQ(::chmod(Dir().c_str(), 01777), 0); },
       Dir().string() + " is not this program's lock directory: it may be written by others"},
      {"a link at the directory's name",
       [&] {
         fs::remove_all(Dir());
         // The target is itself a root-owned 0755 directory, so only the link can be the reason
         // for the refusal.
         ASSERT_EQ(::mkdir((base_ / "elsewhere").c_str(), 0755), 0);
         ASSERT_EQ(::symlink((base_ / "elsewhere").c_str(), Dir().c_str()), 0);
       },
       Dir().string() + " is not this program's lock directory (a link or a file stands there)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // remove_all deletes a link itself and not its target, so "elsewhere" is cleared separately.
    fs::remove_all(Dir(), ec);
    fs::remove_all(base_ / "elsewhere", ec);
    std::ofstream(victim) << "root only\n";
    MakeLockFile();
    c.plant();
    const DirectLock lock = Take();
    EXPECT_EQ(lock.fd, -1);
    EXPECT_THAT(lock.fault, HasSubstr(c.fault));
    std::ifstream in(victim);
    // Following the planted link must not have changed the root-only file.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root only\n");
    EXPECT_FALSE(fs::exists(base_ / "elsewhere" / "parport0.lock"));
  }
}

}  // namespace
