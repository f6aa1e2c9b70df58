// The LPT Setup page: choice of the parallel port, its base address, and the port test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/port_test.h"
#include "core/serial_link.h"
#include "toolkit/toolkit.h"

namespace pages {

extern const tk::DialogTemplate kLptSetupTemplate;  // 109

class CParallelPortMenu : public tk::Page, private core::PortTestView {
 public:
  static constexpr int kIdPortList = 1018;       // LPT1..LPT4
  static constexpr int kIdAddress = 1003;        // base address, or N/A
  static constexpr int kIdNotice = 1213;
  static constexpr int kIdReadStatus = 1054;
  static constexpr int kIdReadResult = 1057;
  static constexpr int kIdWriteResult = 1058;
  static constexpr int kIdWriteStatus = 1055;
  static constexpr int kIdProgress = 1002;
  static constexpr int kIdTestButton = 1004;
  static constexpr int kIdPortFault = 1059;       // the backend's error text, below the button
  // Why a test failed, right below its "Fail": how many reads gave the
  // switch's answer, how many registers kept both patterns, or "see below"
  // where 1059 tells it. Empty for a pass.
  static constexpr int kIdReadReason = 1060;
  static constexpr int kIdWriteReason = 1061;

  static constexpr int kTestTimer = 1234;
  static constexpr int kTestDelayMs = 1000;

  explicit CParallelPortMenu(core::SerialLink& link);

  // Shows LptBaseAddress and selects LPT1 for 0x378, LPT4 for 0x20F, no
  // entry otherwise. Reads nothing from the switch.
  void LoadPage();

  // The page's timers, for a test that makes them refuse as a platform out
  // of timers would.
  tk::Timers& timers() { return timers_; }
  // Between the button and the tick: the test timer runs.
  bool IsTestArmed() const { return timers_.IsRunning(kTestTimer); }
  // Stops a test that is armed but has not run (a save is about to use the
  // link); its status texts say it was stopped. Nothing goes to the switch.
  void StopPendingTest();
  // Called after the user chose a port and it became the port in use.
  void SetPortChosenHandler(std::function<void()> handler) { on_port_chosen_ = std::move(handler); }

 protected:
  void OnCreate() override;

 private:
  void OnPortChosen();
  void OnTestClicked();
  void OnTimer(int id);
  void RunTestTick();

  void ShowAddress(std::uint16_t address);
  // "Fail" for both tests and the backend's text; an empty text clears it.
  void ShowPortFault(const std::string& fault);
  bool AnyTestFailed() const;
  void SetText(int id, const char* text);

  // core::PortTestView
  void ShowProgress(int position) override;
  void ShowReadTestDone(bool pass) override;
  void ShowWriteTestStarted() override;
  void ShowWriteTestDone(bool pass) override;

  static const tk::Handler<CParallelPortMenu> kHandlers[];

  core::SerialLink& link_;
  core::PortTest test_;
  tk::Timers timers_;
  std::function<void()> on_port_chosen_;
};

}  // namespace pages
