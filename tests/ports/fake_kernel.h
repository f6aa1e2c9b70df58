// A fake kernel for the port backends: procfs texts, /dev/parportN ioctls, flock and I/O permissions.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <linux/ppdev.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ports/direct_port.h"
#include "ports/ppdev_port.h"

namespace ports_test {

// One ioctl as the backend made it; value is the byte written or read back,
// -1 for PPCLAIM and PPRELEASE.
struct IoctlCall {
  int fd;
  unsigned long request;
  int value;
  bool operator==(const IoctlCall&) const = default;
};

inline const char* RequestName(unsigned long request) {
  switch (request) {
    case PPCLAIM: return "PPCLAIM";
    case PPRELEASE: return "PPRELEASE";
    case PPWDATA: return "PPWDATA";
    case PPRDATA: return "PPRDATA";
    case PPWCONTROL: return "PPWCONTROL";
    case PPRCONTROL: return "PPRCONTROL";
    case PPRSTATUS: return "PPRSTATUS";
    default: return "unknown ioctl";
  }
}

inline void PrintTo(const IoctlCall& call, std::ostream* os) {
  *os << "{fd " << call.fd << ", " << RequestName(call.request) << ", " << call.value << "}";
}

struct IopermCall {
  unsigned long from;
  unsigned long num;
  int turn_on;
  bool operator==(const IopermCall&) const = default;
};

inline void PrintTo(const IopermCall& call, std::ostream* os) {
  *os << "ioperm(" << call.from << ", " << call.num << ", " << call.turn_on << ")";
}

class FakeKernel {
 public:
  // --- What the test sets up. ---
  std::map<std::string, std::string> files;  // procfs texts by path
  std::set<std::string> nodes;               // device nodes that exist
  std::map<std::string, int> open_error;     // device -> errno of open()
  std::map<std::pair<std::string, unsigned long>, int> ioctl_error;  // (device, request) -> errno
  std::map<std::string, std::uint8_t> status;  // device -> status lines
  unsigned euid = 0;
  std::map<unsigned long, int> ioperm_error;  // base -> errno
  std::map<std::uint16_t, std::uint8_t> in_values;
  std::map<std::string, int> flock_error;  // path -> errno of flock()
  std::map<std::string, std::string> lock_fault;  // path -> what TakeDirectLock found standing there
  // Devices another program holds although devices/active may not say so.
  std::set<std::string> held_elsewhere;
  // Handed to the backends: short, so a claim that waits ends the test soon.
  std::chrono::milliseconds claim_bound{50};
  // What a PPCLAIM does while the device is held (by held_elsewhere, or by
  // another fd): like parport_claim_or_block, sleep until a signal arrives
  // and give EINTR. A test may let the holder go instead (return 0).
  std::function<int(const std::string& device)> blocked_claim = [](const std::string&) {
    ::poll(nullptr, 0, -1);  // returns only on a signal
    return -EINTR;
  };

  // --- What the backends did. ---
  std::vector<std::string> opened;
  std::vector<int> open_flags;
  std::vector<IoctlCall> ioctls;
  std::vector<int> closed;
  std::vector<std::string> reads;
  std::vector<IopermCall> ioperms;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> outs;
  std::vector<std::uint16_t> ins;
  int blocked_claims = 0;  // PPCLAIMs that had to wait
  int bad_calls = 0;  // calls on closed fds, double claims, I/O without permission, blocking flocks

  static std::string Proc(unsigned n, const std::string& leaf) {
    return "/proc/sys/dev/parport/parport" + std::to_string(n) + "/" + leaf;
  }
  static std::string Device(unsigned n) { return "/dev/parport" + std::to_string(n); }

  // A working parportN at `base`, free unless `active` names a holder.
  void AddPort(unsigned n, std::uint16_t base, const std::string& active = "none") {
    files[Proc(n, "base-addr")] = std::to_string(base) + "\t-1\n";
    files[Proc(n, "devices/active")] = active + "\n";
    nodes.insert(Device(n));
  }

  bool IsOpen(const std::string& device) const {
    for (const auto& [fd, path] : fds_) {
      if (path == device) return true;
    }
    return false;
  }
  // The fd of the last open of `device`; -1 when it never opened.
  int FdOf(const std::string& device) const {
    int found = -1;
    for (const auto& [fd, path] : fd_paths_) {
      if (path == device) found = fd;
    }
    return found;
  }
  int Count(unsigned long request) const {
    int n = 0;
    for (const IoctlCall& call : ioctls) n += call.request == request;
    return n;
  }
  std::size_t OpenCount() const { return fds_.size(); }
  std::size_t ClaimedCount() const { return claimed_.size(); }
  // The fd that holds the kernel claim of `device`; -1 when none does.
  int ClaimerOf(const std::string& device) const {
    const auto it = claimer_.find(device);
    return it == claimer_.end() ? -1 : it->second;
  }
  // The fd that holds the flock on `path`; -1 when none does.
  int LockerOf(const std::string& path) const {
    const auto it = locks_.find(path);
    return it == locks_.end() ? -1 : it->second;
  }

  ports::PpdevCalls Ppdev() {
    return ports::PpdevCalls{
        .open = [this](const char* path, int flags) { return Open(path, flags); },
        .close = [this](int fd) { return Close(fd); },
        .ioctl = [this](int fd, unsigned long request, unsigned char* arg) { return Ioctl(fd, request, arg); },
        .read_text = [this](const std::string& path) { return ReadText(path); },
        .claim_bound = claim_bound,
    };
  }

  ports::DirectCalls Direct() {
    return ports::DirectCalls{
        .parport = Ppdev(),
        .ioperm = [this](unsigned long from, unsigned long num, int on) { return Ioperm(from, num, on); },
        .inb =
            [this](std::uint16_t port) {
              ins.push_back(port);
              if (!permitted_.count(port)) ++bad_calls;
              const auto it = in_values.find(port);
              return it == in_values.end() ? std::uint8_t{0} : it->second;
            },
        .outb =
            [this](std::uint8_t value, std::uint16_t port) {
              outs.emplace_back(port, value);
              if (!permitted_.count(port)) ++bad_calls;
            },
        .geteuid = [this] { return euid; },
        // The lock file as the real TakeDirectLock reaches it, through this
        // kernel's open and flock: a fault of what stands at the name is the
        // real one's to find (tests/ports/direct_lock_test.cc).
        .lock =
            [this](unsigned n) {
              ports::DirectLock lock;
              const std::string path = ports::DirectLockPath(n);
              if (const auto it = lock_fault.find(path); it != lock_fault.end()) {
                lock.fault = it->second;
                return lock;
              }
              const int fd = Open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
              if (fd < 0) {
                lock.error = -fd;
                return lock;
              }
              if (const int locked = Flock(fd, LOCK_EX | LOCK_NB); locked < 0) {
                Close(fd);
                lock.error = -locked;
                return lock;
              }
              lock.fd = fd;
              return lock;
            },
    };
  }

 private:
  std::optional<std::string> ReadText(const std::string& path) {
    reads.push_back(path);
    const auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }

  int Open(const char* path, int flags) {
    opened.push_back(path);
    open_flags.push_back(flags);
    if (const auto it = open_error.find(path); it != open_error.end()) return -it->second;
    if (!nodes.count(path)) {
      if ((flags & O_CREAT) == 0) return -ENOENT;
      nodes.insert(path);
    }
    const int fd = next_fd_++;
    fds_[fd] = path;
    fd_paths_.emplace_back(fd, path);
    return fd;
  }

  int Close(int fd) {
    closed.push_back(fd);
    if (!fds_.erase(fd)) {
      ++bad_calls;
      return -EBADF;
    }
    if (claimed_.erase(fd)) Unclaim(fd);  // ppdev releases a port still claimed at close
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second == fd ? locks_.erase(it) : std::next(it);
    }
    return 0;
  }

  int Flock(int fd, int operation) {
    const auto open = fds_.find(fd);
    if (open == fds_.end() || operation != (LOCK_EX | LOCK_NB)) {
      ++bad_calls;
      return -EBADF;
    }
    const std::string& path = open->second;
    if (const auto it = flock_error.find(path); it != flock_error.end()) return -it->second;
    const auto [held, fresh] = locks_.emplace(path, fd);
    if (!fresh && held->second != fd) return -EWOULDBLOCK;
    return 0;
  }

  // The kernel's list follows the claim: "ppdev<minor>" while held, "none" after.
  void SetActive(const std::string& device, const std::string& holder) {
    const std::string prefix = "/dev/parport";
    if (device.rfind(prefix, 0) != 0) return;
    const std::string path = "/proc/sys/dev/parport/parport" + device.substr(prefix.size()) + "/devices/active";
    if (const auto it = files.find(path); it != files.end()) it->second = holder + "\n";
  }

  void Unclaim(int fd) {
    for (auto it = claimer_.begin(); it != claimer_.end(); ++it) {
      if (it->second == fd) {
        SetActive(it->first, "none");
        claimer_.erase(it);
        return;
      }
    }
  }

  int Ioctl(int fd, unsigned long request, unsigned char* arg) {
    const auto open = fds_.find(fd);
    const bool writes = request == PPWDATA || request == PPWCONTROL;
    ioctls.push_back({fd, request, writes && arg ? *arg : -1});
    if (open == fds_.end()) {
      ++bad_calls;
      return -EBADF;
    }
    const std::string& device = open->second;
    if (const auto it = ioctl_error.find({device, request}); it != ioctl_error.end()) return -it->second;
    if (request == PPCLAIM) {
      if (claimed_.count(fd)) {
        ++bad_calls;
        return -EINVAL;
      }
      const int holder = ClaimerOf(device);
      if (held_elsewhere.count(device) || (holder != -1 && holder != fd)) {
        ++blocked_claims;
        const int waited = blocked_claim(device);
        if (waited < 0) return waited;
        held_elsewhere.erase(device);
      }
      claimed_.insert(fd);
      claimer_[device] = fd;
      SetActive(device, "ppdev" + device.substr(std::string("/dev/parport").size()));
      return 0;
    }
    if (request == PPRELEASE) {
      if (!claimed_.erase(fd)) {
        ++bad_calls;
      } else {
        Unclaim(fd);
      }
      return 0;
    }
    if (!claimed_.count(fd)) {  // the kernel logs "claim the port first"
      ++bad_calls;
      return -EINVAL;
    }
    if (arg == nullptr) {
      ++bad_calls;
      return -EFAULT;
    }
    Registers& regs = registers_[device];
    switch (request) {
      case PPWDATA: regs.data = *arg; break;
      case PPWCONTROL: regs.control = *arg; break;
      case PPRDATA: *arg = regs.data; break;
      case PPRCONTROL: *arg = regs.control; break;
      case PPRSTATUS: *arg = status[device]; break;
      default: ++bad_calls; return -ENOTTY;
    }
    if (!writes) ioctls.back().value = *arg;
    return 0;
  }

  int Ioperm(unsigned long from, unsigned long num, int turn_on) {
    ioperms.push_back({from, num, turn_on});
    if (const auto it = ioperm_error.find(from); it != ioperm_error.end()) return -it->second;
    for (unsigned long port = from; port < from + num; ++port) {
      if (turn_on) {
        permitted_.insert(static_cast<std::uint16_t>(port));
      } else {
        permitted_.erase(static_cast<std::uint16_t>(port));
      }
    }
    return 0;
  }

  struct Registers {
    std::uint8_t data = 0;
    std::uint8_t control = 0;
  };

  int next_fd_ = 10;
  std::map<int, std::string> fds_;                     // open fds
  std::vector<std::pair<int, std::string>> fd_paths_;  // every fd ever handed out
  std::set<int> claimed_;
  std::map<std::string, int> claimer_;  // device -> fd holding its claim
  std::map<std::string, int> locks_;    // path -> fd holding its flock
  std::map<std::string, Registers> registers_;
  std::set<std::uint16_t> permitted_;
};

}  // namespace ports_test
