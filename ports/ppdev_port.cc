// Linux ppdev backend: open, claim and register ioctls on /dev/parportN.
#include "ports/ppdev_port.h"

#include <sys/ioctl.h>  // before <linux/ppdev.h>, which uses its _IO* macros
#include <linux/ppdev.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "core/hex.h"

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

// Only listed ports are opened, so a missing node means the ppdev driver
// is not loaded; the port itself comes from parport_pc.
std::string OpenFault(unsigned index, const std::string& device, int error) {
  switch (error) {
    case ENOENT:
      return device + " is missing although the kernel lists " + LptName(index) +
             ": the ppdev module that provides it is not loaded. Load it with sudo modprobe ppdev and choose "
             "the port again.";
    case EACCES:
    case EPERM:
      return "Cannot open " + device +
             ": permission denied (only root and the device's group, usually lp, may open it). Add yourself to "
             "the group with sudo usermod -aG lp $USER, then log out and in again.";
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

}  // namespace

PpdevPort::PpdevPort(PpdevCalls calls) : PortTable(std::move(calls)) {}

void PpdevPort::Write(std::uint16_t address, std::uint8_t value) {
  const std::optional<RegisterRef> reg = FindRegister(Bases(), address);
  if (!reg) {
    RecordFault(NoPortFault(address));
    return;
  }
  const RegisterIoctls& ioctls = kRegisterIoctls[reg->offset];
  if (ioctls.write_name == nullptr) {
    RecordFault("the status register " + core::Hex(address) + " of " + DeviceFor(reg->index) +
                " is read-only: nothing was written");
    return;
  }
  if (!Ready(reg->index)) return;
  unsigned char byte = value;
  const int result = parport().ioctl(DeviceFd(reg->index), ioctls.write, &byte);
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
  const int result = parport().ioctl(DeviceFd(reg->index), ioctls.read, &byte);
  if (result < 0) {
    Fail(reg->index, std::string(ioctls.read_name) + " on " + DeviceFor(reg->index) + " failed (" +
                         ErrorText(-result) +
                         "): the port was released; check the kernel log (dmesg) and choose the port again");
    return 0xFF;
  }
  return byte;
}

std::string PpdevPort::DeviceFor(unsigned index) const {
  if (index >= core::kLptPorts) return {};
  return ParportDevicePath(index);
}

bool PpdevPort::AcquireListed(unsigned index) {
  const int opened = OpenDevice(index);
  if (opened < 0) {
    Fail(index, OpenFault(index, DeviceFor(index), -opened));
    return false;
  }
  return ClaimDevice(index);
}

}  // namespace ports
