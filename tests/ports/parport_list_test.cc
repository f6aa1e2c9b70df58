// The kernel port list: base-addr parsing, the register lookup and the file reader.
#include "ports/parport_list.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// A base of 0 is the refusal: a text that does not parse and a port listed with base 0 both end
// there, so a caller has one value to test.
struct BaseCase {
  const char* text;
  std::uint16_t base;
};

// A port uses base to base + 2, which sets the upper limit: 65533 + 2 = 65535 still fits in 16
// bits, 65534 + 2 = 65536 does not.
const BaseCase kBaseCases[] = {
    {"888\t-1\n", 0x378},      // what parport_pc writes for an SPP port
    {"888\t1912\n", 0x378},    // with an ECP base_hi
    {"956\t0\n", 0x3BC},
    {"12304\t12296\n", 0x3010},  // a PCI card
    {"632", 0x278},            // no tab, no newline
    {"632\n", 0x278},
    {"65533\t0\n", 0xFFFD},    // the highest base whose registers fit in 16 bits
    {"65534\t0\n", 0},
    {"70000\t0\n", 0},
    {"99999999999999999999999\t0\n", 0},
    {"0\t0\n", 0},
    {"", 0},
    {"\n", 0},
    {"garbage\n", 0},
    {"0x378\t0\n", 0},
    {"-888\t0\n", 0},
    {"+888\t0\n", 0},
    {"888abc\t0\n", 0},
    {" 888\t0\n", 0},
};

TEST(ParseBaseAddr, TakesTheDecimalBaseAndRefusesAnythingElse) {
  for (const BaseCase& c : kBaseCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ports::ParseBaseAddr(c.text), c.base);
  }
}

TEST(ReadParportBase, ReadsTheKernelFileOfThatPortOnly) {
  std::string asked;
  // Serves parport1 alone and records the path, so the test sees both the answer and which file
  // was asked for.
  const ports::TextReader reader = [&](const std::string& path) -> std::optional<std::string> {
    asked = path;
    if (path == "/proc/sys/dev/parport/parport1/base-addr") return "632\t-1\n";
    return std::nullopt;
  };
  EXPECT_EQ(ports::ReadParportBase(reader, 1), 0x278);
  EXPECT_EQ(asked, "/proc/sys/dev/parport/parport1/base-addr");
  EXPECT_EQ(ports::ReadParportBase(reader, 0), 0);
  // Emptied so that a reader call for index 4 would show; that index is refused before the reader
  // is used.
  asked.clear();
  EXPECT_EQ(ports::ReadParportBase(reader, 4), 0);
  EXPECT_EQ(asked, "");
}

TEST(FindRegister, CoversExactlyTheThreeRegistersOfEachListedPort) {
  // The 0 at index 1 is a port without a base and must match nothing: taken as a real base it
  // would claim 0x000 to 0x002.
  const std::array<std::uint16_t, 4> bases = {0x378, 0, 0x278, 0xFFFD};
  struct Case {
    std::uint16_t address;
    int index;  // -1: none
    unsigned offset;
  };
  const Case cases[] = {
      {0x377, -1, 0}, {0x378, 0, 0}, {0x379, 0, 1}, {0x37A, 0, 2}, {0x37B, -1, 0},
      {0x278, 2, 0},  {0x27A, 2, 2}, {0x000, -1, 0}, {0x002, -1, 0}, {0xFFFF, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::optional<ports::RegisterRef> reg = ports::FindRegister(bases, c.address);
    if (c.index < 0) {
      EXPECT_FALSE(reg.has_value());
    } else {
      // Stops here when nothing was found, since the next lines dereference the optional.
      ASSERT_TRUE(reg.has_value());
      EXPECT_EQ(reg->index, static_cast<unsigned>(c.index));
      EXPECT_EQ(reg->offset, c.offset);
    }
  }
}

TEST(ReadTextFile, ReadsRealFilesAndProcfsAndReportsMissingOnes) {
  const std::string path = ::testing::TempDir() + "ports_read_text_file_" + std::to_string(::getpid()) + ".txt";
  {
    // The inner block ends the stream's life, which flushes and closes the file before it is read.
    std::ofstream out(path);
    out << "888\t-1\n";
  }
  EXPECT_EQ(ports::ReadTextFile(path), "888\t-1\n");
  std::remove(path.c_str());
  EXPECT_EQ(ports::ReadTextFile(path), std::nullopt);

  // procfs reports a size of 0; the reader must read until end of file.
  const std::optional<std::string> stat = ports::ReadTextFile("/proc/self/stat");
  ASSERT_TRUE(stat.has_value());
  EXPECT_FALSE(stat->empty());
}

}  // namespace
