// Link Setup page (CPortConfig): link mode, duplex and flow control of every port, in the register image.
#pragma once

#include <array>

#include "pages/link_setup_template.h"
#include "core/register_image.h"
#include "toolkit/toolkit.h"

namespace pages {

class CPortConfig : public tk::Page {
 public:
  explicit CPortConfig(core::RegisterImage& image);

  // Sets all 52 controls from the image without running a handler; writes
  // nothing. Creates the controls first if the sheet has not shown the page.
  void LoadFromImage();

  // Handlers, one per control; `slot` comes from the control table.
  void OnLinkSpeedChange(int slot);   // "Link Speed" combos, slots 0..23
  void OnFlowControlClick(int slot);  // "Flow Control" boxes, slots 0..23, 25, 26
  void OnDuplexChange(int slot);      // "Duplex Mode" combos 1175 and 1177

 protected:
  void OnCreate() override;

 private:
  core::RegisterImage& image_;
  // Indexed like kLinkSetupControls.
  std::array<tk::ComboBox, kLinkSetupPorts> combos_;
  std::array<tk::Button, kLinkSetupPorts> boxes_;
};

}  // namespace pages
