// How often a save is told it completed while the switch holds something
// other than what the user meant, on a link that flips bits: the bare passes
// (read every row once, write every row, commit) against the checked ones
// (every row read until two reads agree and the checksum holds, every
// written row read back and repaired). Prints a table, one row per error
// rate, from `saves` seeded saves per cell.
//
//   save_trust [saves]      (default 200)
//
// One save: the switch holds its factory settings with a few changes of its
// own; the start-up read runs on the flipping link; the user turns off flow
// control on port 13; the save runs to its end as the window would run it,
// a user answering "Read again" once for rows not read consistently and
// never choosing to commit rows that did not read back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/config_transfer.h"
#include "core/register_image.h"
#include "core/serial_link.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"

namespace {

struct Cell {
  const char* what;
  double rate;
  emu::FlipTarget target;
};

struct Tally {
  int completed = 0;
  int false_success = 0;  // told completed, the switch not as meant
  int refused = 0;        // not completed
  int false_alarm = 0;    // not completed although nothing was wrong
};

constexpr std::uint16_t kEditedRegister = 0x002;

// The switch as the user meant it after the save: what it held, plus the edit.
std::vector<std::uint8_t> Meant(const emu::EmulatedSwitch& device) {
  std::vector<std::uint8_t> meant(4096);
  for (int a = 0; a < 4096; ++a) meant[a] = device.Register(static_cast<std::uint16_t>(a));
  meant[kEditedRegister] = static_cast<std::uint8_t>(meant[kEditedRegister] | 0x01);
  return meant;
}

bool Holds(const emu::EmulatedSwitch& device, const std::vector<std::uint8_t>& meant) {
  for (int row = 0; row < core::kRegisterRows; ++row) {
    if (!core::IsTransferredRow(row) || row == core::ChecksumRow) continue;
    const std::uint16_t a = core::RegisterAddressTable[row];
    if (device.Register(a) != meant[a]) return false;
  }
  return true;
}

bool ImageIsSwitch(const core::RegisterImage& image, const emu::EmulatedSwitch& device) {
  for (int row = 0; row < core::kRegisterRows; ++row) {
    if (!core::IsTransferredRow(row) || row == core::ChecksumRow) continue;
    if (image[row].value != device.Register(image[row].address)) return false;
  }
  return true;
}

void SwitchOfItsOwn(emu::EmulatedSwitch& device, std::uint64_t seed) {
  device.RestoreFactoryValues();
  device.SetRegister(0x203, static_cast<std::uint8_t>(seed % 4));          // a trunk
  device.SetRegister(0x10A, static_cast<std::uint8_t>(0xF0 | (seed & 7)));  // a VLAN group
  device.SetRegister(0x325, static_cast<std::uint8_t>(seed * 13));          // a register no screen shows
  device.StoreChecksum();
}

// The bare passes: nothing is checked, the save always says it completed.
bool BareSave(emu::EmulatedSwitch& device, core::SerialLink& link) {
  core::RegisterImage image = core::ImageWithAddresses();
  for (int row = 0; row < core::kRegisterRows; ++row) {
    if (core::IsTransferredRow(row)) image[row].value = link.ReadSwitchRegister(image[row].address);
  }
  image.SetBits(core::RowOfRegister(kEditedRegister), 0x01);
  image.StoreChecksum();
  for (int row = 0; row < core::kRegisterRows; ++row) {
    if (core::IsTransferredRow(row)) link.WriteSwitchRegister(image[row].address, image[row].value);
  }
  core::ArmCommit(link);
  core::ApplyCommit(link);
  static_cast<void>(device);
  return true;
}

// The checked passes, as the window runs them. `alarm` tells whether a
// refusal was without cause.
bool CheckedSave(emu::EmulatedSwitch& device, core::SerialLink& link, const std::vector<std::uint8_t>& meant,
                 bool& alarm) {
  alarm = false;
  core::RegisterImage image = core::ImageWithAddresses();
  const core::ReadOutcome read = core::ReadAllRegisters(link, image);
  if (!read.complete() || !core::CheckLink(link).ok()) {
    alarm = true;
    return false;
  }
  std::vector<int> unsure;
  for (int row : read.UnsureRows()) {
    if (row != core::ChecksumRow && row != core::RowOfRegister(kEditedRegister)) unsure.push_back(row);
  }
  if (!unsure.empty()) {
    const core::ReadOutcome again = core::RereadRows(link, image, unsure);
    for (int row : unsure) {
      if (!again.consistent.test(row)) {
        alarm = ImageIsSwitch(image, device);
        return false;
      }
    }
  }
  image.SetBits(core::RowOfRegister(kEditedRegister), 0x01);
  if (!core::CheckLink(link).ok()) {
    alarm = true;
    return false;
  }
  const core::WriteOutcome written = core::WriteAllRegisters(link, image);
  if (!written.confirmed()) {
    alarm = Holds(device, meant);
    return false;
  }
  core::ArmCommit(link);
  core::ApplyCommit(link);
  if (!core::CheckLink(link).ok()) {
    alarm = Holds(device, meant);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int saves = argc > 1 ? std::atoi(argv[1]) : 200;
  if (saves <= 0) {
    std::fprintf(stderr, "usage: save_trust [saves]\n");
    return 2;
  }
  const Cell cells[] = {
      {"writes", 1e-4, emu::FlipTarget::WrittenBits}, {"writes", 1e-3, emu::FlipTarget::WrittenBits},
      {"writes", 1e-2, emu::FlipTarget::WrittenBits}, {"reads", 1e-4, emu::FlipTarget::ReadBits},
      {"reads", 1e-3, emu::FlipTarget::ReadBits},
  };
  std::printf("| flips on | rate | bare: told completed, switch wrong | checked: told completed, switch wrong | "
              "checked: refused | checked: false alarms |\n|---|---|---|---|---|---|\n");
  for (const Cell& cell : cells) {
    Tally bare;
    Tally checked;
    for (int i = 0; i < saves; ++i) {
      const std::uint64_t seed = 1000 + static_cast<std::uint64_t>(i);
      for (int scheme = 0; scheme < 2; ++scheme) {
        // No settle wait: the flips are drawn per bit, not per microsecond.
        emu::EmulatedSwitch device(std::chrono::nanoseconds(0));
        emu::EmulatedPort port(device);
        core::SerialLink link(port, std::chrono::nanoseconds(0));
        link.SelectPort(0);
        SwitchOfItsOwn(device, seed);
        const std::vector<std::uint8_t> meant = Meant(device);
        device.SetBitFlips(cell.rate, seed, cell.target);
        bool alarm = false;
        const bool completed = scheme == 0 ? BareSave(device, link) : CheckedSave(device, link, meant, alarm);
        device.SetBitFlips(0, 0, cell.target);
        Tally& t = scheme == 0 ? bare : checked;
        if (completed) {
          ++t.completed;
          if (!Holds(device, meant)) ++t.false_success;
        } else {
          ++t.refused;
          if (alarm) ++t.false_alarm;
        }
      }
    }
    std::printf("| %s | %g | %d of %d | %d of %d | %d | %d |\n", cell.what, cell.rate, bare.false_success, saves,
                checked.false_success, saves, checked.refused, checked.false_alarm);
  }
  return 0;
}
