// Per-port link mode, flow control and QoS option on the rows of the register image.
#include "core/port_settings.h"

#include "core/register_image.h"

namespace core {
namespace {

// Turns a choice for one port slot into a masked change of one register-image row, and reads
// choices back from the same bits. PortRow picks the row from block and slot; each setter then
// changes just its own bits, so link mode and flow control can share a PortCtrlA row. Nothing here
// recomputes the checksum row.
int CtrlARow(int slot) { return PortRow(PortBlock::PortCtrlA, slot); }

// Clear the field, then set the new bits: one row, one step.
void ReplaceField(RegisterImage& image, int row, std::uint8_t field, std::uint8_t bits) {
  // SetBits only ORs, so going from field 0x06 to 0x02 without this clear would leave 0x04 set and
  // still read as Mode10Half.
  image.ClearBits(row, field);
  image.SetBits(row, bits);
}

}  // namespace

void SetPortLinkMode(RegisterImage& image, int slot, LinkMode mode) {
  switch (mode) {
    case LinkMode::Mode10Half:
      ReplaceField(image, CtrlARow(slot), LinkModeField, Speed10M | HalfDuplex);
      break;
    case LinkMode::Mode100Half:
      ReplaceField(image, CtrlARow(slot), LinkModeField, HalfDuplex);
      break;
    case LinkMode::Mode100Full:
      // This mode's field is 0x00, so clearing is the whole change.
      image.ClearBits(CtrlARow(slot), LinkModeField);
      break;
  }
}

LinkMode GetPortLinkMode(const RegisterImage& image, int slot) {
  // Speed goes first: field 0x06 also has HalfDuplex set and would otherwise read as Mode100Half.
  if (image.TestBits(CtrlARow(slot), Speed10M)) return LinkMode::Mode10Half;
  if (image.TestBits(CtrlARow(slot), HalfDuplex)) return LinkMode::Mode100Half;
  return LinkMode::Mode100Full;
}

void SetPortDuplexMode(RegisterImage& image, int slot, DuplexMode mode) {
  if (mode == DuplexMode::DuplexHalf) {
    image.SetBits(CtrlARow(slot), HalfDuplex);
  } else {
    image.ClearBits(CtrlARow(slot), HalfDuplex);
  }
}

DuplexMode GetPortDuplexMode(const RegisterImage& image, int slot) {
  return image.TestBits(CtrlARow(slot), HalfDuplex) ? DuplexMode::DuplexHalf : DuplexMode::DuplexFull;
}

void EnablePortFlowControl(RegisterImage& image, int slot) { image.ClearBits(CtrlARow(slot), FlowControlOff); }

void DisablePortFlowControl(RegisterImage& image, int slot) { image.SetBits(CtrlARow(slot), FlowControlOff); }

bool IsPortFlowControlEnabled(const RegisterImage& image, int slot) { return !image.TestBits(CtrlARow(slot), FlowControlOff); }

QosOption GetPortQosOption(const RegisterImage& image, int slot) {
  // Option 0 stores 0x28, where 0x10 is clear; option 1 stores 0x38, where it is set.
  return image.TestBits(PortRow(PortBlock::PortMap3, slot), Map3QosShown) ? QosOption::Qos1 : QosOption::Qos0;
}

void SetPortMap3Qos(RegisterImage& image, int slot, QosOption option) {
  ReplaceField(image, PortRow(PortBlock::PortMap3, slot), Map3QosField,
               option == QosOption::Qos1 ? Map3QosOption1 : Map3QosOption0);
}

// GetPortQosOption reads PortMap3 only, so a change made here alone does not show there.
void SetPortCtrlBQos(RegisterImage& image, int slot, QosOption option) {
  ReplaceField(image, PortRow(PortBlock::PortCtrlB, slot), CtrlBQosField,
               option == QosOption::Qos1 ? CtrlBQosOption1 : std::uint8_t{0x00});
}

}  // namespace core
