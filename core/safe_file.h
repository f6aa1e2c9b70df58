// The one way this program writes a file (a backup, a wire trace and its
// log, the emulated switch's state): safe beside other users of the PC and
// when it runs as root.
//
// The new text goes to a new file beside the final name, unnamed
// (O_TMPFILE) until it is whole and synced where the file system offers
// that, else under a fresh name created with O_EXCL|O_NOFOLLOW; it then
// takes the final name by rename, so the name holds the old file or the
// whole new one, never a part, and an existing file is never opened for
// writing, so nothing is ever truncated through a link.
//
// The name is looked up one directory at a time without letting the kernel
// follow any symbolic link; a link, at the end or on the way, is followed
// only when another user cannot have planted it (MayFollowLink). A link the
// user made to a file of theirs still works: the file it points to is
// replaced and the link stays. A replaced file keeps its mode, its owner and
// its group.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace core {

// The system calls a write goes through, relative to the directory of the
// final name (`dir_fd`). Tests hand in failing ones to prove that a failure
// at any step leaves the old file as it was.
struct FileWriteCalls {
  std::function<int(int dir_fd, const char* name, int flags, mode_t mode)> open;
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  std::function<int(int fd)> fsync;
  std::function<int(int fd)> close;
  // Gives the file that `existing` leads to (a /proc/self/fd entry) the new
  // name `name` in `dir_fd`.
  std::function<int(const char* existing, int dir_fd, const char* name)> link;
  std::function<int(int dir_fd, const char* from, const char* to)> rename;
  std::function<int(int fd, uid_t owner, gid_t group)> fchown;
};
// The real ones: openat(2), write(2), fsync(2), close(2), linkat(2)
// following the /proc link, renameat(2), fchown(2).
FileWriteCalls SystemFileWriteCalls();

// Whether a write may go on through the symbolic link whose own status is
// `link`, found in the directory whose status is `dir`, for the user whose
// real uid is `uid`: when the link is that user's, or when it is the
// directory's owner's and nobody else can put a link there (the directory
// is writable by its owner alone, or it is sticky, so others cannot replace
// the owner's entries). A link in a directory that others may write and
// made by one of them is not followed: anyone there can point it at a file
// of the user's, or of root's.
bool MayFollowLink(const struct stat& link, const struct stat& dir, uid_t uid);

// "user nobody (uid 65534)", or "uid 1234" where the system knows no name.
std::string UserText(uid_t uid);

// One file being written. Create, Write as often as needed, then Commit;
// anything else (Abandon, the destructor) leaves the old file as it was and
// nothing new behind.
class SafeFile {
 public:
  explicit SafeFile(FileWriteCalls calls = SystemFileWriteCalls());
  ~SafeFile();
  SafeFile(const SafeFile&) = delete;
  SafeFile& operator=(const SafeFile&) = delete;

  // Finds the file `path` names and creates the new file beside it, mode
  // `new_mode` less the umask for a new name, the old file's mode, owner and
  // group for a replaced one. Empty on success; otherwise why, a reason
  // without the path ("is a directory", "cannot create a new file in DIR:
  // ..."), and nothing was made.
  std::string Create(const std::string& path, mode_t new_mode);
  // Appends all of `data`. Empty, or why (the new file is then abandoned).
  std::string Write(std::string_view data);
  // Finish, then Place.
  std::string Commit();
  // Syncs the new file to disk, gives it a temporary name where it has
  // none, and closes it. Empty, or why (the new file is then abandoned).
  std::string Finish();
  // Renames the finished file over the final name and syncs the directory.
  // Empty, or why; placed() tells whether the new file took the name all
  // the same (only the directory sync failed).
  std::string Place();
  // Removes the new file; the old one stays as it was.
  void Abandon();
  // Removes the file Place put in place (of two files that belong
  // together, when the second could not be placed); the old file is gone.
  void Withdraw();

  bool is_open() const { return fd_ >= 0; }
  // A file of that name existed and is replaced.
  bool replaces() const { return exists_; }
  bool placed() const { return placed_; }
  // The directory of the final name, as a text for messages.
  const std::string& directory() const { return dir_text_; }

 private:
  // Walks `path` one name at a time; on success dir_fd_, dir_text_, name_,
  // exists_ and old_ describe where the file goes.
  std::string Resolve(const std::string& path);
  std::string Fail(const std::string& what, int error);
  void CloseDirectory();

  FileWriteCalls calls_;
  int dir_fd_ = -1;  // O_PATH
  std::string dir_text_;
  std::string name_;
  bool exists_ = false;
  struct stat old_ {};
  int fd_ = -1;
  bool unnamed_ = false;
  std::string temp_;  // the new file's name once it has one
  bool placed_ = false;
};

}  // namespace core
