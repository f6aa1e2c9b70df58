// A save that undoes itself unless it is kept: before the write, what the
// switch holds is kept on disk with a deadline; unless `confirm` runs before
// the deadline, a detached process of this program saves the kept settings
// back with every check of a save. The record, the kept settings and the
// log live in $XDG_STATE_HOME/trebo-utility/pending/, one set per port.
//
// Who may act on a record is settled by two locks beside it: the watch lock
// is held by the process that will revert at the deadline for its whole
// life (so a record whose watch lock is free has nobody left to act on it),
// and the action lock by whoever is saving to the port or ending the record
// (the starting save, the revert, confirm, cancel), so that two of them
// never write the same switch at once or end a record twice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "core/register_image.h"
#include "core/settings_words.h"
#include "session/session.h"

namespace app {

class JsonReport;

// --confirm-within bounds.
inline constexpr std::chrono::seconds kMinConfirmWithin{1};
inline constexpr std::chrono::seconds kMaxConfirmWithin{24 * 3600};
// How often and how long a revert that cannot reach the switch at its
// deadline tries again, unless the environment shortens it for tests.
inline constexpr std::chrono::milliseconds kRevertRetryEvery{5000};
inline constexpr std::chrono::milliseconds kRevertRetryFor{10 * 60 * 1000};
// "EVERY_MS,FOR_MS": shorter retry bounds, for tests only.
inline constexpr const char* kRevertRetryEnv = "TREBO_UTILITY_TEST_REVERT_RETRY_MS";

struct DurationChoice {
  std::optional<std::chrono::seconds> duration;
  std::string reason;  // why the text was refused
};
// "90s", "5m", "1h30m", "2h": hours, minutes and seconds in that order,
// each at most once, from kMinConfirmWithin to kMaxConfirmWithin.
DurationChoice ParseConfirmWithin(const std::string& text);
// "1 min 30 s", "2 s", "1 h".
std::string DurationText(std::chrono::seconds duration);

// What a record keeps of one pending change.
struct PendingRecord {
  std::string id;         // tells this change from a later one on the same port
  std::string port_key;   // the record's file names: "lpt1", "emulated-<hash>"
  std::string port_name;  // "LPT1 (/dev/parport0)", or the emulated switch and its file
  // The options that reach the port again, as a command line takes them.
  bool emulate = false;
  std::string emulate_state;  // absolute
  unsigned port_index = 0;
  bool direct_io = false;
  std::optional<unsigned> settle_us;
  std::int64_t deadline_ms = 0;  // wall clock, milliseconds since 1970
  std::string change;            // "restore of new.conf"
  std::string started_by;        // user, host, terminal or ssh client, pid, time
  std::int64_t retry_every_ms = kRevertRetryEvery.count();
  std::int64_t retry_for_ms = kRevertRetryFor.count();
  // The last failed revert's reason, and when the retries began; empty
  // while none failed.
  std::string trouble;
  std::int64_t trouble_since_ms = 0;
  bool gave_up = false;  // the retries ran out: nothing will act on it
};

// The options a user gives to reach the record's port again:
// "--emulate-state FILE", "--lpt 2 --direct-io".
std::string PortOptions(const PendingRecord& record);

// The records of one user: $XDG_STATE_HOME/trebo-utility/pending (with
// ~/.local/state for an unset or relative XDG_STATE_HOME).
class PendingStore {
 public:
  explicit PendingStore(std::string dir);
  // Empty dir() when neither XDG_STATE_HOME nor HOME is set.
  static PendingStore ForUser();

  const std::string& dir() const { return dir_; }
  std::string RecordPath(const std::string& key) const { return dir_ + "/" + key + ".pending"; }
  std::string SettingsPath(const std::string& key) const { return dir_ + "/" + key + ".conf"; }
  std::string LogPath(const std::string& key) const { return dir_ + "/" + key + ".log"; }
  std::string WatchPath(const std::string& key) const { return dir_ + "/" + key + ".watch"; }
  std::string ActionPath(const std::string& key) const { return dir_ + "/" + key + ".lock"; }

  // The record of `key`; nullopt when there is none, or with `problem` set
  // when it cannot be read.
  std::optional<PendingRecord> Read(const std::string& key, std::string* problem = nullptr) const;
  // Every record in the store, by port key; those that cannot be read are
  // left out and named in `problems`.
  std::vector<PendingRecord> ReadAll(std::vector<std::string>* problems = nullptr) const;
  // Keeps `kept` and then publishes the record, both atomically; refused
  // (false, `problem` set) when the port has a record already.
  bool Create(const PendingRecord& record, const core::RegisterImage& kept, std::string& problem) const;
  // Replaces the record whole.
  bool Update(const PendingRecord& record, std::string& problem) const;
  // Ends the record: the record first, so that nothing acts on it, then
  // the kept settings. The log stays; whoever ends a record logs why first,
  // so that a record seen gone has its last line in the log.
  void Remove(const std::string& key) const;
  // One line with the time to the record's log.
  void Log(const std::string& key, const std::string& line) const;
  // A process holds the record's watch lock: it will act at the deadline.
  bool WatcherAlive(const std::string& key) const;

 private:
  std::string dir_;
};

// The record's key for the port `line` reaches.
std::string PortKeyOf(const CommandLine& line);

// A save made on the command line with --confirm-within: Begin before the
// save, End with its result. Inert when the line has no --confirm-within.
class ConfirmedSave {
 public:
  ConfirmedSave(const CommandLine& line, PendingStore store);
  ~ConfirmedSave();
  ConfirmedSave(const ConfirmedSave&) = delete;
  ConfirmedSave& operator=(const ConfirmedSave&) = delete;

  bool active() const { return within_.has_value(); }
  // The session's image holds the checked read of what the switch holds
  // now: keeps it with the deadline, starts the process that saves it back
  // and holds the port's action lock for the save. kExitOk, else the exit
  // code with the reason on `err` (nothing was written).
  // With `report`, a refusal is also its verdict there.
  int Begin(const session::Session& session, const std::string& change, std::ostream& err,
            JsonReport* report = nullptr);
  // After the save: a save that wrote nothing ends the record; one that
  // wrote counts the deadline from now and says how to keep or undo it
  // (with `report`, also as its "pending_change" there).
  void End(const session::SaveResult& result, std::ostream& out, std::ostream& err, JsonReport* report = nullptr);

 private:
  CommandLine line_;
  PendingStore store_;
  std::optional<std::chrono::seconds> within_;
  std::optional<PendingRecord> record_;
  int action_fd_ = -1;
};

// Why a save to the port `line` reaches may not go on: a change waits to
// be confirmed there (or its record cannot be read); empty when none does.
std::string PendingChangeRefusal(const CommandLine& line);
// Refuses a save to a port with a change pending: kExitOk when none is,
// else kExitNoSwitch with the reason on `err` (and, with `report`, as its
// verdict there).
int RefuseWhilePending(const CommandLine& line, std::ostream& err, JsonReport* report = nullptr);

struct SaveBackResult {
  session::Outcome outcome;  // what the switch got, as a save's outcome
  bool written = false;      // false: the switch held `kept` already, or nothing was written
  session::SaveResult save;  // the save's own result; empty when none ran
  // What saving `kept` changes against what the switch held; nullopt when
  // the switch could not be read first.
  std::optional<std::vector<core::Change>> changes;
};
// Saves `kept` to the switch with every check, unless the checked read
// finds it there already. The caller checked the link.
SaveBackResult SaveBack(session::Session& session, const core::RegisterImage& kept, const std::string& name);

// status, confirm, cancel with nothing pending (and, for every other
// command, the notice of records that nothing will act on): the exit code
// of a command it ran, nullopt for the command to run on. With `report`,
// what it found is also kept there for --json.
std::optional<int> RunPendingCommand(const CommandLine& line, std::ostream& out, std::ostream& err,
                                     JsonReport* report = nullptr);
// The change pending on the port `line` reaches that nothing will act on
// (its deadline passed with no revert process, or the revert gave up), in
// words with the commands that revert or keep it; empty when there is none.
std::string UnattendedChangeText(const CommandLine& line);
// cancel: saves the kept settings of the port back now; with `report`,
// also kept there for --json.
int CancelPending(const CommandLine& line, session::Session& session, std::ostream& out, std::ostream& err,
                  JsonReport* report = nullptr);

struct MainDialogOptions;
// The window's checks on the port `line` reaches, at start and before each
// save: a pending change refuses a save, and one that nothing will revert
// is offered to be saved back through the window's session.
void AddPendingChangeChecks(MainDialogOptions& options, const CommandLine& line);

// The detached process that reverts at the deadline is this program again,
// started with these arguments and the watch lock as descriptor 3.
inline constexpr const char* kRevertProcessArg = "--revert-pending-change";
bool IsRevertProcess(const std::vector<std::string>& args);
// Its whole run: waits for the deadline, reverts, tries again within its
// bounds; the exit code.
int RunRevertProcess(const std::vector<std::string>& args, const std::atomic<bool>* stop);

}  // namespace app
