// A save that undoes itself unless it is kept.
#include "app/confirmed_change.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <ostream>
#include <sstream>
#include <thread>
#include <utility>

#include "app/backend.h"
#include "app/cli.h"
#include "app/exit_codes.h"
#include "app/json_report.h"
#include "app/main_dialog.h"
#include "core/config_file.h"
#include "core/serial_link.h"
#include "emu/switch_state.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a command waits for the port's action lock: the longest holder
// is a save with its commit pulse, a few seconds.
constexpr milliseconds kActionWait{20000};
// How long a new save waits for the process of an ended record to go.
constexpr milliseconds kWatchWait{3000};
// How often the revert process looks at its record while it waits.
constexpr milliseconds kPoll{200};

// Wall-clock time, because a deadline is written to a record that other processes read, possibly
// after a restart of the computer. Waits inside one process use Clock, which a change of the
// system time does not move; such a change does bring a pending deadline nearer or push it away.
std::int64_t NowMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "2026-12-25 05:12:30 UTC", local time.
std::string TimeText(std::int64_t ms) {
  // The milliseconds are cut off, so a printed time can lie up to 999 ms before the stored one.
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
  return text;
}

// mkdir -p, private to the user.
bool MakeDirs(const std::string& dir, std::string& problem) {
  // The search starts at 1 to step over the leading slash of an absolute path. For "/home/u/state"
  // it makes "/home", then "/home/u", then the whole. A part that exists already passes through
  // EEXIST and keeps its mode; 0700 goes to the new ones.
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? dir : dir.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      problem = "cannot create " + part + ": " + std::strerror(errno);
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

// Opens `path` and takes its exclusive flock, trying for up to `wait`: the
// descriptor, or -1 with `problem` set.
int TakeLock(const std::string& path, milliseconds wait, std::string& problem) {
  // The lock file is left in place when the lock is released: its presence means nothing, the
  // flock on it does. The lock belongs to the open descriptor, so it goes when the last copy is
  // closed, also when the process dies.
  int fd;
  do fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    problem = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  const Clock::time_point until = Clock::now() + wait;
  while (true) {
    // Repeated tries without blocking, since a blocking flock has no time limit. The try comes
    // before the look at the clock, so even a wait of zero tries once.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      problem = "cannot lock " + path + ": " + std::strerror(errno);
      break;
    }
    if (Clock::now() >= until) {
      problem = "another process holds " + path;
      break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  close(fd);
  return -1;
}

// Setting -1 makes a second call harmless, which lets ~ConfirmedSave close a descriptor that Begin
// or End may have closed before it.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Writes `text` to `path` whole or not at all: a new file beside it,
// synced, then renamed over it (`exclusive`: linked, which fails when
// `path` exists), and the directory synced.
bool WriteWhole(const std::string& path, const std::string& text, bool exclusive, std::string& problem) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // The temporary file lies in the same directory because rename and link do not work across file
  // systems. Its name has no ".pending" extension, so ReadAll passes over one left behind by a
  // crash.
  const std::string temp = dir + "/.new-" + std::to_string(getpid()) + "-" + std::to_string(NowMs());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    problem = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take less than it was given, so the loop goes on from `done`; a signal before
    // anything was written just repeats the call.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The data has to be on the disk before the name points to it; with the order turned round, a
  // power failure could leave the record's name on an empty file. errno is saved next, because
  // close and unlink may change it.
  const bool written = done == text.size() && fsync(fd) == 0;
  const int error = errno;
  close(fd);
  if (!written) {
    unlink(temp.c_str());
    problem = "cannot write " + temp + ": " + std::strerror(error);
    return false;
  }
  // rename replaces the old file in one step, so a reader finds either the old text or the new
  // one. link fails with EEXIST when the name is taken, which makes the test for an existing file
  // and the creation one step.
  const int placed = exclusive ? link(temp.c_str(), path.c_str()) : rename(temp.c_str(), path.c_str());
  const int place_error = errno;
  // After link this removes the second name, and after a failure the leftover. After a rename the
  // temporary name is gone already and the call has nothing to do.
  unlink(temp.c_str());
  if (placed != 0) {
    problem = place_error == EEXIST ? path + " exists already"
                                    : "cannot write " + path + ": " + std::strerror(place_error);
    return false;
  }
  // Syncing the directory makes the new name itself last. The file is in place by now, so a
  // failure here does not count as a failed write.
  if (const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

// One line of a record's text: no line breaks in values.
std::string OneLine(std::string text) {
  // A line break inside a value would start a new line in the record, which ParseRecord would
  // refuse for lacking '=' or take for another field.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// The text that ParseRecord reads back, one name=value a line. "deadline" is there for people: the
// parser takes deadline_ms and passes over the other as an unknown name. A field added here needs
// its branch in ParseRecord.
std::string FormatRecord(const PendingRecord& r) {
  std::ostringstream s;
  s << "# trebo-utility: the settings in " << r.port_key << ".conf are saved back to the switch at the deadline\n"
    << "# unless 'trebo-utility confirm' keeps the change; 'trebo-utility status' tells more.\n"
    << "id=" << r.id << "\n"
    << "port_key=" << r.port_key << "\n"
    << "port_name=" << OneLine(r.port_name) << "\n"
    << "emulate=" << (r.emulate ? 1 : 0) << "\n"
    << "emulate_state=" << OneLine(r.emulate_state) << "\n"
    << "port_index=" << r.port_index << "\n"
    << "direct_io=" << (r.direct_io ? 1 : 0) << "\n"
    << "settle_us=" << (r.settle_us ? std::to_string(*r.settle_us) : std::string()) << "\n"
    << "deadline_ms=" << r.deadline_ms << "\n"
    << "deadline=" << TimeText(r.deadline_ms) << "\n"
    << "change=" << OneLine(r.change) << "\n"
    << "started_by=" << OneLine(r.started_by) << "\n"
    << "retry_every_ms=" << r.retry_every_ms << "\n"
    << "retry_for_ms=" << r.retry_for_ms << "\n"
    << "trouble=" << OneLine(r.trouble) << "\n"
    << "trouble_since_ms=" << r.trouble_since_ms << "\n"
    << "gave_up=" << (r.gave_up ? 1 : 0) << "\n";
  return s.str();
}

// Empty text is refused first, because strtoll would convert nothing and still end at the end of
// the text. errno is cleared beforehand since a value out of range is reported there, and the
// check of `end` refuses "12x".
std::optional<std::int64_t> ParseInt(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// Unknown names are skipped and absent ones leave PendingRecord's defaults. Without an id, a
// port_key or a deadline_ms the record is refused, because the revert process could not tell whose
// it is or when to act.
std::optional<PendingRecord> ParseRecord(const std::string& text, std::string& problem) {
  PendingRecord r;
  std::istringstream in(text);
  std::string line;
  bool have_id = false;
  bool have_deadline = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The line is split at its first '=', so a value such as the path "/tmp/a=b" comes back whole.
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      problem = "a line without '=': " + line;
      return std::nullopt;
    }
    const std::string name = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    // Shared by fields of different integer types, hence the cast to the field's own type.
    // Negative numbers are refused together with text that is no number, and `problem` then names
    // the field.
    const auto number = [&](auto& field) {
      const std::optional<std::int64_t> n = ParseInt(value);
      if (!n || *n < 0) {
        problem = name + " is not a number: " + value;
        return false;
      }
      field = static_cast<std::remove_reference_t<decltype(field)>>(*n);
      return true;
    };
    bool ok = true;
    if (name == "id") {
      r.id = value;
      have_id = !value.empty();
    } else if (name == "port_key") {
      r.port_key = value;
    } else if (name == "port_name") {
      r.port_name = value;
    } else if (name == "emulate") {
      r.emulate = value == "1";
    } else if (name == "emulate_state") {
      r.emulate_state = value;
    } else if (name == "port_index") {
      ok = number(r.port_index);
    } else if (name == "direct_io") {
      r.direct_io = value == "1";
    } else if (name == "settle_us") {
      unsigned settle = 0;
      // An empty value is how FormatRecord writes "not given"; it leaves settle_us unset, and `ok`
      // stays true.
      if (!value.empty() && (ok = number(settle))) r.settle_us = settle;
    } else if (name == "deadline_ms") {
      ok = have_deadline = number(r.deadline_ms);
    } else if (name == "change") {
      r.change = value;
    } else if (name == "started_by") {
      r.started_by = value;
    } else if (name == "retry_every_ms") {
      ok = number(r.retry_every_ms);
    } else if (name == "retry_for_ms") {
      ok = number(r.retry_for_ms);
    } else if (name == "trouble") {
      r.trouble = value;
    } else if (name == "trouble_since_ms") {
      ok = number(r.trouble_since_ms);
    } else if (name == "gave_up") {
      r.gave_up = value == "1";
    }
    if (!ok) return std::nullopt;
  }
  if (!have_id || !have_deadline || r.port_key.empty()) {
    problem = "the record lacks its id, port or deadline";
    return std::nullopt;
  }
  return r;
}

// "user on host from 192.0.2.7 (ssh), terminal /dev/pts/3, pid 1234, at TIME".
std::string StartedByText() {
  std::string who;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr) who = pw->pw_name;
  else who = "uid " + std::to_string(getuid());
  char host[256] = {};
  // One byte less than the array is offered, so the text ends in a zero even if the name is cut
  // short.
  if (gethostname(host, sizeof host - 1) == 0) who += std::string(" on ") + host;
  if (const char* ssh = std::getenv("SSH_CONNECTION"); ssh != nullptr && ssh[0] != '\0') {
    std::string client = ssh;
    // SSH_CONNECTION holds the client's address first and further fields after blanks; the address
    // alone is kept.
    client.resize(client.find(' ') == std::string::npos ? client.size() : client.find(' '));
    who += " from " + client + " (ssh)";
  }
  if (const char* tty = ttyname(0); tty != nullptr) who += std::string(", terminal ") + tty;
  return who + ", pid " + std::to_string(getpid()) + ", at " + TimeText(NowMs());
}

// 64-bit FNV-1a: a short, stable name for an emulated switch's file.
std::string HashText(const std::string& text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Sixteen hex digits and the closing zero. The padding keeps the names at one length, whatever
  // the value.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// Brings different spellings of one state file to one absolute path, with symbolic links resolved
// as far as the path exists. PortKeyOf hashes the result, so without this a confirm run from
// another directory would look for another record. If resolving fails, the plain absolute path is
// used; with no path at all the result is empty.
std::string EmulatedStateOf(const CommandLine& line) {
  const std::string path = line.emulate_state.empty() ? emu::DefaultStatePath() : line.emulate_state;
  if (path.empty()) return path;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
  return ec ? std::filesystem::absolute(path).string() : absolute.string();
}

std::string PortNameOf(const CommandLine& line) {
  if (line.emulate) return "the emulated switch in " + EmulatedStateOf(line);
  return "LPT" + std::to_string(line.port_index + 1) + " (/dev/parport" + std::to_string(line.port_index) + ")";
}

// Turns a record back into the options that reach its port. An option that changes how the port is
// reached has to be stored in Begin, written and parsed with the record, and restored here;
// otherwise the revert would go out by another way than the save did.
CommandLine LineOf(const PendingRecord& r) {
  CommandLine line;
  line.emulate = r.emulate;
  line.emulate_state = r.emulate_state;
  line.port_index = r.port_index;
  line.port_chosen = true;
  line.direct_io = r.direct_io;
  line.settle_us = r.settle_us;
  return line;
}

// A file name as a shell takes it back.
std::string ShellWord(const std::string& word) {
  // Words made of these characters stay bare, and an empty word gets quotes so that it does not
  // vanish. Inside single quotes a quote has to close them, stand escaped and open them again:
  // it's becomes 'it'\''s'.
  constexpr const char* kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,=:";
  if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// "trebo-utility --emulate-state FILE confirm".
std::string CommandText(const PendingRecord& r, const char* command) {
  // For port_index 1 with direct_io and "confirm" the text is 'trebo-utility --lpt 2 --direct-io
  // confirm', the quotes included.
  const std::string options = PortOptions(r);
  return std::string("'") + kProgramName + (options.empty() ? "" : " " + options) + " " + command + "'";
}

// What a save that did not end well got, for a revert's reason.
std::string OutcomeText(const session::Outcome& outcome) {
  // Sorts the outcomes by how far the save got: nothing written, written without a commit, or
  // committed without confirmation. The text ends up in the log and in the record's `trouble`, so
  // the user reads there what the switch may hold.
  switch (outcome.kind) {
    case session::Kind::kDone:
      return "written, read back, committed and confirmed";
    case session::Kind::kNoSwitch:
    case session::Kind::kUntrusted:
    case session::Kind::kRefused:
    case session::Kind::kFileRefused:
      return "nothing was written: " + outcome.message;
    case session::Kind::kNotCommitted:
      return "registers were written but nothing was committed: " + outcome.message;
    case session::Kind::kUnconfirmed:
      return "the settings were committed but not confirmed: " + outcome.message;
    case session::Kind::kInterrupted:
      return "interrupted: " + outcome.message;
  }
  return outcome.message;
}

// The record's port reached anew, the link checked, the kept settings
// saved back.
SaveBackResult RevertOnOwnPort(const PendingRecord& record, const core::RegisterImage& kept, const std::string& name,
                               const std::atomic<bool>* stop) {
  // The revert process shares no session with the save, so port, link and settle time are set up
  // again from the record, and the settle time is in place before the first transfer. A link check
  // that fails comes back as the result, before SaveBack could write anything.
  Backend backend = MakeBackend(LineOf(record));
  core::SerialLink link(std::move(backend.port));
  if (record.settle_us) link.SetLineSettleTime(std::chrono::microseconds(*record.settle_us));
  link.SetStopRequest(stop);
  link.SelectPort(static_cast<std::uint16_t>(record.port_index));
  session::Session session(link);
  const session::Outcome check = session.CheckLink();
  if (!check.ok()) {
    SaveBackResult refused;
    refused.outcome = check;
    return refused;
  }
  return SaveBack(session, kept, name);
}

// Sleeps for `duration` in slices, ending early on a stop request or when
// the record is no longer `id`'s; false in those cases.
bool WaitWhilePending(const PendingStore& store, const std::string& key, const std::string& id,
                      milliseconds duration, const std::atomic<bool>* stop) {
  const Clock::time_point until = Clock::now() + duration;
  while (Clock::now() < until) {
    if (stop != nullptr && stop->load()) return false;
    // The record is read from the disk in each slice, so a confirm in another process ends the
    // wait after about kPoll.
    const std::optional<PendingRecord> record = store.Read(key);
    if (!record || record->id != id) return false;
    std::this_thread::sleep_for(std::min(kPoll, std::chrono::duration_cast<milliseconds>(until - Clock::now())));
  }
  return true;
}

// Where a pending change stands. Read once for a record, so that its words
// and its JSON never tell two different moments.
struct RecordState {
  enum class Stage {
    kWaiting,     // the revert process waits for the deadline
    kReverting,   // the deadline passed and the revert process is at it
    kUnattended,  // no process is left to revert it
    kRetrying,    // a revert failed; the revert process tries again
    kGaveUp,      // the tries again ended; nothing will act on it
  };
  Stage stage = Stage::kWaiting;
  bool alive = false;  // a process holds the watch lock
  std::int64_t now_ms = 0;
  // The user must act: status ends with kExitDifferences.
  bool NeedsUser() const {
    return stage == Stage::kUnattended || stage == Stage::kRetrying || stage == Stage::kGaveUp;
  }
};

RecordState StateOf(const PendingStore& store, const PendingRecord& r) {
  RecordState state;
  state.now_ms = NowMs();
  state.alive = store.WatcherAlive(r.port_key);
  using Stage = RecordState::Stage;
  // The order decides. A revert process that gave up has ended, so testing `alive` first would
  // call the record unattended; and a record with trouble whose process is gone is unattended,
  // since nobody will retry it.
  if (r.gave_up) state.stage = Stage::kGaveUp;
  else if (!state.alive) state.stage = Stage::kUnattended;
  else if (!r.trouble.empty()) state.stage = Stage::kRetrying;
  else state.stage = state.now_ms >= r.deadline_ms ? Stage::kReverting : Stage::kWaiting;
  return state;
}

// These words are the "stage" values of the JSON output, so scripts may depend on them.
const char* StageWord(RecordState::Stage stage) {
  switch (stage) {
    case RecordState::Stage::kWaiting:
      return "waiting";
    case RecordState::Stage::kReverting:
      return "reverting";
    case RecordState::Stage::kUnattended:
      return "unattended";
    case RecordState::Stage::kRetrying:
      return "retrying";
    case RecordState::Stage::kGaveUp:
      return "gave-up";
  }
  return "waiting";
}

// status' cause for a record the user must act on.
const char* CauseOfStage(RecordState::Stage stage) {
  // Gives a cause for exactly the stages for which NeedsUser is true; a stage added to one has to
  // be added to the other.
  switch (stage) {
    case RecordState::Stage::kUnattended:
      return "unattended";
    case RecordState::Stage::kRetrying:
      return "revert-failing";
    case RecordState::Stage::kGaveUp:
      return "revert-gave-up";
    case RecordState::Stage::kWaiting:
    case RecordState::Stage::kReverting:
      break;
  }
  return nullptr;
}

// The record in `state`, for status, on `out` when all is well and on
// `err` when the user must act.
void TellRecord(const PendingStore& store, const PendingRecord& r, const RecordState& state, std::ostream& out,
                std::ostream& err) {
  // The time comes from `state` and not from the clock, so that the text and the JSON made from
  // the same state agree on whether the deadline has passed.
  const std::int64_t now = state.now_ms;
  const std::string keep = CommandText(r, "confirm");
  const std::string undo = CommandText(r, "cancel");
  const std::string what = r.port_name + ": the " + r.change + " (started by " + r.started_by + ")";
  switch (state.stage) {
    case RecordState::Stage::kGaveUp:
      err << what << ": its old settings could not be saved back at the deadline, " << TimeText(r.deadline_ms)
          << ", and the tries again ended at " << TimeText(r.trouble_since_ms + r.retry_for_ms) << ": " << r.trouble
          << ". The switch may still hold the change. " << undo << " tries to save the old settings back now; "
          << keep << " keeps the change. Log: " << store.LogPath(r.port_key) << "\n";
      return;
    case RecordState::Stage::kUnattended:
      // The process can be gone before the deadline as well as after it, hence the two wordings.
      err << what << (now >= r.deadline_ms ? ": its deadline passed at " : ": it was to revert at ")
          << TimeText(r.deadline_ms)
          << (now >= r.deadline_ms ? " with nothing left to save the old settings back"
                                   : ", but nothing is left to do it")
          << " (the computer was off, or the process that waits for the deadline was ended). The switch may still "
             "hold the change. "
          << undo << " saves the old settings back now; " << keep << " keeps the change.\n";
      return;
    case RecordState::Stage::kRetrying:
      // The interval is shown in whole seconds and at least one: 500 ms would otherwise read "0
      // s". The end of the tries counts from the first failure, not from the deadline.
      err << what << ": its old settings could not be saved back at " << TimeText(r.deadline_ms) << ": "
          << r.trouble << ". Trying again every "
          << DurationText(std::chrono::seconds(std::max<std::int64_t>(1, r.retry_every_ms / 1000))) << " until "
          << TimeText(r.trouble_since_ms + r.retry_for_ms) << "; " << keep << " keeps the change instead. Log: "
          << store.LogPath(r.port_key) << "\n";
      return;
    case RecordState::Stage::kWaiting:
    case RecordState::Stage::kReverting:
      break;
  }
  // Rounds up, so that a change still waiting does not show 0 s: 1500 ms left gives 2499 / 1000 =
  // 2, and 1 ms gives 1. Past the deadline the value is held at 0.
  const std::int64_t left = std::max<std::int64_t>(0, (r.deadline_ms - now + 999) / 1000);
  out << what << " reverts at " << TimeText(r.deadline_ms) << " (in " << DurationText(std::chrono::seconds(left))
      << ") unless " << keep << " runs first; " << undo << " reverts it now.\n";
}

// As above, read now; true when the user must act.
bool TellRecord(const PendingStore& store, const PendingRecord& r, std::ostream& out, std::ostream& err) {
  const RecordState state = StateOf(store, r);
  TellRecord(store, r, state, out, err);
  return state.NeedsUser();
}

// A pending change for --json, in `state`; `text` is status' words for
// it, left out when empty.
nlohmann::ordered_json PendingJson(const PendingStore& store, const PendingRecord& r, const RecordState& state,
                                   const std::string& text = {}) {
  using Json = nlohmann::ordered_json;
  // A non-empty `trouble` is the mark of a failed revert. Until there is one, "trouble" and
  // "tries_end" are null, since trouble_since_ms has no meaning yet.
  const bool failed = !r.trouble.empty();
  Json change = {
      {"port_key", r.port_key},
      {"port_name", r.port_name},
      {"port_options", PortOptions(r)},
      {"change", r.change},
      {"started_by", r.started_by},
      {"deadline", IsoUtcTime(r.deadline_ms)},
      {"seconds_left", std::max<std::int64_t>(0, (r.deadline_ms - state.now_ms + 999) / 1000)},
      {"stage", StageWord(state.stage)},
      {"reverter_alive", state.alive},
      {"overdue", state.now_ms >= r.deadline_ms},
      {"revert_failed", failed},
      {"trouble", failed ? Json(r.trouble) : Json(nullptr)},
      {"tries_end", failed ? Json(IsoUtcTime(r.trouble_since_ms + r.retry_for_ms)) : Json(nullptr)},
      {"gave_up", r.gave_up},
      {"log", store.LogPath(r.port_key)},
      {"kept_settings", store.SettingsPath(r.port_key)},
  };
  if (!text.empty()) change["text"] = text;
  return change;
}

// `text` without its last line break, as a document's message has it.
std::string MessageOf(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Keeps what a pending-change command found in `report`, when there is one.
class PendingReport {
 public:
  // `report` may be null, when no JSON is wanted; the methods then do nothing, so callers need no
  // test of their own.
  explicit PendingReport(JsonReport* report) : report_(report) {}

  void Result(const char* result, const char* cause, const std::string& text) {
    if (report_ != nullptr) report_->SetResult(result, cause, MessageOf(text));
  }
  void Outcome(const session::Outcome& outcome, const std::string& text) {
    if (report_ != nullptr) report_->SetOutcome(outcome, MessageOf(text));
  }
  void Field(const char* name, nlohmann::ordered_json value) {
    if (report_ != nullptr) report_->Field(name) = std::move(value);
  }
  // The pending change the command acted on, or null for none.
  void Change(const PendingStore& store, const PendingRecord* r) {
    if (report_ == nullptr) return;
    // The state is read at the moment of the call. To report a change that is about to be removed,
    // call this before PendingStore::Remove.
    report_->Field("pending_change") = r != nullptr ? PendingJson(store, *r, StateOf(store, *r)) : nullptr;
  }

 private:
  JsonReport* report_;
};

// One line of words on `to`; the report keeps the same text apart.
void Say(std::ostream& to, const std::string& line) { to << line << "\n"; }

// Reads "EVERY,FOR" in milliseconds: "500,60000" tries each half second for a minute. The interval
// must be above 0, or the retries would run without a pause. The span may be 0, which makes the
// first failure the last. Text of another form counts as not set.
std::optional<std::pair<std::int64_t, std::int64_t>> RetryBoundsFromEnvironment() {
  const char* text = std::getenv(kRevertRetryEnv);
  if (text == nullptr) return std::nullopt;
  const std::string s = text;
  const std::size_t comma = s.find(',');
  if (comma == std::string::npos) return std::nullopt;
  const std::optional<std::int64_t> every = ParseInt(s.substr(0, comma));
  const std::optional<std::int64_t> within = ParseInt(s.substr(comma + 1));
  if (!every || !within || *every <= 0 || *within < 0) return std::nullopt;
  return std::make_pair(*every, *within);
}

}  // namespace

// Reads number and unit pairs, the units in the order h, m, s and each at most once. "1h30m" adds
// 1 * 3600 and 30 * 60 to 5400 s. A failure returns no duration and a reason that the caller puts
// after the option's name.
DurationChoice ParseConfirmWithin(const std::string& text) {
  constexpr const char* kUnits = "hms";
  constexpr std::int64_t kSeconds[] = {3600, 60, 1};
  const std::string form = "a duration such as 90s, 5m or 1h30m";
  std::int64_t total = 0;
  int next_unit = 0;
  std::size_t i = 0;
  if (text.empty()) return {std::nullopt, "needs " + form};
  while (i < text.size()) {
    std::int64_t n = 0;
    // The digit loop below stops after nine digits, which keeps `n` and the total far from
    // overflow. A tenth digit then stands where the unit should be and is refused.
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 9) n = n * 10 + (text[i++] - '0');
    if (i == start || i >= text.size()) return {std::nullopt, "takes " + form + ", not '" + text + "'"};
    // The search begins after the last unit used, so "30m1h" fails: 'h' is looked for in "s"
    // alone. strchr also finds the closing zero of kUnits, hence the extra test against '\0'.
    const char* unit = std::strchr(kUnits + next_unit, text[i]);
    if (unit == nullptr || text[i] == '\0') return {std::nullopt, "takes " + form + ", not '" + text + "'"};
    total += n * kSeconds[unit - kUnits];
    next_unit = static_cast<int>(unit - kUnits) + 1;
    ++i;
  }
  // The limits apply to the sum, so "0s" is refused here, and so is "23h61m" although its parts
  // look harmless.
  if (total < kMinConfirmWithin.count() || total > kMaxConfirmWithin.count())
    return {std::nullopt, "takes from 1s to 24h, not '" + text + "'"};
  return {std::chrono::seconds(total), {}};
}

// Parts that are zero are left out: 5400 s reads "1 h 30 min" and 3605 s "1 h 5 s". A duration of
// zero would leave no text, so it gets "0 s".
std::string DurationText(std::chrono::seconds duration) {
  const std::int64_t s = duration.count();
  std::string text;
  const auto part = [&](std::int64_t n, const char* unit) {
    if (n == 0) return;
    if (!text.empty()) text += " ";
    text += std::to_string(n) + " " + unit;
  };
  part(s / 3600, "h");
  part(s / 60 % 60, "min");
  part(s % 60, "s");
  return text.empty() ? "0 s" : text;
}

// The options that make a later command find the same record. The emulated switch needs its state
// file and nothing else. LPT1 needs no option because it is the default, and port_index 1 gives
// "--lpt 2".
std::string PortOptions(const PendingRecord& r) {
  std::string options;
  if (r.emulate) return "--emulate-state " + ShellWord(r.emulate_state);
  if (r.port_index != 0) options = "--lpt " + std::to_string(r.port_index + 1);
  if (r.direct_io) options += std::string(options.empty() ? "" : " ") + "--direct-io";
  return options;
}

PendingStore::PendingStore(std::string dir) : dir_(std::move(dir)) {}

// A relative XDG_STATE_HOME is passed over, since it would mean another place in each working
// directory. With neither variable usable the directory is empty: reading then finds no records,
// and Create refuses.
PendingStore PendingStore::ForUser() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return PendingStore(std::string(state) + "/trebo-utility/pending");
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    return PendingStore(std::string(home) + "/.local/state/trebo-utility/pending");
  return PendingStore("");
}

// Two cases return nullopt. No record leaves `problem` untouched; a record that cannot be parsed
// fills it. A caller that must not take a damaged record for none has to pass `problem` and look
// at it.
std::optional<PendingRecord> PendingStore::Read(const std::string& key, std::string* problem) const {
  if (dir_.empty()) return std::nullopt;
  std::ifstream in(RecordPath(key), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string why;
  std::optional<PendingRecord> record = ParseRecord(text.str(), why);
  if (!record && problem != nullptr) *problem = RecordPath(key) + ": " + why;
  return record;
}

std::vector<PendingRecord> PendingStore::ReadAll(std::vector<std::string>* problems) const {
  std::vector<PendingRecord> records;
  std::error_code ec;
  if (dir_.empty()) return records;
  std::vector<std::string> keys;
  // With the error code a directory that does not exist yet gives an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    if (entry.path().extension() == ".pending") keys.push_back(entry.path().stem().string());
  }
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    std::string problem;
    if (std::optional<PendingRecord> record = Read(key, &problem)) {
      records.push_back(std::move(*record));
    } else if (!problem.empty() && problems != nullptr) {
      problems->push_back(problem);
    }
  }
  return records;
}

// Keeps the settings first and writes the record last, because the record is what others act on:
// once it can be seen, the settings it promises are there. The caller holds the port's action
// lock.
bool PendingStore::Create(const PendingRecord& record, const core::RegisterImage& kept, std::string& problem) const {
  if (dir_.empty()) {
    problem = "neither XDG_STATE_HOME nor HOME is set, so there is nowhere to keep the settings the switch holds";
    return false;
  }
  if (!MakeDirs(dir_, problem)) return false;
  struct stat st {};
  // Looked at before the settings are written, since writing them would overwrite the ones an
  // existing record still needs.
  if (stat(RecordPath(record.port_key).c_str(), &st) == 0) {
    problem = RecordPath(record.port_key) + " exists already";
    return false;
  }
  if (const std::optional<core::FileError> error = core::WriteConfigurationFile(SettingsPath(record.port_key), kept)) {
    problem = error->Text();
    return false;
  }
  // Exclusive, so that a record which appeared after the check above makes this fail instead of
  // being replaced.
  return WriteWhole(RecordPath(record.port_key), FormatRecord(record), true, problem);
}

bool PendingStore::Update(const PendingRecord& record, std::string& problem) const {
  return WriteWhole(RecordPath(record.port_key), FormatRecord(record), false, problem);
}

void PendingStore::Remove(const std::string& key) const {
  // The record goes first. Should the process end between the two calls, settings without a record
  // remain, which nobody acts on; the other order could leave a record with nothing to save back.
  unlink(RecordPath(key).c_str());
  unlink(SettingsPath(key).c_str());
}

void PendingStore::Log(const std::string& key, const std::string& line) const {
  if (dir_.empty()) return;
  // One write a line, appended: the revert process's own output goes to
  // the same file, and the log names settings that are the user's alone.
  const std::string text = TimeText(NowMs()) + " pid " + std::to_string(getpid()) + ": " + line + "\n";
  // O_APPEND puts the line at the end of the file even while the revert process writes there too.
  // The log is an aid: if it cannot be opened, the work goes on without it.
  const int fd = open(LogPath(key).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
  close(fd);
}

bool PendingStore::WatcherAlive(const std::string& key) const {
  const int fd = open(WatchPath(key).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The revert process holds this lock exclusively for as long as it lives, so a shared try that
  // would block means it is there. Shared, so that two such looks at once do not take each other
  // for the process. A lock won here is released by the close.
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

// Names the record, the settings, the log and both locks of a port, so the commands that follow a
// save must come to the same key. Direct I/O and the settle time are not part of it: they change
// how the port is reached, not which switch is meant. For port_index 0 it is "lpt1".
std::string PortKeyOf(const CommandLine& line) {
  if (line.emulate) return "emulated-" + HashText(EmulatedStateOf(line));
  return "lpt" + std::to_string(line.port_index + 1);
}

ConfirmedSave::ConfirmedSave(const CommandLine& line, PendingStore store)
    : line_(line), store_(std::move(store)), within_(line.confirm_within) {}

// Releases the action lock when the save is left without a call of End.
ConfirmedSave::~ConfirmedSave() { CloseFd(action_fd_); }

// Call this before the first write and while the session's image is still what the switch holds,
// because that image is what gets kept. It takes the action lock, refuses if a change is pending,
// writes settings and record, and starts the revert process. On success the action lock stays held
// until End; on a refusal it is released, and the exit code says that nothing was written.
int ConfirmedSave::Begin(const session::Session& session, const std::string& change, std::ostream& err,
                         JsonReport* json) {
  if (!within_) return kExitOk;
  const std::string key = PortKeyOf(line_);
  std::string problem;
  PendingReport verdict(json);
  const auto refuse = [&](const std::string& why, const char* cause = nullptr) {
    const std::string text = "Nothing was written: " + why;
    Say(err, text);
    verdict.Result(ResultWord(session::Kind::kRefused), cause, text);
    CloseFd(action_fd_);
    return kExitNoSwitch;
  };
  if (store_.dir().empty())
    return refuse("neither XDG_STATE_HOME nor HOME is set, so there is nowhere to keep what the switch holds");
  if (!MakeDirs(store_.dir(), problem)) return refuse(problem);
  // Taken before the look for a pending record, so that two saves to one port cannot both find
  // none. It also keeps a revert away while registers are being written.
  action_fd_ = TakeLock(store_.ActionPath(key), kActionWait, problem);
  if (action_fd_ < 0)
    return refuse("another copy of the program is saving to " + PortNameOf(line_) + " (" + problem + ")", "busy");
  if (const int code = RefuseWhilePending(line_, err, json); code != kExitOk) {
    CloseFd(action_fd_);
    return code;
  }
  // An earlier revert process may still be about to notice that its record is gone, which takes it
  // a poll or so; hence the short wait. Holding this lock also proves that no other process waits
  // for this port.
  int watch_fd = TakeLock(store_.WatchPath(key), kWatchWait, problem);
  if (watch_fd < 0) {
    return refuse(
        "the process of an earlier change to " + PortNameOf(line_) + " is still running (" + problem + ")", "busy");
  }

  PendingRecord record;
  // Time and process number tell this record from an earlier one with the same key, so a leftover
  // revert process does not act on it.
  record.id = std::to_string(NowMs()) + "-" + std::to_string(getpid());
  record.port_key = key;
  record.port_name = PortNameOf(line_);
  record.emulate = line_.emulate;
  // Stored as an absolute path, because the revert process runs in "/" and a relative one would
  // lead elsewhere.
  record.emulate_state = line_.emulate ? EmulatedStateOf(line_) : std::string();
  record.port_index = line_.port_index;
  record.direct_io = line_.direct_io;
  record.settle_us = line_.settle_us;
  // Counted again from the end of the save; this one holds should the
  // starting process be gone before then.
  record.deadline_ms = NowMs() + std::chrono::duration_cast<milliseconds>(*within_).count();
  record.change = change;
  record.started_by = StartedByText();
  // Read here and stored, so the revert process follows the record and not its own environment.
  if (const auto bounds = RetryBoundsFromEnvironment()) {
    record.retry_every_ms = bounds->first;
    record.retry_for_ms = bounds->second;
  }
  if (!store_.Create(record, session.image(), problem)) {
    CloseFd(watch_fd);
    return refuse("the settings the switch holds could not be kept: " + problem);
  }

  // The process that reverts at the deadline: this program again, in a
  // session of its own (so that neither the terminal's hang-up nor a signal
  // to the starting process group reaches it), with the watch lock as
  // descriptor 3, the log as stdout and stderr, and nothing else of ours.
  // Everything it needs is built before the fork: between fork and exec
  // only async-signal-safe calls are made.
  const std::string log = store_.LogPath(key);
  const std::string dir = store_.dir();
  // After the program's name come the four arguments that IsRevertProcess counts and
  // RunRevertProcess takes by position; the three places have to change together.
  std::vector<std::string> args = {kProgramName, kRevertProcessArg, dir, key, record.id};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Tells whether execv worked. Both ends close on exec, so success shows as end of file in the
  // starting process, and a failure arrives as the errno value written by the child.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    store_.Remove(key);
    CloseFd(watch_fd);
    return refuse(std::string("cannot start the process that reverts: pipe: ") + std::strerror(errno));
  }
  std::cout.flush();
  std::cerr.flush();
  const pid_t child = fork();
  if (child == 0) {
    // Sends errno through the pipe and leaves with _exit, so that exit handlers and output buffers
    // copied from the starting process are not run a second time.
    const auto fail = [&](int fd) {
      const int e = errno;
      [[maybe_unused]] const ssize_t w = write(fd, &e, sizeof e);
      _exit(127);
    };
    setsid();
    // The second fork leaves a process that does not lead its session, so opening a terminal
    // cannot make that its controlling one. The middle process ends at once, and the one that
    // stays is no longer a child the starting process would have to reap.
    const pid_t grandchild = fork();
    if (grandchild < 0) fail(report[1]);
    if (grandchild > 0) _exit(0);
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
    // The mask survives execv: a stop signal that arrives while the program is being replaced
    // stays pending instead of ending the process unheard.
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    // The two descriptors that stay move above the small numbers first, so
    // that placing one at 3 or 4 never overwrites the other.
    const int watch_high = fcntl(watch_fd, F_DUPFD, 64);
    const int report_high = fcntl(report[1], F_DUPFD_CLOEXEC, 64);
    if (watch_high < 0 || report_high < 0) fail(report[1]);
    const int null_fd = open("/dev/null", O_RDONLY);
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // dup2 clears the close-on-exec flag, so 0 to 3 reach the new program, and the lock with them.
    // Descriptor 4 gets the flag again, as the pipe has to close when execv succeeds.
    if (null_fd < 0 || log_fd < 0 || dup2(null_fd, 0) < 0 || dup2(log_fd, 1) < 0 || dup2(log_fd, 2) < 0 ||
        dup2(watch_high, 3) < 0 || dup3(report_high, 4, O_CLOEXEC) < 0) {
      fail(report_high);
    }
    // Closes the high copies, among them the one of the watch lock that has no close-on-exec flag,
    // and the inherited copy of the action lock's descriptor.
    close_range(5, ~0u, 0);
    // A process that may wait for hours should not keep the user's directory, or the file system
    // it lies on, in use.
    [[maybe_unused]] const int cd = chdir("/");
    // Runs the program file now executing, whatever name or path it was started by.
    execv("/proc/self/exe", argv.data());
    const int e = errno;
    [[maybe_unused]] const ssize_t w = write(4, &e, sizeof e);
    _exit(127);
  }
  // The starting process must drop its own writing end, or the read below would never see the end
  // of file.
  close(report[1]);
  // Closes one copy of the watch lock; the lock itself lives on through descriptor 3 of the revert
  // process.
  CloseFd(watch_fd);
  int exec_error = 0;
  ssize_t got;
  do got = read(report[0], &exec_error, sizeof exec_error);
  while (got < 0 && errno == EINTR);
  close(report[0]);
  // Reaps the middle process, which ends right after its fork, so this does not wait for the
  // revert process.
  if (child > 0) waitpid(child, nullptr, 0);
  // Bytes from the pipe mean that no revert process is running. The record is then removed, and
  // the save is refused before a register was written.
  if (child < 0 || got > 0) {
    store_.Remove(key);
    return refuse(std::string("cannot start the process that reverts: ") +
                  std::strerror(child < 0 ? errno : exec_error));
  }
  store_.Log(key, "kept the settings " + PortNameOf(line_) + " held before the " + change + " (started by " +
                      record.started_by + ")");
  // Set on success alone; End takes an empty record_ to mean that there is nothing to finish.
  record_ = record;
  return kExitOk;
}

// Call this once the save is over, whatever its outcome. A save that may have changed the switch
// gets its full time from now; one that wrote nothing drops its record. Both ways release the
// action lock that Begin took.
void ConfirmedSave::End(const session::SaveResult& result, std::ostream& out, std::ostream& err,
                        JsonReport* json) {
  if (!record_) return;
  PendingRecord& r = *record_;
  PendingReport report(json);
  // Nothing reached the switch, so there is nothing to undo. The revert process finds its record
  // gone at its next look and ends.
  if (result.rows_written == 0 && !result.commit_sent) {
    store_.Log(r.port_key, "the " + r.change + " wrote nothing, so nothing is saved back");
    store_.Remove(r.port_key);
    report.Change(store_, nullptr);
    CloseFd(action_fd_);
    record_.reset();
    return;
  }
  const std::int64_t first_deadline = r.deadline_ms;
  r.deadline_ms = NowMs() + std::chrono::duration_cast<milliseconds>(*within_).count();
  std::string problem;
  // Written while the action lock is still held. A save longer than the first deadline leaves the
  // revert process waiting for that lock; released earlier, it could act on the old deadline.
  const bool updated = store_.Update(r, problem);
  // The file still holds the first deadline, and the messages below have to name the one that will
  // be acted on.
  if (!updated) r.deadline_ms = first_deadline;
  CloseFd(action_fd_);
  store_.Log(r.port_key, "the " + r.change + " ended: " + OutcomeText(result.outcome) +
                             "; the old settings are saved back at " + TimeText(r.deadline_ms) + " unless confirmed");
  // The notice goes with the result: to `out` after a good save, to `err` after one that failed
  // but may have left changes on the switch.
  std::ostream& to = result.outcome.ok() ? out : err;
  to << "The change is kept only if " << CommandText(r, "confirm") << " runs before "
     << TimeText(r.deadline_ms) << " (in " << DurationText(*within_)
     << "); otherwise the settings the switch held before are saved back. " << CommandText(r, "status")
     << " tells what is pending; " << CommandText(r, "cancel") << " saves them back now.\n";
  if (!updated)
    err << "The deadline could not be moved to the end of the save (" << problem << "); it stays earlier.\n";
  report.Change(store_, &r);
}

namespace {

// PendingChangeRefusal; `unreadable` tells a record that cannot be read.
std::string RefusalOf(const CommandLine& line, bool& unreadable) {
  const PendingStore store = PendingStore::ForUser();
  const std::string key = PortKeyOf(line);
  std::string problem;
  const std::optional<PendingRecord> r = store.Read(key, &problem);
  // A record that cannot be read refuses the save like a pending one, since the settings it stands
  // for may still be needed. No revert process is waiting on it to clear it away, so the text asks
  // the user to.
  unreadable = !problem.empty();
  if (unreadable) {
    return "Nothing was written: a change to " + PortNameOf(line) + " may be pending, but its record cannot be read (" +
           problem + "). Remove " + store.RecordPath(key) + " once the switch holds what it should.";
  }
  if (!r) return {};
  return "Nothing was written: the " + r->change + " on " + r->port_name + " (started by " + r->started_by +
         ") waits to be confirmed, and its old settings are saved back at " + TimeText(r->deadline_ms) + ". Run " +
         CommandText(*r, "confirm") + " to keep it or " + CommandText(*r, "cancel") +
         " to save the old settings back now, then try again.";
}

}  // namespace

std::string PendingChangeRefusal(const CommandLine& line) {
  bool unreadable = false;
  return RefusalOf(line, unreadable);
}

// Returns kExitOk when nothing stands in the way; otherwise it has told the user and filled the
// report, and the caller just passes the code on.
int RefuseWhilePending(const CommandLine& line, std::ostream& err, JsonReport* json) {
  bool unreadable = false;
  const std::string refusal = RefusalOf(line, unreadable);
  if (refusal.empty()) return kExitOk;
  Say(err, refusal);
  PendingReport(json).Result(ResultWord(session::Kind::kRefused), unreadable ? "record-unreadable" : "pending-change",
                             refusal);
  return kExitNoSwitch;
}

// Puts `kept` on the switch, for cancel and for the revert process alike. The switch is read
// first, so that one that holds the settings already is not written. The caller holds the port's
// action lock and decides by the outcome whether the record may go.
SaveBackResult SaveBack(session::Session& session, const core::RegisterImage& kept, const std::string& name) {
  SaveBackResult back;
  const session::ReadResult read = session.ReadSwitch(session::CheckFirst::kNo);
  // A stop request ends the work here, before anything is written. Other failures of the read do
  // not: the save is tried all the same.
  if (read.outcome.kind == session::Kind::kInterrupted) {
    back.outcome = read.outcome;
    return back;
  }
  if (read.outcome.ok()) {
    // Right after the read the image is what the switch holds.
    back.changes = core::DescribeChangesWithRows(session.image(), kept);
    const session::Plan plan = session.PlanFor(kept);
    // The switch holds the settings already; callers word a result with nothing written that way
    // and still remove the record.
    if (plan.switch_known && plan.changes.empty()) return back;
  }
  session.LoadImage(kept, name);
  session::UnattendedAnswers answers;
  // After a good read the link check is left out; after a failed one the save has to check the
  // link first.
  session::SaveResult result =
      session.Save(answers, {"revert", read.outcome.ok() ? session::CheckFirst::kNo : session::CheckFirst::kYes});
  if (result.armed) {
    // An armed save is still waiting for its commit time to run out. The sleep is cut into pieces
    // of 20 ms so that a stop request is noticed, and EndCommit is called in either case to finish
    // the commit and give the final result.
    while (Clock::now() < result.deadline && !session.link().StopRequested())
      std::this_thread::sleep_until(std::min(result.deadline, Clock::now() + milliseconds(20)));
    result = session.EndCommit();
  }
  back.outcome = result.outcome;
  back.written = result.rows_written > 0 || result.commit_sent;
  back.save = std::move(result);
  return back;
}

// What can be done about pending changes without the port. A value is the exit code and ends the
// run; nullopt means go on, which for cancel leads to CancelPending with an open session. The
// commands that have nothing to do with pending changes also pass through here, for the warning at
// the end.
std::optional<int> RunPendingCommand(const CommandLine& line, std::ostream& out, std::ostream& err,
                                     JsonReport* json) {
  const PendingStore store = PendingStore::ForUser();
  PendingReport report(json);
  if (line.command == Command::kStatus) {
    std::vector<std::string> problems;
    // Covers the user's records on whatever port; the port options of the command line play no
    // part in status.
    const std::vector<PendingRecord> records = store.ReadAll(&problems);
    std::string said;
    // A record that cannot be read is a change nothing will act on.
    for (const std::string& problem : problems) {
      const std::string text =
          "A change may be pending, but its record cannot be read, so nothing will save its old settings back: " +
          problem + ". Remove the record once the switch holds what it should.\n";
      err << text;
      said += text;
    }
    nlohmann::ordered_json pending = nlohmann::ordered_json::array();
    // One cause is reported although several records may need the user: an unreadable record comes
    // first, then the first one in the order of the keys. "pending" and "unreadable" carry the
    // full picture.
    const char* cause = problems.empty() ? nullptr : "record-unreadable";
    for (const PendingRecord& r : records) {
      const RecordState state = StateOf(store, r);
      std::ostringstream fine;
      std::ostringstream act;
      // Two streams, so that the words can go to the right output and still be collected for the
      // JSON text.
      TellRecord(store, r, state, fine, act);
      out << fine.str();
      err << act.str();
      said += fine.str() + act.str();
      pending.push_back(PendingJson(store, r, state, MessageOf(fine.str() + act.str())));
      if (cause == nullptr && state.NeedsUser()) cause = CauseOfStage(state.stage);
    }
    report.Field("pending", std::move(pending));
    report.Field("unreadable", problems);
    if (records.empty() && problems.empty()) {
      const std::string text = "Nothing is pending: no change waits to be confirmed.";
      Say(out, text);
      report.Result(ResultWord(session::Kind::kDone), nullptr, text);
      return kExitOk;
    }
    report.Result(cause != nullptr ? kResultAttention : ResultWord(session::Kind::kDone), cause, said);
    return cause != nullptr ? kExitDifferences : kExitOk;
  }
  if (line.command == Command::kConfirm) {
    const std::string key = PortKeyOf(line);
    const auto none = [&]() {
      std::string text = "Nothing is pending on " + PortNameOf(line) + ", so nothing was confirmed";
      if (!store.dir().empty() && std::filesystem::exists(store.LogPath(key)))
        text += "; " + store.LogPath(key) + " tells what became of the last change";
      text += ".";
      Say(err, text);
      report.Change(store, nullptr);
      report.Result(kResultNotConfirmed, "nothing-pending", text);
      return kExitDifferences;
    };
    // A first look without the lock, so that the answer for nothing pending comes at once, without
    // a wait and without a lock file being made.
    const std::optional<PendingRecord> before = store.Read(key);
    if (!before) return none();
    std::string problem;
    int fd = TakeLock(store.ActionPath(key), kActionWait, problem);
    if (fd < 0) {
      const std::string text = "Nothing was confirmed: the old settings are being saved back to " +
                               PortNameOf(line) + " now (" + problem + "). " + store.LogPath(key) +
                               " tells how it ends.";
      Say(err, text);
      report.Change(store, &*before);
      report.Result(kResultNotConfirmed, "busy", text);
      return kExitDifferences;
    }
    // Read again under the lock: while this waited, the deadline may have passed and the old
    // settings been saved back, and then there is nothing left to keep.
    const std::optional<PendingRecord> r = store.Read(key);
    if (!r) {
      CloseFd(fd);
      return none();
    }
    // What was kept, as it stood just before.
    report.Change(store, &*r);
    // Logged before the record goes, so that whoever finds the record missing finds the reason in
    // the log.
    store.Log(key, "confirmed by " + StartedByText() + ": the change is kept");
    store.Remove(key);
    CloseFd(fd);
    const std::string text = "Kept the " + r->change + " on " + r->port_name + "; nothing will be saved back.";
    Say(out, text);
    report.Result(ResultWord(session::Kind::kDone), nullptr, text);
    return kExitOk;
  }
  if (line.command == Command::kCancel) {
    // Nothing to save back needs no port.
    if (store.Read(PortKeyOf(line))) return std::nullopt;
    const std::string text = "Nothing is pending on " + PortNameOf(line) + ": there is nothing to save back.";
    Say(out, text);
    report.Change(store, nullptr);
    report.Result(ResultWord(session::Kind::kDone), nullptr, text);
    return kExitOk;
  }
  // Every other command tells of records that nothing will act on.
  for (const PendingRecord& r : store.ReadAll()) {
    // A record whose process is still trying is left to that process; status tells of it.
    if (r.gave_up || !store.WatcherAlive(r.port_key)) {
      std::ostringstream ignored;
      TellRecord(store, r, ignored, err);
    }
  }
  return std::nullopt;
}

// Empty when nothing is pending or when the revert process is still at work, so a caller shows the
// text just when someone has to act.
std::string UnattendedChangeText(const CommandLine& line) {
  const PendingStore store = PendingStore::ForUser();
  const std::optional<PendingRecord> r = store.Read(PortKeyOf(line));
  if (!r || (!r->gave_up && store.WatcherAlive(r->port_key))) return {};
  std::ostringstream text;
  std::ostringstream ignored;
  TellRecord(store, *r, ignored, text);
  return text.str();
}

// Saves the kept settings back now, on a session the caller has opened. The record goes away when
// the switch is known to hold them; after a failure it stays, so that cancel can run again and a
// living revert process still has its deadline.
int CancelPending(const CommandLine& line, session::Session& session, std::ostream& out, std::ostream& err,
                  JsonReport* json) {
  const PendingStore store = PendingStore::ForUser();
  PendingReport report(json);
  const std::string key = PortKeyOf(line);
  const std::string nothing = "Nothing is pending on " + PortNameOf(line) + ": there is nothing to save back.";
  const std::optional<PendingRecord> before = store.Read(key);
  if (!before) {
    Say(out, nothing);
    report.Change(store, nullptr);
    report.Result(ResultWord(session::Kind::kDone), nullptr, nothing);
    return kExitOk;
  }
  std::string problem;
  int fd = TakeLock(store.ActionPath(key), kActionWait, problem);
  if (fd < 0) {
    const std::string text = "Nothing was written: another process is saving to " + PortNameOf(line) + " (" +
                             problem + "); try again in a moment.";
    Say(err, text);
    report.Change(store, &*before);
    report.Result(ResultWord(session::Kind::kNoSwitch), "busy", text);
    return kExitNoSwitch;
  }
  // The revert process may have finished while this waited for the lock. Writing the settings
  // again could then undo a newer change.
  std::optional<PendingRecord> r = store.Read(key);
  if (!r) {
    CloseFd(fd);
    const std::string text = "Nothing is pending on " + PortNameOf(line) +
                             ": the old settings were saved back meanwhile (see " + store.LogPath(key) + ").";
    Say(out, text);
    report.Change(store, nullptr);
    report.Result(ResultWord(session::Kind::kDone), nullptr, text);
    return kExitOk;
  }
  // What is saved back, as it stood before.
  report.Change(store, &*r);
  core::RegisterImage kept;
  // Nothing was written yet, and the record stays, so the change can still be confirmed.
  if (const std::optional<core::FileError> error = core::ReadConfigurationFile(store.SettingsPath(key), kept)) {
    CloseFd(fd);
    const std::string text = "Nothing was written: the kept settings cannot be read: " + error->Text();
    Say(err, text);
    report.Outcome({session::Kind::kFileRefused, session::Cause::kFile, error->Text()}, text);
    return kExitFile;
  }
  const SaveBackResult back = SaveBack(session, kept, store.SettingsPath(key));
  if (back.changes) report.Field("changes", ChangesJson(*back.changes));
  report.Field("save", SaveJson(back.save, session.commit_wait()));
  const session::Outcome& outcome = back.outcome;
  if (outcome.ok()) {
    // Log, then record, then lock: released earlier, the lock would let the revert process start
    // on a record that is already dealt with.
    store.Log(key, std::string(back.written ? "saved back" : "found the old settings on the switch already") +
                       " by cancel (" + StartedByText() + ")");
    store.Remove(key);
    CloseFd(fd);
    const std::string text =
        back.written ? "Saved back the settings " + r->port_name + " held before the " + r->change +
                           ": every register written, read back and committed. Nothing is pending."
                     : r->port_name + " holds the settings from before the " + r->change +
                           " already; nothing was written, and nothing is pending.";
    Say(out, text);
    report.Outcome(outcome, text);
    return kExitOk;
  }
  store.Log(key, "cancel could not save the old settings back: " + OutcomeText(outcome));
  // The action lock is free again from here, so a revert process whose deadline has passed can
  // make its own try.
  CloseFd(fd);
  const std::string text = "The settings from before the " + r->change +
                           " could not be saved back: " + OutcomeText(outcome) + ". The record is kept; run " +
                           CommandText(*r, "cancel") + " again once the port is free.";
  Say(err, text);
  report.Outcome(outcome, text);
  return ExitCodeOf(outcome.kind);
}

void AddPendingChangeChecks(MainDialogOptions& options, const CommandLine& line) {
  // Holds its own copy of the command line, because the callbacks stay in `options` after this
  // call returns. The port is put in for each call, as the dialog passes the one it means.
  const auto at = [line](std::uint16_t port) {
    CommandLine on = line;
    on.port_index = port;
    return on;
  };
  options.save_refusal = [at](std::uint16_t port) { return PendingChangeRefusal(at(port)); };
  options.unattended_change = [at](std::uint16_t port) { return UnattendedChangeText(at(port)); };
  // Runs the same steps as the cancel command and hands both outputs back as one text. True means
  // exit code 0, which includes the case that nothing was pending any more.
  options.revert_unattended = [at](session::Session& session, std::uint16_t port, std::string& report) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = CancelPending(at(port), session, out, err);
    report = out.str() + err.str();
    return code == kExitOk;
  };
}

// `args` excludes the program's name, so the four are the marker, the directory, the key and the
// id that Begin passes.
bool IsRevertProcess(const std::vector<std::string>& args) {
  return args.size() == 4 && args[0] == kRevertProcessArg;
}

// The process that waits for the deadline. It keeps no state of its own between rounds but reads
// the record anew in each, so that a confirm, a cancel or a moved deadline takes effect by
// changing the file. It ends when the record is gone or another's, after a good revert, on a stop
// request, or when it gives up.
int RunRevertProcess(const std::vector<std::string>& args, const std::atomic<bool>* stop) {
  const PendingStore store(args[1]);
  const std::string& key = args[2];
  const std::string& id = args[3];
  store.Log(key, "waiting for the deadline");
  while (true) {
    if (stop != nullptr && stop->load()) {
      store.Log(key, "ended by a signal before the old settings were saved back; the record is kept");
      return kExitInterrupted;
    }
    std::string problem;
    std::optional<PendingRecord> r = store.Read(key, &problem);
    // Without a readable record neither the deadline nor the port is known, so the process ends
    // and leaves the files as they are.
    if (!problem.empty()) {
      store.Log(key, "the record cannot be read, so nothing will be saved back: " + problem);
      return kExitFile;
    }
    // Confirmed or cancelled: those say so in the log themselves.
    if (!r || r->id != id) return kExitOk;
    const std::int64_t now = NowMs();
    if (now < r->deadline_ms) {
      // Sleeps at most kPoll at a time and less right before the deadline: with 120 ms left it
      // sleeps 120 ms, not 200.
      std::this_thread::sleep_for(std::min<milliseconds>(kPoll, milliseconds(r->deadline_ms - now)));
      continue;
    }
    int fd = TakeLock(store.ActionPath(key), milliseconds(1000), problem);
    // A save, a confirm or a cancel holds the lock. Going back to the top reads the record again,
    // which may be gone or carry a later deadline by then.
    if (fd < 0) continue;
    // What was read before the lock may be out of date: a confirm could have removed the record,
    // or End moved the deadline, which the check after this one catches. From here the lock keeps
    // both out.
    r = store.Read(key);
    if (!r || r->id != id) {
      CloseFd(fd);
      return kExitOk;
    }
    if (NowMs() < r->deadline_ms) {
      CloseFd(fd);
      continue;
    }
    core::RegisterImage kept;
    SaveBackResult back;
    if (const std::optional<core::FileError> error = core::ReadConfigurationFile(store.SettingsPath(key), kept)) {
      // Turned into an outcome like that of a failed save, so that the handling below logs it and
      // marks the record.
      back.outcome = {session::Kind::kFileRefused, session::Cause::kFile, error->Text()};
    } else {
      back = RevertOnOwnPort(*r, kept, store.SettingsPath(key), stop);
    }
    const session::Outcome& outcome = back.outcome;
    if (outcome.ok()) {
      store.Log(key, "not confirmed by the deadline: " +
                         (back.written ? "saved back the settings " + r->port_name + " held before the " + r->change +
                                             "; every register written, read back and committed"
                                       : r->port_name + " holds the settings from before the " + r->change +
                                             " already; nothing was written"));
      store.Remove(key);
      CloseFd(fd);
      return kExitOk;
    }
    const std::int64_t at = NowMs();
    // Zero means no failure so far. The first failure sets the time and later ones leave it, so
    // the span for retries does not start over.
    if (r->trouble_since_ms == 0) r->trouble_since_ms = at;
    r->trouble = OutcomeText(outcome);
    // Settings that cannot be read end the tries at once. Otherwise the first failure at or after
    // the end of the span is the last: with 60000 ms and a first failure at T, one at T + 59000 is
    // retried and one at T + 60000 is not.
    r->gave_up = outcome.kind == session::Kind::kFileRefused || at - r->trouble_since_ms >= r->retry_for_ms;
    // The log first, as wherever a record changes: a record seen to have
    // given up has its reason in the log already.
    if (r->gave_up) {
      store.Log(key, "could not save the old settings back: " + r->trouble +
                         "; gave up trying, the record is kept: " + CommandText(*r, "cancel") + " tries again, " +
                         CommandText(*r, "confirm") + " keeps the change");
    } else {
      store.Log(key, "could not save the old settings back: " + r->trouble + "; trying again every " +
                         std::to_string(r->retry_every_ms) + " ms until " +
                         TimeText(r->trouble_since_ms + r->retry_for_ms));
    }
    // Puts `trouble` and gave_up where status and the other commands can see them.
    store.Update(*r, problem);
    // Released before the wait, so that a confirm or a cancel can get in between two tries.
    CloseFd(fd);
    if (r->gave_up) return kExitNoSwitch;
    // The result is not needed: after a stop request or a change of the record the top of the loop
    // decides what to do. The deadline stays in the past, so otherwise the next round goes
    // straight to another try.
    WaitWhilePending(store, key, id, milliseconds(r->retry_every_ms), stop);
  }
}

}  // namespace app
