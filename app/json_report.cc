// The commands' results as JSON.
#include "app/json_report.h"

#include <algorithm>
#include <ctime>

#include "core/hex.h"
#include "core/port_io.h"
#include "core/register_names.h"
#include "core/switching.h"

namespace app {

using json = nlohmann::ordered_json;

// Document writes these words as "result", so changing one changes what a reader of the JSON has
// to match. The switch has no default, and a value outside the listed kinds falls through to
// "no-switch".
const char* ResultWord(session::Kind kind) {
  switch (kind) {
    case session::Kind::kDone:
      return "done";
    case session::Kind::kNoSwitch:
      return "no-switch";
    case session::Kind::kUntrusted:
      return "untrusted";
    case session::Kind::kRefused:
      return "refused";
    case session::Kind::kNotCommitted:
      return "not-committed";
    case session::Kind::kUnconfirmed:
      return "unconfirmed";
    case session::Kind::kInterrupted:
      return "interrupted";
    case session::Kind::kFileRefused:
      return "file-refused";
  }
  return "no-switch";
}

// Null stands for no cause, and Document turns it into a JSON null. The words are string literals,
// which matters because JsonReport keeps the bare pointer and not a copy.
const char* CauseWord(session::Cause cause) {
  switch (cause) {
    case session::Cause::kNone:
      return nullptr;
    case session::Cause::kStopRequest:
      return "stop-request";
    case session::Cause::kNoPort:
      return "no-port";
    case session::Cause::kPortFault:
      return "port-fault";
    case session::Cause::kNoAnswer:
      return "no-answer";
    case session::Cause::kDoubt:
      return "doubt";
    case session::Cause::kUnsureRows:
      return "unsure-rows";
    case session::Cause::kNotFromSwitch:
      return "not-from-switch";
    case session::Cause::kDeclined:
      return "declined";
    case session::Cause::kNoisy:
      return "noisy";
    case session::Cause::kRowsDiffer:
      return "rows-differ";
    case session::Cause::kCommitNotTaken:
      return "commit-not-taken";
    case session::Cause::kCommitCutShort:
      return "commit-cut-short";
    case session::Cause::kCommitNotEnded:
      return "commit-not-ended";
    case session::Cause::kSilentAfterCommit:
      return "silent-after-commit";
    case session::Cause::kRowsDifferCommitted:
      return "rows-differ-committed";
    case session::Cause::kFile:
      return "file";
    case session::Cause::kSwitchNotRead:
      return "switch-not-read";
  }
  return nullptr;
}

const char* CommandWord(Command command) {
  switch (command) {
    case Command::kBackup:
      return "backup";
    case Command::kApply:
      return "apply";
    case Command::kRestore:
      return "restore";
    case Command::kVerify:
      return "verify";
    case Command::kPlan:
      return "plan";
    case Command::kShow:
      return "show";
    case Command::kTest:
      return "test";
    case Command::kStatus:
      return "status";
    case Command::kConfirm:
      return "confirm";
    case Command::kCancel:
      return "cancel";
    case Command::kWindow:
      // The window has no command word: it leaves the switch for the null return, which Document
      // writes as a null "command".
      break;
  }
  return nullptr;
}

// The row indexes the table unchecked, so callers must pass a row that the table has.
std::string RegisterOfRow(int row) { return core::Hex(core::RegisterAddressTable[row], 3); }

json ChangesJson(const std::vector<core::Change>& changes) {
  // Started as an array, not as a default json value, which is null: with no changes the result is
  // then [] and a reader can loop over it without a special case.
  json list = json::array();
  for (const core::Change& change : changes) {
    json registers = json::array();
    for (int row : change.rows) registers.push_back(RegisterOfRow(row));
    list.push_back({{"text", change.text}, {"registers", std::move(registers)}});
  }
  return list;
}

// Keeps the order of the rows given, and a row given twice is listed twice.
json RowsJson(const std::vector<int>& rows) {
  json list = json::array();
  for (int row : rows) list.push_back({{"register", RegisterOfRow(row)}, {"setting", core::SettingsOfRow(row)}});
  return list;
}

// SaveJson uses this for its "unconfirmed" list. The wanted value goes out as "sent" and the value
// read back as "reads", next to the same mismatch in words.
json MismatchesJson(const std::vector<core::RowMismatch>& rows) {
  json list = json::array();
  for (const core::RowMismatch& m : rows) {
    list.push_back({{"register", RegisterOfRow(m.row)},
                    {"setting", core::SettingsOfRow(m.row)},
                    {"sent", core::Hex(m.wanted, 2)},
                    {"reads", core::Hex(m.read, 2)},
                    {"text", core::MismatchDescription(m)}});
  }
  return list;
}

json SettingsJson(const core::RegisterImage& image) {
  json ports = json::array();
  for (const core::PortSettingWords& p : core::DescribePortSettings(image)) {
    json port = {{"port", p.label}, {"gigabit", p.gigabit}};
    // Exactly one of the two keys is present, chosen by "gigabit"; the other is left out rather
    // than set to null, so a reader has to look at "gigabit" first.
    if (p.gigabit) {
      port["duplex_mode"] = p.duplex_mode;
    } else {
      port["link_speed"] = p.link_speed;
    }
    port["flow_control"] = p.flow_control;
    port["qos"] = p.qos;
    ports.push_back(std::move(port));
  }
  // The groups are listed whether or not the port-based VLAN is on; only "enabled" tells the two
  // cases apart.
  json groups = json::array();
  for (const core::VlanPort& origin : core::kVlanPortTable) {
    json members = json::array();
    for (const core::VlanPort& dest : core::kVlanPortTable) {
      // Membership is asked by slot but reported by port number. A port is also asked about
      // itself, and "sends_to" stays in table order, since only the outer list is sorted.
      if (core::IsGroupMember(image, origin.slot, dest.slot)) members.push_back(dest.port);
    }
    // Each group must carry "port": the sort below reads it through const references, where
    // operator[] may not be used for a missing key.
    groups.push_back({{"port", origin.port}, {"sends_to", std::move(members)}});
  }
  // In label order, as the table of `show` lists them.
  std::sort(groups.begin(), groups.end(), [](const json& a, const json& b) { return a["port"] < b["port"]; });
  json trunks = json::array();
  for (const core::TrunkRegister& t : core::kTrunkRegisterTable) {
    trunks.push_back({{"group", t.group}, {"ports", core::DescribeTrunkGroup(image, t.group)}});
  }
  return {{"ports", std::move(ports)},
          {"vlan", {{"enabled", !core::IsPortBasedVlanOff(image)}, {"groups", std::move(groups)}}},
          {"trunk_groups", std::move(trunks)}};
}

json SettleJson(const core::SettleMeasurement& measurement) {
  json trials = json::array();
  for (const core::SettleTrial& t : measurement.trials) {
    trials.push_back({{"settle_us", t.settle.count()}, {"reads", t.reads}, {"good", t.good}, {"passed", t.passed()}});
  }
  return {{"trials", std::move(trials)},
          {"shortest_us", measurement.shortest ? json(measurement.shortest->count()) : json(nullptr)},
          {"recommended_us", measurement.ok() ? json(measurement.recommended.count()) : json(nullptr)},
          {"problem", measurement.problem.empty() ? json(nullptr) : json(measurement.problem)},
          {"text", core::SettleMeasurementText(measurement)}};
}

json RegisterProblemsJson(const std::vector<core::RegisterProblem>& problems) {
  json list = json::array();
  for (const core::RegisterProblem& p : problems) {
    // Each kind other than kNotLearnt is worded "not-restored". For kNotLearnt both values are
    // null, but their keys stay, so the entries all have the same shape.
    const bool not_learnt = p.kind == core::RegisterProblem::Kind::kNotLearnt;
    list.push_back({{"register", core::Hex(p.address, 3)},
                    {"kind", not_learnt ? "not-learnt" : "not-restored"},
                    {"held", not_learnt ? json(nullptr) : json(core::Hex(p.held, 2))},
                    {"reads", not_learnt ? json(nullptr) : json(core::Hex(p.reads, 2))}});
  }
  return list;
}

// "written" is derived from the row count, so it can be true while "sent" is false. "lasted_ms" is
// null unless a commit was sent, and "wait_ms" comes from the caller, not from the result.
json SaveJson(const session::SaveResult& result, std::chrono::milliseconds commit_wait) {
  return {{"written", result.rows_written > 0},
          {"rows_written", result.rows_written},
          {"unconfirmed", MismatchesJson(result.unconfirmed)},
          {"commit",
           {{"sent", result.commit_sent},
            {"whole", result.whole},
            {"lasted_ms", result.commit_sent ? json(result.lasted.count()) : json(nullptr)},
            {"wait_ms", commit_wait.count()}}}};
}

std::string IsoUtcTime(std::int64_t ms_since_epoch) {
  // Floor, also before 1970, so that a time never reads later than it is.
  const std::int64_t seconds = ms_since_epoch / 1000 - (ms_since_epoch % 1000 < 0 ? 1 : 0);
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  // A four-digit year needs 20 characters and the terminating null; the rest is room for longer
  // years.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

json PortJson(const core::SerialLink& link, bool emulated) {
  const std::uint16_t n = link.SelectedPort();
  // The selected port counts from 0 and "lpt" from 1, so 0 is reported as 1. An index of kLptPorts
  // or more gives null for both "lpt" and "base", and a base address of 0 also gives a null
  // "base".
  const bool known = n < core::kLptPorts;
  const auto settle = std::chrono::duration_cast<std::chrono::microseconds>(link.LineSettleTime());
  return {{"name", core::PortDescription(link)},
          {"lpt", known ? json(n + 1) : json(nullptr)},
          {"base", known && link.LptBaseAddress() != 0 ? json(core::Hex(link.LptBaseAddress())) : json(nullptr)},
          {"emulated", emulated},
          {"settle_us", settle.count()}};
}

void JsonReport::SetOutcome(const session::Outcome& outcome, std::string message) {
  SetResult(ResultWord(outcome.kind), CauseWord(outcome.cause), std::move(message));
}

// Replaces result, cause and message together, so the last call wins. `result` must not be null;
// `cause` may be, but otherwise has to outlive the report, as only its pointer is kept.
void JsonReport::SetResult(const char* result, const char* cause, std::string message) {
  result_ = result;
  cause_ = cause;
  message_ = std::move(message);
}

// When no result was set, the document says "done", whatever the exit code is; the two are not
// checked against each other.
json JsonReport::Document(int exit_code) const {
  const char* command = CommandWord(command_);
  json document = {
      {"schema_version", kJsonSchemaVersion},
      {"command", command != nullptr ? json(command) : json(nullptr)},
      {"result", result_.empty() ? std::string(ResultWord(session::Kind::kDone)) : result_},
      {"exit_code", exit_code},
      {"cause", cause_ != nullptr ? json(cause_) : json(nullptr)},
      {"message", message_},
      {"port", port_},
  };
  // Copied last, so a field named like one of the keys above replaces its value but keeps its
  // place in the order.
  for (const auto& [name, value] : fields_.items()) document[name] = value;
  return document;
}

// Builds a fresh report that holds only the command and this result, for an end with no other
// report to print.
std::string EarlyEndDocument(const CommandLine& line, int exit_code, const char* result, const char* cause,
                             const std::string& message) {
  JsonReport report(line.command);
  report.SetResult(result, cause, message);
  return report.Document(exit_code).dump(2) + "\n";
}

}  // namespace app
