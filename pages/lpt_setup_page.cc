// The LPT Setup page: template 109, the port choice and the port test.
#include "pages/lpt_setup_page.h"

#include <QProgressBar>
#include <QString>

#include <string_view>

#include "core/config_transfer.h"
#include "core/hex.h"
#include "core/port_probe.h"
#include "core/serial_link.h"

namespace pages {
namespace {

using Menu = CParallelPortMenu;
using tk::Kind;

constexpr const char* kPortItems[] = {"LPT1", "LPT2", "LPT3", "LPT4"};

constexpr unsigned kListStyle = tk::kSorted | tk::kTabStop;
// Read-only: the address shown is always the port in use; a port is chosen
// in the list, so typing an address that would never be used is refused.
constexpr unsigned kEditStyle = tk::kBorder | tk::kTabStop | tk::kReadOnly;

constexpr tk::ControlTemplate kLptSetupControls[] = {
    // id                  kind                text                                              x    y    cx   cy  style
    {tk::kNoId,            Kind::kStatic,      "Parallel Port : ",                               22,  12,  42,  8},
    {Menu::kIdPortList,    Kind::kComboBox,    "",                                               102, 10,  39,  48, kListStyle,  kPortItems},
    {tk::kNoId,            Kind::kStatic,      "Parallel Port Address : ",                       22,  28,  69,  8},
    {Menu::kIdAddress,     Kind::kEdit,        "",                                               102, 25,  40,  14, kEditStyle},
    {Menu::kIdNotice,      Kind::kStatic,      "Notice: Parallel Port Mode is SPP/Normal(BIOS)", 21,  49,  161, 13, tk::kWrap},
    {tk::kNoId,            Kind::kGroupBox,    "Read Test",                                      19,  68,  166, 49},
    {Menu::kIdReadStatus,  Kind::kStatic,      "",                                               29,  87,  62,  22, tk::kWrap},
    {Menu::kIdReadResult,  Kind::kStatic,      "",                                               107, 87,  64,  12},
    {tk::kNoId,            Kind::kGroupBox,    "Write Test",                                     19,  126, 166, 49},
    {Menu::kIdWriteResult, Kind::kStatic,      "",                                               117, 139, 52,  8},
    {Menu::kIdWriteStatus, Kind::kStatic,      "",                                               33,  142, 71,  8},
    {1056,                 Kind::kStatic,      "",                                               95,  159, 62,  8},
    {Menu::kIdProgress,    Kind::kProgressBar, "",                                               15,  180, 169, 14, tk::kBorder, {}, "Port test progress"},
    {Menu::kIdTestButton,  Kind::kPushButton,  "Parallel Port Testing",                          117, 201, 73,  14, tk::kTabStop},
    // A backend's error (device missing, no permission, port held by another
    // driver) below the button. It needs four lines of text, so the page is
    // as high as Link Setup (252), and the sheet, sized to its largest page,
    // does not grow.
    {Menu::kIdPortFault, Kind::kStatic,      "",                                                15,  218, 190, 32, tk::kWrap},
    // Why a test failed, below its result and inside its group box ("57 of
    // 100 reads gave 0xDA", "33 of 36 registers").
    {Menu::kIdReadReason,  Kind::kStatic, "", 107, 99,  74, 16, tk::kWrap},
    {Menu::kIdWriteReason, Kind::kStatic, "", 117, 149, 66, 8},
};

constexpr const char* kFail = "Fail";
constexpr const char* kSeeBelow = "see below";
// What to do when the switch did not answer as it should and no fault of
// the backend or of a register says more.
constexpr const char* kFailAdvice =
    "The switch did not answer as expected. Check the cable, the switch's power and the port chosen, then run "
    "the test again.";

}  // namespace

const tk::DialogTemplate kLptSetupTemplate = {"LPT Setup", 219, 252, tk::kCaption, kLptSetupControls};

const tk::Handler<CParallelPortMenu> CParallelPortMenu::kHandlers[] = {
    {kIdPortList, tk::Notify::kSelectionChanged, &CParallelPortMenu::OnPortChosen},
    {kIdTestButton, tk::Notify::kClicked, &CParallelPortMenu::OnTestClicked},
};

CParallelPortMenu::CParallelPortMenu(core::SerialLink& link)
    : tk::Page(kLptSetupTemplate), link_(link), test_(link), timers_([this](int id) { OnTimer(id); }) {}

void CParallelPortMenu::OnCreate() {
  tk::BindHandlers<CParallelPortMenu>(this, this, kHandlers);
}

void CParallelPortMenu::LoadPage() {
  if (!IsCreated()) Create();
  const std::uint16_t address = link_.LptBaseAddress();
  ShowAddress(address);
  tk::ComboBox list(this, kIdPortList);
  if (address == 0x378) {
    list.Select(0);
  } else if (address == 0x20F) {
    list.Select(3);
  } else {
    list.Select(-1);
  }
  // What the start-up read met, if the backend failed: no access here.
  SetControlText(this, kIdPortFault, QString::fromStdString(core::PortFault(link_)));
}

void CParallelPortMenu::OnPortChosen() {
  // The results shown were another port's: they go, so that a "Pass" never
  // stands beside a port it was not measured on. A test that is armed runs
  // on the port chosen now and keeps its "Testing Reading...".
  SetText(kIdReadResult, "");
  SetText(kIdWriteResult, "");
  SetText(kIdReadReason, "");
  SetText(kIdWriteReason, "");
  SetText(kIdWriteStatus, "");
  if (!IsTestArmed()) {
    SetText(kIdReadStatus, "");
    tk::SetProgress(this, kIdProgress, 0);
  }
  const int index = tk::ComboBox(this, kIdPortList).Selection();
  // No selection is index -1, which reaches the lookup as 0xFFFF: no port.
  link_.SelectPort(static_cast<std::uint16_t>(index));
  ShowAddress(link_.LptBaseAddress());
  // Makes the backend open the port now, so a missing or locked device is
  // reported at the choice, not only after a test.
  ShowPortFault(core::ProbePort(link_));
  if (on_port_chosen_) on_port_chosen_();
}

void CParallelPortMenu::StopPendingTest() {
  if (!IsTestArmed()) return;
  timers_.Stop(kTestTimer);
  test_.Disarm();
  SetText(kIdReadStatus, "Test stopped: the settings are being saved.");
  tk::SetProgress(this, kIdProgress, 0);
}

void CParallelPortMenu::OnTestClicked() {
  test_.Arm();
  SetText(kIdReadResult, "");
  SetText(kIdWriteResult, "");
  SetText(kIdReadReason, "");
  SetText(kIdWriteReason, "");
  SetText(kIdPortFault, "");
  SetText(kIdReadStatus, "Testing Reading...");
  if (!timers_.Start(kTestTimer, kTestDelayMs)) RunTestTick();
}

void CParallelPortMenu::OnTimer(int id) {
  if (id == kTestTimer) RunTestTick();
}

void CParallelPortMenu::RunTestTick() {
  test_.Run(*this);
  timers_.Stop(kTestTimer);
  // A backend that failed moved nothing on the cable, whatever the reads
  // happened to return.
  const std::string fault = core::PortFault(link_);
  if (!fault.empty()) ShowPortFault(fault);
  // The write result already says "Fail"; this says which register the test
  // may have left changed, or did not touch. It comes first: the switch
  // keeps it after the page is gone.
  const std::string registers = core::RegisterProblemText(test_.register_problems());
  if (!registers.empty()) {
    tk::SetControlText(this, kIdPortFault,
                       QString::fromStdString(fault.empty() ? registers : registers + "\n" + fault));
    return;
  }
  if (!fault.empty() || !AnyTestFailed()) return;
  if (link_.LptBaseAddress() == 0) {
    // No port at all: the tests touched nothing, and the link check says
    // why, as the command line does.
    tk::SetControlText(this, kIdPortFault, QString::fromStdString(core::CheckLink(link_).message));
    return;
  }
  SetText(kIdPortFault, kFailAdvice);
}

bool CParallelPortMenu::AnyTestFailed() const {
  return tk::ControlText(this, kIdReadResult) == QLatin1String(kFail) ||
         tk::ControlText(this, kIdWriteResult) == QLatin1String(kFail);
}

void CParallelPortMenu::ShowAddress(std::uint16_t address) {
  tk::SetControlText(this, kIdAddress, QString::fromStdString(core::PortAddressText(address)));
}

void CParallelPortMenu::ShowPortFault(const std::string& fault) {
  if (!fault.empty()) {
    SetText(kIdReadResult, kFail);
    SetText(kIdWriteResult, kFail);
    SetText(kIdReadReason, kSeeBelow);
    SetText(kIdWriteReason, kSeeBelow);
  }
  tk::SetControlText(this, kIdPortFault, QString::fromStdString(fault));
}

void CParallelPortMenu::SetText(int id, const char* text) {
  tk::SetControlText(this, id, QString::fromLatin1(text));
}

void CParallelPortMenu::ShowProgress(int position) {
  tk::SetProgress(this, kIdProgress, position);
  // The tick holds the user-interface thread; paint the bar now so the
  // user sees the test move.
  if (QProgressBar* bar = tk::FindControlAs<QProgressBar>(this, kIdProgress)) bar->repaint();
}

void CParallelPortMenu::ShowReadTestDone(bool pass) {
  SetText(kIdReadResult, pass ? "Pass" : kFail);
  tk::SetControlText(this, kIdReadReason,
                     pass ? QString()
                          : QStringLiteral("%1 of %2 reads gave %3")
                                .arg(test_.read_passes())
                                .arg(core::kReadTestReads)
                                .arg(QString::fromStdString(core::Hex(core::kIdentityValue))));
  SetText(kIdReadStatus, "Done.");
}

void CParallelPortMenu::ShowWriteTestStarted() { SetText(kIdWriteStatus, "Testing..."); }

void CParallelPortMenu::ShowWriteTestDone(bool pass) {
  SetText(kIdWriteResult, pass ? "Pass" : kFail);
  QString reason;
  if (!pass) {
    // Enough registers kept both patterns, yet one could not be learnt or
    // restored: the text below the button names it.
    reason = test_.write_passes() >= core::kWriteTestPassesNeeded
                 ? QString::fromLatin1(kSeeBelow)
                 : QStringLiteral("%1 of %2 registers").arg(test_.write_passes()).arg(core::kWriteTestRegisters);
  }
  tk::SetControlText(this, kIdWriteReason, reason);
  SetText(kIdWriteStatus, "Done.");
}

}  // namespace pages
