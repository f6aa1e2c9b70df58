// The emulated switch's state file.
#include "emu/switch_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/config_file.h"
#include "core/config_transfer.h"
#include "core/register_image.h"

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

}  // namespace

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
  if (path_.empty()) {
    writable_ = false;
    problem_ = "neither XDG_STATE_HOME nor HOME is set, so the emulated switch keeps nothing between runs";
    loaded_from_ = "factory values";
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
      problem_ = error->Text() + "; the emulated switch starts from factory values and leaves the file alone";
      loaded_from_ = "factory values";
    } else {
      for (int row = 0; row < core::kRegisterRows; ++row) {
        if (core::IsTransferredRow(row)) device_.SetRegister(image[row].address, image[row].value);
      }
      loaded_from_ = path_;
    }
  }
  // The emulated switch keeps what a whole commit pulse gave it, as the
  // utility expects of a real one; a pulse cut short leaves the file alone.
  device_.SetCommitHook([this](const Commit& commit) {
    if (commit.checksum_ok && commit.applied - commit.armed >= std::chrono::milliseconds(core::CommitWaitMs)) Store();
  });
}

SwitchState::~SwitchState() { device_.SetCommitHook({}); }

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
