// Writing a file beside other users: the name looked up without trusting
// their links, the new file created beside it and renamed into place.
#include "core/safe_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace core {
namespace {

// As the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;
// Temporary names tried before a write gives up; each one is taken only
// when some other file already holds it.
constexpr int kTemporaryNameAttempts = 100;

std::string ErrnoText(int error) { return std::strerror(error); }

// The names of a path between its slashes, empty ones left out.
std::deque<std::string> PathNames(std::string_view path) {
  std::deque<std::string> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) names.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return names;
}

// `dir` as a text ("" is the working directory) with `name` under it.
std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

std::string DirectoryText(const std::string& dir) { return dir.empty() ? "." : dir; }

// A name for the new file while it is not yet in place: a fixed prefix and
// 64 random bits, so that it is as short for a target name of 255 bytes as
// for one of 5, and two writers do not meet.
std::string TemporaryName(int attempt) {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = (static_cast<std::uint64_t>(::getpid()) << 32) ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           static_cast<std::uint64_t>(attempt);
  }
  char name[32];
  std::snprintf(name, sizeof name, ".trebo-new-%016llx", static_cast<unsigned long long>(bits));
  return name;
}

// The errors with which open(O_TMPFILE) says that unnamed files are not
// offered: a file system without them (EOPNOTSUPP), a kernel that does not
// know the flag and sees a directory opened for writing (EISDIR), or one
// that refuses the flag combination (EINVAL).
bool UnnamedFileRefused(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

}  // namespace

FileWriteCalls SystemFileWriteCalls() {
  FileWriteCalls calls;
  calls.open = [](int dir_fd, const char* name, int flags, mode_t mode) { return ::openat(dir_fd, name, flags, mode); };
  calls.write = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); };
  calls.fsync = [](int fd) { return ::fsync(fd); };
  calls.close = [](int fd) { return ::close(fd); };
  calls.link = [](const char* existing, int dir_fd, const char* name) {
    return ::linkat(AT_FDCWD, existing, dir_fd, name, AT_SYMLINK_FOLLOW);
  };
  calls.rename = [](int dir_fd, const char* from, const char* to) { return ::renameat(dir_fd, from, dir_fd, to); };
  calls.fchown = [](int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); };
  return calls;
}

bool MayFollowLink(const struct stat& link, const struct stat& dir, uid_t uid) {
  if (link.st_uid == uid) return true;
  if (link.st_uid != dir.st_uid) return false;
  const bool others_write = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !others_write || (dir.st_mode & S_ISVTX) != 0;
}

std::string UserText(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return "user " + std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

SafeFile::SafeFile(FileWriteCalls calls) : calls_(std::move(calls)) {}

SafeFile::~SafeFile() { Abandon(); }

void SafeFile::CloseDirectory() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
}

void SafeFile::Abandon() {
  if (fd_ >= 0) calls_.close(fd_);
  fd_ = -1;
  if (!temp_.empty() && dir_fd_ >= 0) ::unlinkat(dir_fd_, temp_.c_str(), 0);
  temp_.clear();
  CloseDirectory();
}

std::string SafeFile::Fail(const std::string& what, int error) {
  Abandon();
  return what + ": " + ErrnoText(error);
}

std::string SafeFile::Resolve(const std::string& path) {
  if (path.empty()) return "is no file name; give the name of the file to write";
  const bool absolute = path[0] == '/';
  bool trailing_slash = path.back() == '/';
  std::deque<std::string> rest = PathNames(path);
  std::string shown = absolute ? "/" : "";
  int dir = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return "cannot look up the file: " + ErrnoText(errno);
  const uid_t uid = ::getuid();
  int links = 0;
  const auto fail = [&dir](std::string reason) {
    ::close(dir);
    return reason;
  };
  while (!rest.empty()) {
    const std::string name = rest.front();
    rest.pop_front();
    const bool last = rest.empty();
    if (name == ".") continue;
    // O_PATH|O_NOFOLLOW opens a symbolic link itself: its owner and its text
    // are then read from this one descriptor, so the link judged is the
    // link followed.
    const int fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == ENOENT && last && !trailing_slash) {
        dir_fd_ = dir;
        dir_text_ = DirectoryText(shown);
        name_ = name;
        exists_ = false;
        return {};
      }
      return fail("cannot create a new file in " + (last ? DirectoryText(shown) : Join(shown, name)) + ": " +
                  ErrnoText(error));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      return fail("cannot look at " + Join(shown, name) + ": " + ErrnoText(error));
    }
    if (S_ISLNK(st.st_mode)) {
      struct stat dir_st {};
      const bool dir_known = ::fstat(dir, &dir_st) == 0;
      if (!dir_known || !MayFollowLink(st, dir_st, uid)) {
        ::close(fd);
        // The name itself, or a link met on the way to the file.
        const std::string link = links == 0 && last ? "is" : "goes through " + Join(shown, name) + ",";
        return fail(link + " a symbolic link that " + UserText(st.st_uid) +
                    " made in a directory others can write: it is not followed, as anyone there could point it at "
                    "another user's file; remove the link or give the name of the file itself");
      }
      char text[PATH_MAX];
      const ssize_t length = ::readlinkat(fd, "", text, sizeof text);
      const int error = errno;
      ::close(fd);
      if (length < 0 || static_cast<std::size_t>(length) >= sizeof text) {
        return fail("cannot read the symbolic link " + Join(shown, name) + ": " +
                    ErrnoText(length < 0 ? error : ENAMETOOLONG));
      }
      if (++links > kMaxLinks) return fail("cannot look up the file: " + ErrnoText(ELOOP));
      const std::string target(text, static_cast<std::size_t>(length));
      if (last && !target.empty() && target.back() == '/') trailing_slash = true;
      std::deque<std::string> names = PathNames(target);
      rest.insert(rest.begin(), names.begin(), names.end());
      if (!target.empty() && target[0] == '/') {
        ::close(dir);
        dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return "cannot look up the file: " + ErrnoText(errno);
        shown = "/";
      }
      if (rest.empty()) return fail("is a directory; give the name of the file to write");
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(dir);
      dir = fd;
      shown = Join(shown, name);
      if (last) return fail("is a directory; give the name of the file to write");
      continue;
    }
    ::close(fd);
    if (!last) return fail("cannot create a new file in " + Join(shown, name) + ": " + ErrnoText(ENOTDIR));
    if (trailing_slash) return fail("names a directory, but " + Join(shown, name) + " is a file");
    if (!S_ISREG(st.st_mode)) return fail("is not a regular file; give the name of a file to write");
    dir_fd_ = dir;
    dir_text_ = DirectoryText(shown);
    name_ = name;
    exists_ = true;
    old_ = st;
    return {};
  }
  return fail("is a directory; give the name of the file to write");
}

std::string SafeFile::Create(const std::string& path, mode_t new_mode) {
  Abandon();
  placed_ = false;
  exists_ = false;
  if (std::string why = Resolve(path); !why.empty()) return why;
  const mode_t mode = exists_ ? (old_.st_mode & 07777) : new_mode;

  // Unnamed, the new file is never seen by anyone and vanishes with the
  // process if that is killed before the name is given; the link to it
  // goes through /proc, so without /proc it gets a name at once.
  if (::access("/proc/self/fd", X_OK) == 0) {
    fd_ = calls_.open(dir_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd_ < 0 && !UnnamedFileRefused(errno)) return Fail("cannot create a new file in " + dir_text_, errno);
  }
  unnamed_ = fd_ >= 0;
  for (int attempt = 0; fd_ < 0; ++attempt) {
    temp_ = TemporaryName(attempt);
    fd_ = calls_.open(dir_fd_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_ < 0) {
      const int error = errno;
      temp_.clear();
      if (error != EEXIST || attempt == kTemporaryNameAttempts) {
        return Fail("cannot create a new file in " + dir_text_, error);
      }
    }
  }
  if (!exists_) return {};
  // The owner and group first: a change of owner clears the set-user-ID
  // and set-group-ID bits, which the mode then gives back.
  struct stat made {};
  if (::fstat(fd_, &made) != 0) return Fail("cannot look at the new file", errno);
  if (made.st_uid != old_.st_uid || made.st_gid != old_.st_gid) {
    const bool root = ::geteuid() == 0;
    if (calls_.fchown(fd_, root ? old_.st_uid : static_cast<uid_t>(-1), old_.st_gid) != 0 && root) {
      return Fail("cannot give the new file the owner and group of the old one", errno);
    }
    // A user who is not root may only give a file a group of their own;
    // otherwise the new file keeps the user's group, as any editor's would.
  }
  // open() took the umask off; the mode of a file we replace is kept whole.
  if (::fchmod(fd_, mode) != 0) return Fail("cannot set the mode of the new file", errno);
  return {};
}

std::string SafeFile::Write(std::string_view data) {
  if (fd_ < 0) return "cannot write the new file: " + ErrnoText(EBADF);
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = calls_.write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("cannot write the new file", n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string SafeFile::Commit() {
  if (std::string why = Finish(); !why.empty()) return why;
  return Place();
}

std::string SafeFile::Finish() {
  if (fd_ < 0) return "cannot finish the new file: " + ErrnoText(EBADF);
  if (calls_.fsync(fd_) != 0) return Fail("cannot write the new file to disk", errno);
  if (unnamed_) {
    // A rename cannot move an unnamed file over the target: it gets a
    // temporary name first, for the moment between the two calls.
    const std::string unnamed_file = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; temp_.empty(); ++attempt) {
      const std::string name = TemporaryName(attempt);
      if (calls_.link(unnamed_file.c_str(), dir_fd_, name.c_str()) == 0) {
        temp_ = name;
      } else if (errno != EEXIST || attempt == kTemporaryNameAttempts) {
        return Fail("cannot name the new file in " + dir_text_, errno);
      }
    }
  }
  const int fd = fd_;
  fd_ = -1;
  if (calls_.close(fd) != 0) return Fail("cannot finish the new file", errno);
  return {};
}

std::string SafeFile::Place() {
  if (temp_.empty() || dir_fd_ < 0) return "cannot put the new file in place: " + ErrnoText(EBADF);
  if (calls_.rename(dir_fd_, temp_.c_str(), name_.c_str()) != 0) return Fail("cannot put the new file in place", errno);
  temp_.clear();
  placed_ = true;
  // The rename is only durable once the directory is on disk too.
  const int dir_fd = calls_.open(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  const bool synced = dir_fd >= 0 && calls_.fsync(dir_fd) == 0;
  const int error = errno;
  if (dir_fd >= 0) calls_.close(dir_fd);
  if (!synced) {
    return "the new file is in place, but its directory could not be written to disk (" + ErrnoText(error) + ")";
  }
  return {};
}

void SafeFile::Withdraw() {
  if (placed_ && dir_fd_ >= 0) ::unlinkat(dir_fd_, name_.c_str(), 0);
  placed_ = false;
  Abandon();
}

}  // namespace core
