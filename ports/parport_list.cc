// The kernel's list of parallel ports: base addresses and the register lookup.
#include "ports/parport_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/hex.h"

namespace ports {

std::optional<std::string> ReadTextFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // procfs and sysctl files report a size of 0: read until end of file, but
  // never more than a parport entry could hold.
  constexpr std::size_t kLimit = 4096;
  std::string text;
  char buffer[256];
  bool ok = true;
  while (text.size() < kLimit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

std::string ParportProcPath(unsigned n, std::string_view leaf) {
  std::string path = "/proc/sys/dev/parport/parport" + std::to_string(n) + "/";
  path += leaf;
  return path;
}

std::string ParportDevicePath(unsigned n) { return "/dev/parport" + std::to_string(n); }

std::string LptName(unsigned index) { return "LPT" + std::to_string(static_cast<unsigned long long>(index) + 1); }

std::uint16_t ParseBaseAddr(std::string_view text) {
  unsigned long base = 0;
  const char* const first = text.data();
  const char* const last = first + text.size();
  const auto [end, error] = std::from_chars(first, last, base);
  if (error != std::errc() || end == first) return 0;
  // The kernel writes "%lu\t%lu\n"; anything else glued to the number (a
  // hex prefix, letters, a sign) is not a base we can trust.
  if (end != last && *end != '\t' && *end != ' ' && *end != '\n') return 0;
  if (base == 0 || base > 0xFFFFu - 2u) return 0;
  return static_cast<std::uint16_t>(base);
}

std::uint16_t ReadParportBase(const TextReader& read_text, unsigned n) {
  if (n >= core::kLptPorts) return 0;
  const std::optional<std::string> text = read_text(ParportProcPath(n, "base-addr"));
  return text ? ParseBaseAddr(*text) : 0;
}

std::optional<RegisterRef> FindRegister(const std::array<std::uint16_t, core::kLptPorts>& bases,
                                        std::uint16_t address) {
  for (unsigned i = 0; i < bases.size(); ++i) {
    if (bases[i] != 0 && address >= bases[i] && address - bases[i] <= 2) {
      return RegisterRef{i, static_cast<unsigned>(address - bases[i])};
    }
  }
  return std::nullopt;
}

std::string NoPortFault(std::uint16_t address) {
  return "I/O address " + core::Hex(address) +
         " belongs to no parallel port the kernel lists (/proc/sys/dev/parport): "
         "choose the port again";
}

}  // namespace ports
