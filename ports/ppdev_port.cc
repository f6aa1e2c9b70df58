// Linux ppdev backend: open, claim and register ioctls on /dev/parportN.
#include "ports/ppdev_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>  // before <linux/ppdev.h>, which uses its _IO* macros
#include <linux/ppdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace ports {
namespace {

// The ioctls that reach each register, by offset from the base. Values go
// through raw, as the link writes them; of a control value the kernel
// applies bits 0x0F (0x20 would turn the data lines round: never set here).
struct RegisterIoctls {
  unsigned long write;
  const char* write_name;  // nullptr: the register cannot be written
  unsigned long read;
  const char* read_name;
};

constexpr RegisterIoctls kRegisterIoctls[3] = {
  // offset 0, data:    PPRDATA reads the output latch back
  {PPWDATA,    "PPWDATA",    PPRDATA,    "PPRDATA"},
  // offset 1, status:  the lines driven by the device, read only
  {0,          nullptr,      PPRSTATUS,  "PPRSTATUS"},
  // offset 2, control: PPRCONTROL returns the driver's copy, not the pins
  {PPWCONTROL, "PPWCONTROL", PPRCONTROL, "PPRCONTROL"},
};

std::string ErrorText(int error) { return std::strerror(error); }

std::string LptName(unsigned index) {
  return "LPT" + std::to_string(static_cast<unsigned long long>(index) + 1);
}

std::string OpenFault(const std::string& device, int error, bool listed) {
  switch (error) {
    case ENOENT:
      // The node comes from the ppdev driver; the port itself from parport_pc.
      if (listed) {
        return device + " does not exist although the kernel lists the port: "
                        "load the ppdev module (modprobe ppdev)";
      }
      return device + " does not exist: load the parallel port drivers (modprobe parport_pc ppdev) "
                      "or enable the parallel port in the BIOS setup";
    case EACCES:
    case EPERM:
      return "cannot open " + device +
             ": permission denied; add your user to the group that owns it "
             "(usually lp: sudo usermod -aG lp $USER) and log in again";
    case ENXIO:
    case ENODEV:
      return "cannot open " + device +
             ": no parallel port behind it; load the parport_pc module (modprobe parport_pc) "
             "or enable the parallel port in the BIOS setup";
    default:
      return "cannot open " + device + " (" + ErrorText(error) + "): check the device node (ls -l " +
             device + ") and the kernel log (dmesg)";
  }
}

// The name the kernel shows in devices/active: "none", or the holder's
// device name ("lp", "ppdev0", ...), one per line.
std::string Holder(const std::string& text) {
  const std::size_t end = text.find_first_of(" \t\n");
  return text.substr(0, end);
}

std::string HeldFault(const std::string& device, const std::string& holder) {
  // ppdev names its users "ppdev<minor>": the holder is another program.
  if (holder.rfind("ppdev", 0) == 0) {
    return device + " is in use by another program (" + holder +
           "): close the program that has the port open (fuser -v " + device +
           ") and choose the port again";
  }
  return device + " is in use by the " + holder + " driver: unload it with rmmod " + holder +
         " and choose the port again";
}

}  // namespace

PpdevCalls PpdevCalls::Real() {
  return PpdevCalls{
      .open =
          [](const char* path, int flags) {
            int fd;
            do fd = ::open(path, flags);
            while (fd < 0 && errno == EINTR);
            return fd < 0 ? -errno : fd;
          },
      .close = [](int fd) { return ::close(fd) < 0 ? -errno : 0; },
      .ioctl =
          [](int fd, unsigned long request, unsigned char* arg) {
            int result;
            do result = ::ioctl(fd, request, arg);
            while (result < 0 && errno == EINTR);
            return result < 0 ? -errno : 0;
          },
      .read_text = ReadTextFile,
  };
}

PpdevPort::PpdevPort(PpdevCalls calls) : calls_(std::move(calls)) {
  for (unsigned i = 0; i < ports_.size(); ++i) ports_[i].base = ReadParportBase(calls_.read_text, i);
}

PpdevPort::~PpdevPort() {
  for (unsigned i = 0; i < ports_.size(); ++i) Release(i);
}

void PpdevPort::Write(std::uint16_t address, std::uint8_t value) {
  const std::optional<RegisterRef> reg = FindRegister(Bases(), address);
  if (!reg) {
    RecordFault(NoPortFault(address));
    return;
  }
  const RegisterIoctls& ioctls = kRegisterIoctls[reg->offset];
  if (ioctls.write_name == nullptr) {
    RecordFault("the status register " + HexAddress(address) + " of " + DeviceFor(reg->index) +
                " is read-only: nothing was written");
    return;
  }
  if (!Ready(reg->index)) return;
  unsigned char byte = value;
  const int result = calls_.ioctl(ports_[reg->index].fd, ioctls.write, &byte);
  if (result < 0) {
    Fail(reg->index, std::string(ioctls.write_name) + " on " + DeviceFor(reg->index) + " failed (" +
                         ErrorText(-result) +
                         "): the port was released; check the kernel log (dmesg) and choose the port again");
  }
}

std::uint8_t PpdevPort::Read(std::uint16_t address) {
  const std::optional<RegisterRef> reg = FindRegister(Bases(), address);
  if (!reg) {
    RecordFault(NoPortFault(address));
    return 0xFF;
  }
  if (!Ready(reg->index)) return 0xFF;
  const RegisterIoctls& ioctls = kRegisterIoctls[reg->offset];
  unsigned char byte = 0xFF;
  const int result = calls_.ioctl(ports_[reg->index].fd, ioctls.read, &byte);
  if (result < 0) {
    Fail(reg->index, std::string(ioctls.read_name) + " on " + DeviceFor(reg->index) + " failed (" +
                         ErrorText(-result) +
                         "): the port was released; check the kernel log (dmesg) and choose the port again");
    return 0xFF;
  }
  return byte;
}

std::uint16_t PpdevPort::LptBase(unsigned index) {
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

bool PpdevPort::Open(unsigned index) {
  if (index >= ports_.size()) {
    RecordFault(LptName(index) + " does not exist: choose one of LPT1 to LPT4");
    return false;
  }
  if (ports_[index].state == PortState::kClaimed) return true;
  ports_[index].base = ReadParportBase(calls_.read_text, index);
  return Acquire(index);
}

std::string PpdevPort::DeviceFor(unsigned index) const {
  if (index >= ports_.size()) return {};
  return "/dev/parport" + std::to_string(index);
}

PortState PpdevPort::StateOf(unsigned index) const {
  return index < ports_.size() ? ports_[index].state : PortState::kClosed;
}

const std::string& PpdevPort::FaultFor(unsigned index) const {
  static const std::string none;
  return index < ports_.size() ? ports_[index].fault : none;
}

bool PpdevPort::Ready(unsigned index) {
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

bool PpdevPort::Acquire(unsigned index) {
  Port& port = ports_[index];
  const std::string device = DeviceFor(index);
  const int fd = calls_.open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    Fail(index, OpenFault(device, -fd, port.base != 0));
    return false;
  }
  port.fd = fd;
  if (port.base == 0) {
    Fail(index, device + " has no I/O base address in " + ParportProcPath(index, "base-addr") +
                    ": this program needs a PC-style parallel port (parport_pc)");
    return false;
  }
  // PPCLAIM waits without a time limit until the current holder lets go,
  // and a kernel driver such as lp may never do so: the wait would freeze
  // the user-interface thread, which makes every port access. So a port the
  // kernel shows in use is refused instead of claimed. (A claim made in the
  // few microseconds between this check and PPCLAIM can still make it wait.)
  const std::string active_path = ParportProcPath(index, "devices/active");
  const std::optional<std::string> active = calls_.read_text(active_path);
  const std::string holder = active ? Holder(*active) : std::string();
  if (holder.empty()) {
    Fail(index, "cannot read " + active_path + " to see whether another driver holds " + device +
                    ", so the port was not claimed (a claim of a busy port would hang this program): "
                    "check that /proc is mounted and choose the port again");
    return false;
  }
  if (holder != "none") {
    Fail(index, HeldFault(device, holder));
    return false;
  }
  const int claim = calls_.ioctl(fd, PPCLAIM, nullptr);
  if (claim < 0) {
    Fail(index, "PPCLAIM on " + device + " failed (" + ErrorText(-claim) +
                    "): close other programs that use the port and choose it again");
    return false;
  }
  port.state = PortState::kClaimed;
  port.fault.clear();
  return true;
}

void PpdevPort::Fail(unsigned index, std::string message) {
  Release(index);
  Port& port = ports_[index];
  port.state = PortState::kFailed;
  port.fault = std::move(message);
  RecordFault(port.fault);
}

void PpdevPort::Release(unsigned index) {
  Port& port = ports_[index];
  if (port.fd < 0) return;
  if (port.state == PortState::kClaimed) calls_.ioctl(port.fd, PPRELEASE, nullptr);
  calls_.close(port.fd);
  port.fd = -1;
  port.state = PortState::kClosed;
}

std::array<std::uint16_t, core::kLptPorts> PpdevPort::Bases() const {
  std::array<std::uint16_t, core::kLptPorts> bases{};
  for (unsigned i = 0; i < ports_.size(); ++i) bases[i] = ports_[i].base;
  return bases;
}

}  // namespace ports
