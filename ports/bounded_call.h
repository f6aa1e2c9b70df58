// A blocking system call cut short by a signal once its time is up.
#pragma once

#include <chrono>
#include <functional>

namespace ports {

// Runs `call` on this thread, which must return 0 or more, or -errno. After
// `bound` the thread is sent a signal (again every 10 ms until `call`
// returns), installed for the duration without SA_RESTART, so that an
// interruptible wait inside `call` ends with EINTR. Returns what `call`
// returned, or -ETIMEDOUT when it gave EINTR after the bound. An EINTR
// before the bound (another program's signal) runs `call` again. A
// `call` that ignores signals cannot be cut short. One thread at a time:
// the handler is process-wide while it is installed.
int CallWithin(std::chrono::milliseconds bound, const std::function<int()>& call);

}  // namespace ports
