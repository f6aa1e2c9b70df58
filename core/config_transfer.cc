// The start-up read, the write pass and the commit pulse of a save.
#include "core/config_transfer.h"

#include <cstdio>

#include "core/port_io.h"
#include "core/register_image.h"
#include "core/serial_link.h"

namespace core {
namespace {

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

LinkCheck PortFaultCheck() {
  PortIo& io = CurrentPortIo();
  return {LinkStatus::PortFault,
          "The parallel port could not be used (" + io.Name() + "): " + io.LastFault()};
}

}  // namespace

void LoadConfiguration() {
  FillAddresses();
  LptBaseAddress = LptBaseFromBios(0);
  ReadAllRegisters();
}

void ReadAllRegisters() {
  for (int row = 0; row < kRegisterRows; ++row) {
    if (!IsTransferredRow(row)) continue;
    RegisterImage[row].value = ReadSwitchRegister(RegisterImage[row].address);
  }
}

bool WriteAllRegisters() {
  StoreChecksum();
  PortIo& io = CurrentPortIo();
  const unsigned long faults_before = io.FaultCount();
  for (int row = 0; row < kRegisterRows; ++row) {
    if (!IsTransferredRow(row)) continue;
    WriteSwitchRegister(RegisterImage[row].address, RegisterImage[row].value);
    if (io.FaultCount() != faults_before) return false;
  }
  return true;
}

LinkCheck CheckLink() {
  if (LptBaseAddress == 0) {
    return {LinkStatus::NoPort,
            "No parallel port is selected: the LPT Setup page shows \"N/A\". Choose the port the switch is "
            "connected to on that page and try again."};
  }
  if (CurrentPortIo().FaultCount() != 0) return PortFaultCheck();
  const bool answered = SwitchAnswers();
  if (CurrentPortIo().FaultCount() != 0) return PortFaultCheck();
  if (!answered) {
    return {LinkStatus::NoAnswer,
            "The switch did not answer on the parallel port at " + Hex(LptBaseAddress) + " (register 0xFFF did not "
            "read 0xDA). Check that the switch is powered and cabled to this port and that the port is in SPP "
            "(Normal) mode, then run the port test on the LPT Setup page."};
  }
  return {};
}

LinkCheck BeginSave() {
  CurrentPortIo().ClearFaults();
  LinkCheck check = CheckLink();
  if (!check.ok()) return check;
  if (!WriteAllRegisters()) return PortFaultCheck();
  WriteSwitchRegister(CommitRegister, 0x01);
  if (CurrentPortIo().FaultCount() != 0) return PortFaultCheck();
  return {};
}

LinkCheck FinishSave() {
  WriteSwitchRegister(CommitRegister, 0x00);
  return CheckLink();
}

}  // namespace core
