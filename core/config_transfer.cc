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

LinkCheck PortFaultCheck(SerialLink& link) {
  PortIo& io = link.port();
  return {LinkStatus::PortFault,
          "The parallel port could not be used (" + io.Name() + "): " + io.LastFault()};
}

}  // namespace

void LoadConfiguration(SerialLink& link, RegisterImage& image) {
  image.FillAddresses();
  link.SetLptBaseAddress(link.LptBaseFromBios(0));
  ReadAllRegisters(link, image);
}

void ReadAllRegisters(SerialLink& link, RegisterImage& image) {
  for (int row = 0; row < kRegisterRows; ++row) {
    if (!IsTransferredRow(row)) continue;
    image[row].value = link.ReadSwitchRegister(image[row].address);
  }
}

bool WriteAllRegisters(SerialLink& link, RegisterImage& image) {
  image.StoreChecksum();
  PortIo& io = link.port();
  const unsigned long faults_before = io.FaultCount();
  for (int row = 0; row < kRegisterRows; ++row) {
    if (!IsTransferredRow(row)) continue;
    link.WriteSwitchRegister(image[row].address, image[row].value);
    if (io.FaultCount() != faults_before) return false;
  }
  return true;
}

LinkCheck CheckLink(SerialLink& link) {
  if (link.LptBaseAddress() == 0) {
    return {LinkStatus::NoPort,
            "No parallel port is selected: the LPT Setup page shows \"N/A\". Choose the port the switch is "
            "connected to on that page and try again."};
  }
  if (link.port().FaultCount() != 0) return PortFaultCheck(link);
  const bool answered = link.SwitchAnswers();
  if (link.port().FaultCount() != 0) return PortFaultCheck(link);
  if (!answered) {
    return {LinkStatus::NoAnswer,
            "The switch did not answer on the parallel port at " + Hex(link.LptBaseAddress()) + " (register 0xFFF did not "
            "read 0xDA). Check that the switch is powered and cabled to this port and that the port is in SPP "
            "(Normal) mode, then run the port test on the LPT Setup page."};
  }
  return {};
}

LinkCheck BeginSave(SerialLink& link, RegisterImage& image) {
  link.port().ClearFaults();
  LinkCheck check = CheckLink(link);
  if (!check.ok()) return check;
  if (!WriteAllRegisters(link, image)) return PortFaultCheck(link);
  link.WriteSwitchRegister(CommitRegister, 0x01);
  if (link.port().FaultCount() != 0) return PortFaultCheck(link);
  return {};
}

LinkCheck FinishSave(SerialLink& link) {
  link.WriteSwitchRegister(CommitRegister, 0x00);
  return CheckLink(link);
}

}  // namespace core
