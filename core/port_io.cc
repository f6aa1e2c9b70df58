// The process's port backend, and the null backend used until one is installed.
#include "core/port_io.h"

namespace core {
namespace {

// No ports at all: the link finds no base address and stays idle.
class NullPortIo final : public PortIo {
 public:
  void Write(std::uint16_t, std::uint8_t) override {}
  std::uint8_t Read(std::uint16_t) override { return 0xFF; }
  std::uint16_t LptBase(unsigned) override { return 0; }
  std::string Name() const override { return "no port access"; }
};

NullPortIo null_port_io;
PortIo* installed = &null_port_io;

}  // namespace

void InstallPortIo(PortIo* backend) { installed = backend ? backend : &null_port_io; }

PortIo& CurrentPortIo() { return *installed; }

}  // namespace core
