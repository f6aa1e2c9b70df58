// Files written beside another user: links planted by them, files of theirs
// replaced by root, for the configuration file and the wire trace alike.
#include "core/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config_file.h"
#include "core/register_image.h"
#include "core/wire_trace.h"
#include "tests/support/other_user.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using test_support::AsUser;
using test_support::OtherUser;
using ::testing::HasSubstr;

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct stat StatOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

// The rule alone, on the owner and mode bits it looks at.
TEST(MayFollowLinkTest, FollowsOnlyLinksNobodyElseCanHavePlanted) {
  struct Case {
    const char* name;
    uid_t link_owner;
    uid_t dir_owner;
    mode_t dir_mode;
    bool followed;
  };
  constexpr uid_t kUser = 1000, kOther = 1001, kRoot = 0;
  const Case cases[] = {
      {"the user's own link in /tmp", kUser, kRoot, S_IFDIR | 01777, true},
      {"the user's own link in a world-writable directory", kUser, kRoot, S_IFDIR | 0777, true},
      {"another user's link in /tmp", kOther, kRoot, S_IFDIR | 01777, false},
      {"the owner's link in their sticky directory", kRoot, kRoot, S_IFDIR | 01777, true},
      {"another user's link in a world-writable directory", kOther, kRoot, S_IFDIR | 0777, false},
      {"the directory owner's link in a world-writable directory", kRoot, kRoot, S_IFDIR | 0777, false},
      {"another user's link in a group-writable directory of theirs", kOther, kOther, S_IFDIR | 0775, false},
      {"another user's link in their own home", kOther, kOther, S_IFDIR | 0755, true},
      {"a third user's link in another user's home", kRoot, kOther, S_IFDIR | 0700, false},
  };
  for (const Case& c : cases) {
    struct stat link {};
    struct stat dir {};
    link.st_uid = c.link_owner;
    link.st_mode = S_IFLNK | 0777;
    dir.st_uid = c.dir_owner;
    dir.st_mode = c.dir_mode;
    EXPECT_EQ(MayFollowLink(link, dir, kUser), c.followed) << c.name;
  }
}

// A PC shared with the account nobody, in a root-owned temporary folder
// that nobody may enter: "shared" is a sticky world-writable folder as
// /tmp is, "private" holds a root-only file that a planted link aims at.
class OtherUserFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    other_ = test_support::FindOtherUser(why_not);
    if (!other_) GTEST_SKIP() << why_not;
    std::string templ = (fs::temp_directory_path() / "safe_file_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr) << std::strerror(errno);
    base_ = templ;
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(Shared().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(Shared().c_str(), 01777), 0);
    ASSERT_EQ(::mkdir((base_ / "private").c_str(), 0700), 0);
    Put(Secret(), kSecretText);
    ASSERT_EQ(::chmod(Secret().c_str(), 0600), 0);
  }
  void TearDown() override {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }

  fs::path Shared() const { return base_ / "shared"; }
  fs::path Secret() const { return base_ / "private" / "secret"; }
  // A symbolic link at `at` to `to`, made by nobody.
  void PlantLink(const fs::path& to, const fs::path& at) const {
    ASSERT_TRUE(AsUser(*other_, [&] { return ::symlink(to.c_str(), at.c_str()) == 0; })) << at;
    ASSERT_EQ(StatOf(at).st_uid, other_->uid);
  }
  void ExpectSecretUntouched() const {
    EXPECT_EQ(Contents(Secret()), kSecretText);
    const struct stat st = StatOf(Secret());
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  static constexpr const char* kSecretText = "root only\n";
  std::optional<OtherUser> other_;
  fs::path base_;
};

// The backup command as root, through a link that nobody left in /tmp
// under the name the technician then types.
TEST_F(OtherUserFiles, BackupThroughALinkPlantedInAStickyFolderIsRefused) {
  const fs::path backup = Shared() / "backup.conf";
  PlantLink(Secret(), backup);
  const std::optional<FileError> error = WriteConfigurationFile(backup, FactoryDefaultImage());
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(error->reason, HasSubstr("a symbolic link that user nobody (uid " + std::to_string(other_->uid) +
                                       ") made in a directory others can write: it is not followed"));
  EXPECT_THAT(error->reason, HasSubstr("no file was written"));
  ExpectSecretUntouched();
  EXPECT_TRUE(fs::is_symlink(backup));
  EXPECT_EQ(fs::read_symlink(backup), Secret());
}

// A planted link on the way to the name, not at it, is refused as well.
TEST_F(OtherUserFiles, ALinkedFolderOnTheWayIsRefused) {
  PlantLink(base_ / "private", Shared() / "folder");
  const std::optional<FileError> error = WriteConfigurationFile(Shared() / "folder" / "secret", FactoryDefaultImage());
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(error->reason, HasSubstr((Shared() / "folder").string()));
  EXPECT_THAT(error->reason, HasSubstr("it is not followed"));
  ExpectSecretUntouched();
}

// Links that nobody else can have planted still lead to their file: the
// user's own, and one the folder's owner made in a folder only they write.
TEST_F(OtherUserFiles, LinksNoOtherUserCanHavePlantedStillWork) {
  Put(base_ / "private" / "mine.conf", "old");
  ASSERT_EQ(::symlink((base_ / "private" / "mine.conf").c_str(), (Shared() / "mine.conf").c_str()), 0);
  ASSERT_EQ(WriteConfigurationFile(Shared() / "mine.conf", FactoryDefaultImage()), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(Shared() / "mine.conf"));
  EXPECT_EQ(Contents(base_ / "private" / "mine.conf"), FormatConfiguration(FactoryDefaultImage()));

  const fs::path home = base_ / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), other_->uid, other_->gid), 0);
  ASSERT_TRUE(AsUser(*other_, [&] {
    std::ofstream((home / "theirs.conf").c_str()) << "old";
    return ::symlink("theirs.conf", (home / "link.conf").c_str()) == 0;
  }));
  ASSERT_EQ(WriteConfigurationFile(home / "link.conf", FactoryDefaultImage()), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(home / "link.conf"));
  EXPECT_EQ(Contents(home / "theirs.conf"), FormatConfiguration(FactoryDefaultImage()));
}

// Root replacing a file of another user's leaves it theirs, with its group
// and its mode (set-group-ID bit included, which a change of owner clears).
TEST_F(OtherUserFiles, AFileReplacedByRootKeepsItsOwnerGroupAndMode) {
  const fs::path home = base_ / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), other_->uid, other_->gid), 0);
  const fs::path file = home / "switch.conf";
  Put(file, "old");
  ASSERT_EQ(::chown(file.c_str(), other_->uid, other_->gid), 0);
  ASSERT_EQ(::chmod(file.c_str(), 02640), 0);
  ASSERT_EQ(WriteConfigurationFile(file, FactoryDefaultImage()), std::nullopt);
  const struct stat st = StatOf(file);
  EXPECT_EQ(st.st_uid, other_->uid);
  EXPECT_EQ(st.st_gid, other_->gid);
  EXPECT_EQ(st.st_mode & 07777, 02640u);
  EXPECT_EQ(Contents(file), FormatConfiguration(FactoryDefaultImage()));
  // ... and the user can still write it themselves.
  EXPECT_TRUE(AsUser(*other_, [&] { return ::access(file.c_str(), W_OK) == 0; }));
}

// --trace as root in /tmp: links planted at the names the trace used to
// write first, and at the trace's own name.
TEST_F(OtherUserFiles, PlantedLinksDoNotRedirectTheTrace) {
  const fs::path vcd = Shared() / "t.vcd";
  const fs::path log = Shared() / "t.log";
  PlantLink(Secret(), Shared() / "t.vcd.part");
  PlantLink(Secret(), Shared() / "t.log.part");
  {
    WireTrace trace;
    ASSERT_EQ(trace.Open(vcd, log), "");
    trace.DataWritten(0x0F);
    ASSERT_EQ(trace.Close(), "");
  }
  ExpectSecretUntouched();
  for (const fs::path& made : {vcd, log}) {
    EXPECT_FALSE(fs::is_symlink(made)) << made;
    EXPECT_EQ(StatOf(made).st_uid, 0u) << made;
  }
  EXPECT_THAT(Contents(vcd), HasSubstr("$enddefinitions"));

  fs::remove(vcd);
  PlantLink(Secret(), vcd);
  WireTrace trace;
  const std::string error = trace.Open(vcd, log);
  EXPECT_THAT(error, HasSubstr("a symbolic link that user nobody"));
  EXPECT_FALSE(trace.is_open());
  ExpectSecretUntouched();
  EXPECT_EQ(fs::read_symlink(vcd), Secret());

  fs::remove(vcd);
  fs::remove(log);
  PlantLink(Secret(), log);
  WireTrace second;
  EXPECT_THAT(second.Open(vcd, log), HasSubstr("a symbolic link that user nobody"));
  EXPECT_FALSE(fs::exists(vcd)) << "nothing left behind";
  ExpectSecretUntouched();
}

}  // namespace
}  // namespace core
