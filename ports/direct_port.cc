// Direct I/O backend: ioperm for exactly the three registers of a port, then inb/outb.
#include "ports/direct_port.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__i386__) || defined(__x86_64__)
#include <sys/io.h>
#define TREBO_HAVE_PORT_IO 1
#else
#define TREBO_HAVE_PORT_IO 0
#endif

namespace ports {
namespace {

// Data, status and control: nothing beyond them is ever asked for (and
// never iopl, which would open every port and the interrupt flag).
constexpr unsigned long kRegisterCount = 3;

constexpr char kNeedsRoot[] =
    "direct port I/O needs root (CAP_SYS_RAWIO) and no kernel lockdown; "
    "run without --direct-io to use /dev/parportN";

std::string RangeText(std::uint16_t base) {
  return "I/O ports " + HexAddress(base) + "-" + HexAddress(base + static_cast<unsigned>(kRegisterCount) - 1);
}

std::string LptName(unsigned index) {
  return "LPT" + std::to_string(static_cast<unsigned long long>(index) + 1);
}

}  // namespace

DirectCalls DirectCalls::Real() {
#if TREBO_HAVE_PORT_IO
  return DirectCalls{
      .ioperm =
          [](unsigned long from, unsigned long num, int turn_on) {
            return ::ioperm(from, num, turn_on) < 0 ? -errno : 0;
          },
      .inb = [](std::uint16_t port) { return static_cast<std::uint8_t>(::inb(port)); },
      .outb = [](std::uint8_t value, std::uint16_t port) { ::outb(value, port); },
      .geteuid = [] { return static_cast<unsigned>(::geteuid()); },
      .read_text = ReadTextFile,
  };
#else
  // No port instructions on this processor: permission is never granted,
  // so inb/outb are never reached.
  return DirectCalls{
      .ioperm = [](unsigned long, unsigned long, int) { return -ENOSYS; },
      .inb = [](std::uint16_t) { return std::uint8_t{0xFF}; },
      .outb = [](std::uint8_t, std::uint16_t) {},
      .geteuid = [] { return static_cast<unsigned>(::geteuid()); },
      .read_text = ReadTextFile,
  };
#endif
}

DirectPort::DirectPort(DirectCalls calls) : calls_(std::move(calls)) {
  for (unsigned i = 0; i < ports_.size(); ++i) ports_[i].base = ReadParportBase(calls_.read_text, i);
}

DirectPort::~DirectPort() {
  for (const Port& port : ports_) {
    if (port.state == PortState::kClaimed) calls_.ioperm(port.base, kRegisterCount, 0);
  }
}

void DirectPort::Write(std::uint16_t address, std::uint8_t value) {
  const std::optional<RegisterRef> reg = FindRegister(Bases(), address);
  if (!reg) {
    RecordFault(NoPortFault(address));
    return;
  }
  if (!Ready(reg->index)) return;
  calls_.outb(value, address);
}

std::uint8_t DirectPort::Read(std::uint16_t address) {
  const std::optional<RegisterRef> reg = FindRegister(Bases(), address);
  if (!reg) {
    RecordFault(NoPortFault(address));
    return 0xFF;
  }
  if (!Ready(reg->index)) return 0xFF;
  return calls_.inb(address);
}

std::uint16_t DirectPort::LptBase(unsigned index) {
  if (index >= ports_.size()) return 0;
  Port& port = ports_[index];
  // A granted port keeps its base: the permission covers exactly that range.
  if (port.state != PortState::kClaimed) {
    port.base = ReadParportBase(calls_.read_text, index);
    port.state = PortState::kClosed;
    port.fault.clear();
  }
  return port.base;
}

bool DirectPort::Open(unsigned index) {
  if (index >= ports_.size()) {
    RecordFault(LptName(index) + " does not exist: choose one of LPT1 to LPT4");
    return false;
  }
  if (ports_[index].state == PortState::kClaimed) return true;
  ports_[index].base = ReadParportBase(calls_.read_text, index);
  if (ports_[index].base == 0) {
    Fail(index, LptName(index) + " is not listed by the kernel (" + ParportProcPath(index, "base-addr") +
                    "): load the parport_pc module (modprobe parport_pc) "
                    "or enable the parallel port in the BIOS setup");
    return false;
  }
  return Grant(index);
}

std::string DirectPort::DeviceFor(unsigned index) const {
  if (index >= ports_.size() || ports_[index].base == 0) return {};
  return RangeText(ports_[index].base);
}

PortState DirectPort::StateOf(unsigned index) const {
  return index < ports_.size() ? ports_[index].state : PortState::kClosed;
}

const std::string& DirectPort::FaultFor(unsigned index) const {
  static const std::string none;
  return index < ports_.size() ? ports_[index].fault : none;
}

bool DirectPort::Ready(unsigned index) {
  Port& port = ports_[index];
  switch (port.state) {
    case PortState::kClaimed:
      return true;
    case PortState::kFailed:
      RecordFault(port.fault);
      return false;
    case PortState::kClosed:
      break;
  }
  return Grant(index);
}

bool DirectPort::Grant(unsigned index) {
  Port& port = ports_[index];
  if (calls_.geteuid() != 0) {
    Fail(index, kNeedsRoot);
    return false;
  }
  const int result = calls_.ioperm(port.base, kRegisterCount, 1);
  if (result == -EPERM) {
    // Root without CAP_SYS_RAWIO (a container), or a kernel in lockdown.
    Fail(index, "ioperm for " + RangeText(port.base) + " refused: " + kNeedsRoot);
    return false;
  }
  if (result < 0) {
    Fail(index, "ioperm for " + RangeText(port.base) + " failed (" + std::strerror(-result) +
                    "): run without --direct-io to use /dev/parportN");
    return false;
  }
  port.state = PortState::kClaimed;
  port.fault.clear();
  return true;
}

void DirectPort::Fail(unsigned index, std::string message) {
  Port& port = ports_[index];
  port.state = PortState::kFailed;
  port.fault = std::move(message);
  RecordFault(port.fault);
}

std::array<std::uint16_t, core::kLptPorts> DirectPort::Bases() const {
  std::array<std::uint16_t, core::kLptPorts> bases{};
  for (unsigned i = 0; i < ports_.size(); ++i) bases[i] = ports_[i].base;
  return bases;
}

}  // namespace ports
