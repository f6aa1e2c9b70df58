// Timers by id on the user-interface thread, and the cancellable wait thread.
#include <QTimerEvent>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "toolkit/toolkit.h"

namespace tk {
namespace {

// One nice step below the thread's current one, which is one step above
// normal priority. Unprivileged users may not lower nice values; the wait
// then runs at normal priority, which only makes its wake-up less punctual.
void RaisePriorityOneStep() {
  const id_t tid = static_cast<id_t>(gettid());
  errno = 0;
  const int nice_now = getpriority(PRIO_PROCESS, tid);
  if (nice_now == -1 && errno != 0) return;
  (void)setpriority(PRIO_PROCESS, tid, nice_now - 1);
}

}  // namespace

// ----------------------------------------------------------------- timers

Timers::Timers(std::function<void(int id)> on_tick, QObject* parent)
    : QObject(parent), on_tick_(std::move(on_tick)) {}

Timers::~Timers() {
  for (const auto& [id, qt_id] : by_id_) killTimer(qt_id);
}

bool Timers::Start(int id, int period_ms) {
  const int qt_id = refuse_ ? 0 : startTimer(period_ms);
  if (qt_id == 0) return false;
  if (const auto running = by_id_.find(id); running != by_id_.end()) {
    killTimer(running->second);
    running->second = qt_id;
  } else {
    by_id_.emplace(id, qt_id);
  }
  return true;
}

void Timers::Stop(int id) {
  if (const auto running = by_id_.find(id); running != by_id_.end()) {
    killTimer(running->second);
    by_id_.erase(running);
  }
}

bool Timers::IsRunning(int id) const { return by_id_.contains(id); }

void Timers::timerEvent(QTimerEvent* event) {
  for (const auto& [id, qt_id] : by_id_) {
    if (qt_id != event->timerId()) continue;
    // The handler may start or stop timers, so the map is left first.
    const int ours = id;
    on_tick_(ours);
    return;
  }
  QObject::timerEvent(event);
}

// ------------------------------------------------------------ wait thread

WaitThread::~WaitThread() { Cancel(); }

void WaitThread::Start(std::chrono::milliseconds delay, std::function<void()> then) {
  StartUntil(std::chrono::steady_clock::now() + delay, std::move(then));
}

void WaitThread::StartUntil(std::chrono::steady_clock::time_point deadline, std::function<void()> then) {
  Cancel();
  // A new wait started from inside `then`: the running worker is this very
  // thread, ends right after, and touches nothing of ours on the way out.
  if (thread_.joinable()) thread_.detach();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = false;
  }
  thread_ = std::thread([this, deadline, then = std::move(then)] {
    RaisePriorityOneStep();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (cv_.wait_until(lock, deadline, [this] { return cancelled_; })) return;
    }
    if (then) then();
  });
}

// Called from the worker itself (inside `then`) it cannot join; the thread
// is then joined by the next Start or by the destructor.
void WaitThread::Cancel() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace tk
