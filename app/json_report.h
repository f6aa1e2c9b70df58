// The commands' results as one JSON document for scripts (--json): what a
// run found, gathered while it runs, in the fields that
// docs/json/trebo-utility.schema.json describes. The words stay the prose's
// own; the document adds what a script matches on: a stable word for the
// result and its cause, the exit code, and the registers of every change.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "core/config_transfer.h"
#include "core/port_test.h"
#include "core/register_image.h"
#include "core/serial_link.h"
#include "core/settings_words.h"
#include "core/settle_time.h"
#include "session/session.h"

namespace app {

// Raised whenever a field changes meaning or goes; new fields keep it.
inline constexpr int kJsonSchemaVersion = 1;

// The result words beyond the session's kinds.
inline constexpr const char* kResultDifferences = "differences";  // verify, plan or test found some
inline constexpr const char* kResultUsage = "usage";              // the command line was refused
// status: a change waits for the user (nothing will revert it, or its
// revert failed).
inline constexpr const char* kResultAttention = "attention";
// confirm kept nothing: nothing was pending, or its revert had begun.
inline constexpr const char* kResultNotConfirmed = "not-confirmed";

// "done", "no-switch", "untrusted", "refused", "not-committed",
// "unconfirmed", "interrupted", "file-refused".
const char* ResultWord(session::Kind kind);
// "no-port", "port-fault", "doubt", ...; nullptr for kNone.
const char* CauseWord(session::Cause cause);
// "backup", ..., "test", "status", "confirm", "cancel"; nullptr for the
// window.
const char* CommandWord(Command command);

// "0x01B": a row's register as the prose writes it.
std::string RegisterOfRow(int row);
// [{"text": "Port 13: QoS 0 to 1", "registers": ["0x109", "0x003"]}, ...]
nlohmann::ordered_json ChangesJson(const std::vector<core::Change>& changes);
// [{"register": "0x002", "setting": "Port 13: Link Speed, Flow Control"}, ...]
nlohmann::ordered_json RowsJson(const std::vector<int>& rows);
// [{"register", "setting", "sent", "reads", "text"}, ...]: rows that did not
// read back as sent.
nlohmann::ordered_json MismatchesJson(const std::vector<core::RowMismatch>& rows);
// The settings of `show`: ports by label, VLAN and its groups, trunk groups.
nlohmann::ordered_json SettingsJson(const core::RegisterImage& image);
// The settle-time measurement of `test`, in microseconds.
nlohmann::ordered_json SettleJson(const core::SettleMeasurement& measurement);
// The write test's registers that were not learnt or not restored.
nlohmann::ordered_json RegisterProblemsJson(const std::vector<core::RegisterProblem>& problems);
// The JSON's "save": how far the write went, the rows not confirmed, and
// the commit's times against its full `commit_wait`.
nlohmann::ordered_json SaveJson(const session::SaveResult& result, std::chrono::milliseconds commit_wait);
// "2026-12-25T05:12:30Z": milliseconds since 1970 as ISO 8601 UTC, to the
// second.
std::string IsoUtcTime(std::int64_t ms_since_epoch);
// The port a run used: {"name": "LPT1 (0x378)", "lpt": 1, "base": "0x378",
// "emulated": false, "settle_us": 10}; lpt and base null when none is known.
nlohmann::ordered_json PortJson(const core::SerialLink& link, bool emulated);

// What one run found. The command fills the fields as it goes; Document()
// is the whole of standard output under --json.
class JsonReport {
 public:
  explicit JsonReport(Command command) : command_(command) {}

  // The verdict: the result and cause of `outcome`, in the prose's words.
  void SetOutcome(const session::Outcome& outcome, std::string message);
  // A verdict with no session outcome behind it (differences, a usage error).
  void SetResult(const char* result, const char* cause, std::string message);
  // Only while no verdict is set: the first one said is the run's.
  bool HasResult() const { return !result_.empty(); }
  void SetPort(nlohmann::ordered_json port) { port_ = std::move(port); }
  // The command's own fields: "file", "read", "changes", "settings", "save",
  // "port_test", "pending", "pending_change".
  nlohmann::ordered_json& Field(const char* name) { return fields_[name]; }

  // The document of a run that ended with `exit_code`.
  nlohmann::ordered_json Document(int exit_code) const;

 private:
  Command command_;
  std::string result_;
  const char* cause_ = nullptr;
  std::string message_;
  nlohmann::ordered_json port_;
  nlohmann::ordered_json fields_ = nlohmann::ordered_json::object();
};

// The document of a run that ended before its command ran: a usage error,
// a trace that cannot be written, a stop request before the first transfer.
// Its text, as Document() is written.
std::string EarlyEndDocument(const CommandLine& line, int exit_code, const char* result, const char* cause,
                             const std::string& message);

}  // namespace app
