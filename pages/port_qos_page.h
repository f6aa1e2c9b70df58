// Port QoS page (PortQoS): QoS option of every port and the all-ports flow-control switches, in the image.
#pragma once

#include <array>

#include "pages/port_qos_template.h"
#include "core/register_image.h"
#include "toolkit/toolkit.h"

namespace pages {

class PortQoS : public tk::Page {
 public:
  explicit PortQoS(core::RegisterImage& image);

  // Sets the 24 combo boxes and boxes 1211 and 1212 from the image without
  // running a handler; writes nothing and leaves 1214 and 1216 as they are.
  // Creates the controls first if the sheet has not shown the page.
  void LoadFromImage();

  // Handlers, one per control; `slot` comes from the port tables.
  void OnQosOptionChange(int slot);  // the 24 "QoS Opt." combos
  void OnGigaQosClick(int slot);     // "Enable" 1211 (slot 25), 1212 (slot 26)
  void OnDisableAllFlowControlClick();  // 1214
  void OnEnableAllFlowControlClick();   // 1216

 protected:
  // Sets 1211 and 1212 from the image, binds the handlers.
  void OnCreate() override;

 private:
  core::RegisterImage& image_;
  std::array<tk::ComboBox, kQosPorts> combos_;           // indexed like kQosPortControls
  std::array<tk::Button, kGigaQosControls.size()> giga_;  // indexed like kGigaQosControls
  tk::Button disable_all_;
  tk::Button enable_all_;
};

}  // namespace pages
