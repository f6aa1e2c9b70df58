// Per-port state, the kernel's list of ports in words, and the bounded /dev/parportN claim.
#include "ports/port_table.h"

#include <fcntl.h>
#include <sys/ioctl.h>  // before <linux/ppdev.h>, which uses its _IO* macros
#include <linux/ppdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/hex.h"
#include "ports/bounded_call.h"

namespace ports {
namespace {

// "LPT1 (/dev/parport0)"; only "LPT5" above LPT4, which has no node.
std::string PortWithDevice(unsigned index) {
  if (index >= core::kLptPorts) return LptName(index);
  return LptName(index) + " (" + ParportDevicePath(index) + ")";
}

std::string NoPortsFault(unsigned index) {
  return "The kernel lists no parallel port, so " + PortWithDevice(index) +
         " cannot be used. Load the drivers with sudo modprobe -a parport_pc ppdev (and enable the port in the "
         "BIOS setup if it is off), or start with --emulate to try the program without hardware.";
}

// `listed`: "LPT1 (0x378)" for each port the kernel lists, in order.
std::string NotListedFault(unsigned index, const std::vector<std::string>& listed) {
  std::string text = PortWithDevice(index) + " is not listed by the kernel, which lists only ";
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) text += i + 1 == listed.size() ? " and " : ", ";
    text += listed[i];
  }
  text += listed.size() == 1 ? ". Choose that port." : ". Choose one of those ports.";
  return text;
}

std::string NoBaseFault(unsigned index) {
  return ParportDevicePath(index) + " has no I/O base address in " + ParportProcPath(index, "base-addr") +
         ": this program needs a PC-style parallel port (parport_pc)";
}

// The name the kernel shows in devices/active: "none", or the holder's
// device name ("lp", "ppdev0", ...), one per line.
std::string Holder(const std::string& text) {
  const std::size_t end = text.find_first_of(" \t\n");
  return text.substr(0, end);
}

std::string HeldFault(const std::string& device, const std::string& holder) {
  if (holder == "lp") {
    return device + " is in use by the lp printer driver. Unload it with sudo rmmod lp and choose the port again.";
  }
  // ppdev names its users "ppdev<minor>": the holder is another program.
  if (holder.rfind("ppdev", 0) == 0) {
    return device + " is in use by another program, perhaps a second copy of this one (the kernel names the holder " +
           holder + "). Close that program (fuser -v " + device + " names it) and choose the port again.";
  }
  return device + " is in use by the kernel driver " + holder +
         ". Unload that driver's module (lsmod lists the modules) and choose the port again.";
}

std::string BoundText(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

std::string ClaimTimedOutFault(const std::string& device, std::chrono::milliseconds bound) {
  return device + " is in use by another program: the kernel did not hand the port over within " + BoundText(bound) +
         ". Close that program (fuser -v " + device + " names it), or choose another port.";
}

}  // namespace

ParportCalls ParportCalls::Real() {
  return ParportCalls{
      .open =
          [](const char* path, int flags) {
            int fd;
            do fd = (flags & O_CREAT) != 0 ? ::open(path, flags, 0644) : ::open(path, flags);
            while (fd < 0 && errno == EINTR);
            return fd < 0 ? -errno : fd;
          },
      .close = [](int fd) { return ::close(fd) < 0 ? -errno : 0; },
      .ioctl =
          [](int fd, unsigned long request, unsigned char* arg) {
            int result;
            // PPCLAIM's EINTR is the claim bound's wake-up (CallWithin): hand it back.
            do result = ::ioctl(fd, request, arg);
            while (result < 0 && errno == EINTR && request != PPCLAIM);
            return result < 0 ? -errno : 0;
          },
      .read_text = ReadTextFile,
  };
}

PortTable::PortTable(ParportCalls calls) : calls_(std::move(calls)) {
  for (unsigned i = 0; i < ports_.size(); ++i) ports_[i].base = ReadParportBase(calls_.read_text, i);
}

PortTable::~PortTable() {
  for (unsigned i = 0; i < ports_.size(); ++i) ReleaseClaim(i);
}

std::uint16_t PortTable::LptBase(unsigned index) {
  if (index >= ports_.size()) return 0;
  Port& port = ports_[index];
  // Called at start and whenever the user picks a port: a port loaded
  // (modprobe) or fixed since then shows up without a restart. A claimed
  // port is in use and keeps what it has.
  if (port.state != PortState::kClaimed) {
    port.base = ReadParportBase(calls_.read_text, index);
    port.state = PortState::kClosed;
    port.fault.clear();
  }
  return port.base;
}

std::string PortTable::NoPortReason(unsigned index) {
  if (index < ports_.size()) {
    const Port& port = ports_[index];
    if (port.state == PortState::kClaimed) return {};
    if (port.state == PortState::kFailed) return port.fault;
  }
  return ListingFault(index);
}

bool PortTable::Open(unsigned index) {
  if (index >= ports_.size()) {
    RecordFault(ListingFault(index));
    return false;
  }
  if (ports_[index].state == PortState::kClaimed) return true;
  ports_[index].base = ReadParportBase(calls_.read_text, index);
  return Acquire(index);
}

PortState PortTable::StateOf(unsigned index) const {
  return index < ports_.size() ? ports_[index].state : PortState::kClosed;
}

const std::string& PortTable::FaultFor(unsigned index) const {
  static const std::string none;
  return index < ports_.size() ? ports_[index].fault : none;
}

std::uint16_t PortTable::BaseOf(unsigned index) const { return index < ports_.size() ? ports_[index].base : 0; }

int PortTable::DeviceFd(unsigned index) const { return index < ports_.size() ? ports_[index].fd : -1; }

std::array<std::uint16_t, core::kLptPorts> PortTable::Bases() const {
  std::array<std::uint16_t, core::kLptPorts> bases{};
  for (unsigned i = 0; i < ports_.size(); ++i) bases[i] = ports_[i].base;
  return bases;
}

bool PortTable::Ready(unsigned index) {
  Port& port = ports_[index];
  switch (port.state) {
    case PortState::kClaimed:
      return true;
    case PortState::kFailed:
      // A full read is 16000 accesses: no new open or claim for each, only
      // the count of the fault already worded.
      RecordFault(port.fault);
      return false;
    case PortState::kClosed:
      break;
  }
  return Acquire(index);
}

void PortTable::Fail(unsigned index, std::string message) {
  Release(index);
  Port& port = ports_[index];
  port.state = PortState::kFailed;
  port.fault = std::move(message);
  RecordFault(port.fault);
}

int PortTable::OpenDevice(unsigned index) {
  const int fd = calls_.open(ParportDevicePath(index).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fd;
  ports_[index].fd = fd;
  return 0;
}

bool PortTable::ClaimDevice(unsigned index) {
  Port& port = ports_[index];
  const std::string device = ParportDevicePath(index);
  // A port the kernel shows in use is refused at once: its holder may be a
  // driver such as lp that never lets go. An unreadable list is no reason
  // to refuse, the bound on PPCLAIM keeps the wait short either way.
  const std::optional<std::string> active = calls_.read_text(ParportProcPath(index, "devices/active"));
  const std::string holder = active ? Holder(*active) : std::string();
  if (!holder.empty() && holder != "none") {
    Fail(index, HeldFault(device, holder));
    return false;
  }
  // PPCLAIM waits without a time limit while another program holds the
  // port (also one that claimed it since the check above), and it runs on
  // the user-interface thread: so it is cut short after the bound.
  const int fd = port.fd;
  const int claim = CallWithin(calls_.claim_bound, [&] { return calls_.ioctl(fd, PPCLAIM, nullptr); });
  if (claim == -ETIMEDOUT) {
    Fail(index, ClaimTimedOutFault(device, calls_.claim_bound));
    return false;
  }
  if (claim < 0) {
    Fail(index, "PPCLAIM on " + device + " failed (" + std::strerror(-claim) +
                    "): close other programs that use the port and choose it again");
    return false;
  }
  port.kernel_claimed = true;
  return true;
}

bool PortTable::Acquire(unsigned index) {
  if (std::string fault = ListingFault(index); !fault.empty()) {
    Fail(index, std::move(fault));
    return false;
  }
  if (!AcquireListed(index)) return false;
  Port& port = ports_[index];
  port.state = PortState::kClaimed;
  port.fault.clear();
  return true;
}

std::string PortTable::ListingFault(unsigned index) const {
  std::optional<std::string> own;
  std::vector<std::string> listed;
  for (unsigned i = 0; i < ports_.size(); ++i) {
    const std::optional<std::string> text = calls_.read_text(ParportProcPath(i, "base-addr"));
    if (!text) continue;
    if (i == index) own = text;
    const std::uint16_t base = ParseBaseAddr(*text);
    listed.push_back(base != 0 ? LptName(i) + " (" + core::Hex(base) + ")" : LptName(i));
  }
  if (listed.empty()) return NoPortsFault(index);
  if (!own) return NotListedFault(index, listed);
  if (ParseBaseAddr(*own) == 0) return NoBaseFault(index);
  return {};
}

void PortTable::Release(unsigned index) {
  ReleaseOwn(index);
  ReleaseClaim(index);
  ports_[index].state = PortState::kClosed;
}

void PortTable::ReleaseClaim(unsigned index) {
  Port& port = ports_[index];
  if (port.fd < 0) return;
  if (port.kernel_claimed) calls_.ioctl(port.fd, PPRELEASE, nullptr);
  calls_.close(port.fd);
  port.fd = -1;
  port.kernel_claimed = false;
}

}  // namespace ports
