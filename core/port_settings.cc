// Per-port link mode, flow control and QoS option on the rows of the register image.
#include "core/port_settings.h"

#include "core/register_image.h"

namespace core {
namespace {

int CtrlARow(int slot) { return PortRow(PortBlock::PortCtrlA, slot); }

// Clear the field, then set the new bits: one row, one step.
void ReplaceField(int row, std::uint8_t field, std::uint8_t bits) {
  ClearBits(row, field);
  SetBits(row, bits);
}

}  // namespace

void SetPortLinkMode(int slot, LinkMode mode) {
  switch (mode) {
    case LinkMode::Mode10Half:
      ReplaceField(CtrlARow(slot), LinkModeField, Speed10M | HalfDuplex);
      break;
    case LinkMode::Mode100Half:
      ReplaceField(CtrlARow(slot), LinkModeField, HalfDuplex);
      break;
    case LinkMode::Mode100Full:
      ClearBits(CtrlARow(slot), LinkModeField);
      break;
  }
}

LinkMode GetPortLinkMode(int slot) {
  if (TestBits(CtrlARow(slot), Speed10M)) return LinkMode::Mode10Half;
  if (TestBits(CtrlARow(slot), HalfDuplex)) return LinkMode::Mode100Half;
  return LinkMode::Mode100Full;
}

void SetPortDuplexMode(int slot, DuplexMode mode) {
  if (mode == DuplexMode::DuplexHalf) {
    SetBits(CtrlARow(slot), HalfDuplex);
  } else {
    ClearBits(CtrlARow(slot), HalfDuplex);
  }
}

DuplexMode GetPortDuplexMode(int slot) {
  return TestBits(CtrlARow(slot), HalfDuplex) ? DuplexMode::DuplexHalf : DuplexMode::DuplexFull;
}

void EnablePortFlowControl(int slot) { ClearBits(CtrlARow(slot), FlowControlOff); }

void DisablePortFlowControl(int slot) { SetBits(CtrlARow(slot), FlowControlOff); }

bool IsPortFlowControlEnabled(int slot) { return !TestBits(CtrlARow(slot), FlowControlOff); }

QosOption GetPortQosOption(int slot) {
  return TestBits(PortRow(PortBlock::PortMap3, slot), Map3QosShown) ? QosOption::Qos1 : QosOption::Qos0;
}

void SetPortMap3Qos(int slot, QosOption option) {
  ReplaceField(PortRow(PortBlock::PortMap3, slot), Map3QosField,
               option == QosOption::Qos1 ? Map3QosOption1 : Map3QosOption0);
}

void SetPortCtrlBQos(int slot, QosOption option) {
  ReplaceField(PortRow(PortBlock::PortCtrlB, slot), CtrlBQosField,
               option == QosOption::Qos1 ? CtrlBQosOption1 : std::uint8_t{0x00});
}

}  // namespace core
