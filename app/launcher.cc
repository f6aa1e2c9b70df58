// trebo-utility as users start it: SIGINT, SIGTERM and SIGHUP held from the
// process's first instructions, then the program proper in their place.
//
// The program proper links some forty Qt and system libraries, and the
// dynamic loader maps and relocates them for 10 ms and more before main()
// can install the stop-signal handlers; a signal in that time would end the
// process by its default action, and a run stopped so early has nothing to
// protect, but it must still end with the status and the line that say so.
// This launcher is linked statically, so no loader runs before it, and links
// nothing but the C library. It blocks the three signals and execs the
// program proper with the same arguments; the blocked set survives exec, and
// a signal sent from then on waits, pending, until the program's stop
// request unblocks it and takes it as a request to stop before anything was
// done.
//
// Where the program proper lives: TREBO_PROGRAM_FROM_LAUNCHER, a path
// relative to the directory of this launcher's own file as /proc/self/exe
// names it (symbolic links resolved). The build tree lays the two files out
// as an installation does (bin/trebo-utility beside
// libexec/trebo-utility/trebo-utility, with the install directories'
// names), so one rule serves both. Never argv[0], PATH or the environment:
// what the caller passes must not choose which binary runs.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef TREBO_PROGRAM_FROM_LAUNCHER
#error "TREBO_PROGRAM_FROM_LAUNCHER must name the program proper relative to the launcher's directory"
#endif

// The three signals in the kernel's own signal set: bit N-1 for signal N.
extern "C" [[gnu::used]] const unsigned long kStopSignalSet =
    (1ul << (SIGINT - 1)) | (1ul << (SIGTERM - 1)) | (1ul << (SIGHUP - 1));

#if TREBO_LAUNCHER_EARLY_ENTRY
#if !defined(__x86_64__)
#error "the launcher's early entry is written for x86-64 only"
#endif
// The process's entry point (the link names it with -e), ahead of the C
// library's _start: even a static C library spends a few hundred
// microseconds on its own start-up before main(), page faults on a busy
// machine included, and a signal in that time would still kill the process.
// Here the signals are blocked by the first instructions that run; what is
// left is the kernel's own loading of this small image, which no program can
// shorten. The registers that _start reads are kept: the stack pointer (argc
// and argv lie there) and %rdx, the dynamic loader's exit function, zero in a
// static program.
static_assert(__NR_rt_sigprocmask == 14 && SIG_BLOCK == 0, "the entry below spells out these numbers");
static_assert(sizeof kStopSignalSet == 8, "the kernel's signal set is 8 bytes on x86-64");
asm(R"(
  .text
  .globl TreboLauncherEntry
  .type TreboLauncherEntry, @function
TreboLauncherEntry:
  # rt_sigprocmask(SIG_BLOCK, &kStopSignalSet, nullptr, 8)
  mov %rdx, %r12
  mov $14, %eax
  xor %edi, %edi
  lea kStopSignalSet(%rip), %rsi
  xor %edx, %edx
  mov $8, %r10d
  syscall
  mov %r12, %rdx
  jmp _start
  .size TreboLauncherEntry, .-TreboLauncherEntry
)");
#endif

namespace {

constexpr int kExitCannotStart = 127;  // as a shell says of a command it could not run

// Holds SIGINT, SIGTERM and SIGHUP blocked; where the early entry already
// did, this changes nothing.
void BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
}

// Appends `text` to the `size`-byte buffer at `out`, which holds `used`
// bytes, as far as it fits; gives the new length.
size_t Append(char* out, size_t size, size_t used, const char* text) {
  const size_t length = strlen(text);
  const size_t room = used < size ? size - used : 0;
  const size_t taken = length < room ? length : room;
  memcpy(out + used, text, taken);
  return used + taken;
}

// Writes "trebo-utility: cannot start PATH: REASON" to stderr and gives the
// exit status of a program that could not be started.
int ReportCannotStart(const char* path, int error) {
  char line[PATH_MAX + 256];
  size_t used = Append(line, sizeof line - 1, 0, "trebo-utility: cannot start ");
  used = Append(line, sizeof line - 1, used, path);
  used = Append(line, sizeof line - 1, used, ": ");
  used = Append(line, sizeof line - 1, used, strerror(error));
  line[used++] = '\n';
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, used);
  return kExitCannotStart;
}

// Puts the program proper's path into `path` (PATH_MAX bytes): the
// launcher's own directory, as /proc/self/exe gives it, with
// TREBO_PROGRAM_FROM_LAUNCHER applied, its leading "../" taken away from the
// directory. Gives 0 or the errno that stopped it.
int FindProgram(char* path) {
  const ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
  if (length < 0) return errno;
  if (length >= PATH_MAX) return ENAMETOOLONG;
  path[length] = '\0';
  char* end = strrchr(path, '/');
  if (end == nullptr) return ENOENT;
  const char* relative = TREBO_PROGRAM_FROM_LAUNCHER;
  // /proc/self/exe names the file by its canonical path, so a ".." there
  // is the directory's parent itself, never a symbolic link's.
  while (strncmp(relative, "../", 3) == 0) {
    *end = '\0';
    end = strrchr(path, '/');
    if (end == nullptr) return ENOENT;
    relative += 3;
  }
  const size_t directory = static_cast<size_t>(end - path) + 1;
  const size_t rest = strlen(relative);
  if (directory + rest >= PATH_MAX) return ENAMETOOLONG;
  memcpy(path + directory, relative, rest + 1);
  return 0;
}

}  // namespace

int main(int, char** argv) {
  BlockStopSignals();
  char program[PATH_MAX];
  if (const int error = FindProgram(program); error != 0) {
    return ReportCannotStart(TREBO_PROGRAM_FROM_LAUNCHER " beside /proc/self/exe", error);
  }
  // argv[0] stays as the caller gave it: the program proper names itself by
  // it in every message.
  execv(program, argv);
  return ReportCannotStart(program, errno);
}
