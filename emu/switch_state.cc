// The emulated switch's state file.
#include "emu/switch_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/config_file.h"
#include "core/config_transfer.h"
#include "core/register_image.h"
#include "core/safe_file.h"

namespace emu {
namespace {

// mkdir -p for the directories above `path`, private to the user.
bool MakeParents(const std::string& path, std::string& problem) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      problem = "cannot create " + dir + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// The process id the lock file's holder wrote into it; empty when it holds
// none (the holder has not written it yet, or the file is not ours).
std::string HolderPid(int fd) {
  char text[24] = {};
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  std::string pid;
  for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) pid += text[i];
  return pid;
}

}  // namespace

std::string StateLockPath(const std::string& state_path) { return state_path + ".lock"; }

std::string DefaultStatePath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base;
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::string(home) + "/.local/state";
  } else {
    return {};
  }
  return base + "/trebo-utility/emulated-switch.conf";
}

SwitchState::SwitchState(EmulatedSwitch& device, std::string path, bool factory)
    : device_(device), path_(std::move(path)) {
  bool unreadable = false;
  if (path_.empty()) {
    writable_ = false;
    problem_ = "neither XDG_STATE_HOME nor HOME is set, so the emulated switch keeps nothing between runs";
    loaded_from_ = "factory values";
  } else if (!Lock() && !refusal_.empty()) {
    // Another copy's switch: this one touches neither it nor its file. A
    // lock not to be had for another reason only keeps this copy from
    // writing the file.
    writable_ = false;
    loaded_from_ = "nothing (another copy of the program holds the emulated switch)";
    return;
  } else if (factory) {
    loaded_from_ = "factory values (" + path_ + " is replaced at the next commit)";
  } else {
    core::RegisterImage image;
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0 && errno == ENOENT) {
      loaded_from_ = "factory values (no " + path_ + " yet)";
    } else if (const std::optional<core::FileError> error = core::ReadConfigurationFile(path_, image)) {
      // Nothing lost: a file that cannot be read is not written over either.
      writable_ = false;
      unreadable = true;
      problem_ = (problem_.empty() ? std::string() : problem_ + "; ") + error->Text() +
                 "; the emulated switch starts from factory values and leaves the file alone";
      loaded_from_ = "factory values";
    } else {
      for (int row = 0; row < core::kRegisterRows; ++row) {
        if (core::IsTransferredRow(row)) device_.SetRegister(image[row].address, image[row].value);
      }
      loaded_from_ = path_;
    }
  }
  // A file that cannot be written is found now rather than after the
  // commit that it would lose. One left alone because it cannot be read is
  // probed too, so that the advice fits: one that cannot be written either
  // (a directory at its name) is not mended by starting from factory values.
  if (lock_fd_ >= 0) {
    if (std::string why = ProbeWrite(); !why.empty()) {
      writable_ = false;
      unreadable = false;
      if (problem_.empty()) problem_ = std::move(why);
    }
  }
  if (!writable_ && refusal_.empty()) {
    std::string what_to_do = "Name a file in a folder you may write with --emulate-state FILE.";
    if (path_.empty()) {
      what_to_do = "Set HOME or XDG_STATE_HOME, or name a file with --emulate-state FILE.";
    } else if (unreadable && lock_fd_ >= 0) {
      what_to_do = "Repair or remove that file, or start with --emulate-factory, which replaces it at the next commit.";
    }
    cannot_remember_ = problem_ + ". " + what_to_do;
  }
  // The emulated switch keeps what a whole commit pulse gave it, as the
  // utility expects of a real one; a pulse cut short leaves the file alone.
  device_.SetCommitHook([this](const Commit& commit) {
    if (commit.checksum_ok && commit.applied - commit.armed >= std::chrono::milliseconds(core::CommitWaitMs) &&
        !Store()) {
      lost_commit_ = true;
    }
  });
}

SwitchState::~SwitchState() {
  device_.SetCommitHook({});
  // Closing the only descriptor of the lock file gives the lock back.
  if (lock_fd_ >= 0) close(lock_fd_);
}

bool SwitchState::Lock() {
  const std::string lock = StateLockPath(path_);
  // Two copies without the lock could each write the file and one of them
  // be lost without a word; so one that cannot take it writes nothing.
  const auto unlocked = [&](const std::string& why) {
    writable_ = false;
    problem_ = why + ", so this copy of the program keeps nothing of its run in " + path_;
    return false;
  };
  std::string parents_problem;
  if (!MakeParents(lock, parents_problem)) return unlocked(parents_problem);
  // The lock file is written (the holder's id), so it is opened as the
  // state file is written: never through a symbolic link, and a FIFO or
  // another user's file at its name is not taken for it. O_NONBLOCK keeps
  // the open of a FIFO from waiting.
  int fd;
  do fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  while (fd < 0 && errno == EINTR);
  // (Where a sticky directory's protection refuses the link first, the
  // open fails with EACCES rather than ELOOP: a link all the same.)
  struct stat link_st {};
  if (fd < 0 && (errno == ELOOP || errno == EACCES) && lstat(lock.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
    return unlocked("the lock file " + lock + " is a symbolic link, which this program does not follow; remove it");
  }
  if (fd < 0) return unlocked("cannot open the lock file " + lock + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return unlocked("the lock file " + lock + " is not a regular file; remove it");
  }
  if (st.st_uid != geteuid()) {
    close(fd);
    return unlocked("the lock file " + lock + " belongs to " + core::UserText(st.st_uid) +
                    ", not to the user running this program; remove it");
  }
  int locked;
  do locked = flock(fd, LOCK_EX | LOCK_NB);
  while (locked < 0 && errno == EINTR);
  if (locked < 0 && errno == EWOULDBLOCK) {
    const std::string pid = HolderPid(fd);
    close(fd);
    refusal_ = "The emulated switch " + path_ + " is in use by another copy of this program" +
               (pid.empty() ? std::string() : " (pid " + pid + ")") + ", which holds " + lock +
               ". Close that copy, or start this one with --emulate-state FILE for an emulated switch of its own.";
    return false;
  }
  if (locked < 0) {
    const int error = errno;
    close(fd);
    return unlocked("cannot lock " + lock + ": " + std::strerror(error));
  }
  lock_fd_ = fd;
  const std::string pid = std::to_string(getpid()) + "\n";
  // The id only names the holder in a refusal; the lock is held without it.
  if (ftruncate(fd, 0) == 0) {
    const ssize_t written = pwrite(fd, pid.data(), pid.size(), 0);
    static_cast<void>(written);
  }
  return true;
}

std::string SwitchState::ProbeWrite() {
  core::SafeFile probe;
  if (const std::string why = probe.Create(path_, 0644); !why.empty()) {
    return "cannot write " + path_ + ": " + why + ", so this copy of the program keeps nothing of its run there";
  }
  probe.Abandon();
  return {};
}

bool SwitchState::Store() {
  if (!writable_) return false;
  if (!MakeParents(path_, problem_)) return false;
  core::RegisterImage image = core::ImageWithAddresses();
  for (int row = 0; row < core::kRegisterRows; ++row) {
    if (core::IsTransferredRow(row)) image[row].value = device_.Register(image[row].address);
  }
  if (const std::optional<core::FileError> error = core::WriteConfigurationFile(path_, image)) {
    problem_ = error->Text();
    return false;
  }
  problem_.clear();
  return true;
}

}  // namespace emu
