// Timers by id (ticks, replacement, refusal, ticks inside a modal loop) and
// the cancellable wait thread.
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "toolkit/toolkit.h"

namespace {

using namespace std::chrono_literals;

// Lets the event loop run for `ms`, whatever happens meanwhile.
void Spin(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QTest::qWait(5);
}

TEST(TimersTest, TicksCarryTheCallersId) {
  std::vector<int> ticks;
  tk::Timers* timers_ptr = nullptr;
  tk::Timers timers([&ticks, &timers_ptr](int id) {
    ticks.push_back(id);
    timers_ptr->Stop(id);
  });
  timers_ptr = &timers;
  ASSERT_TRUE(timers.Start(1234, 10));
  EXPECT_TRUE(timers.IsRunning(1234));
  EXPECT_FALSE(timers.IsRunning(1));
  ASSERT_TRUE(QTest::qWaitFor([&ticks] { return !ticks.empty(); }, 5000));
  EXPECT_EQ(ticks.size(), std::size_t{1});
  EXPECT_EQ(ticks.front(), 1234);
  EXPECT_FALSE(timers.IsRunning(1234));
}

// A restart replaces the running timer: had the first one lived on, it
// would keep ticking after the handler stopped "the" timer.
TEST(TimersTest, RestartReplacesTheRunningTimer) {
  int ticks = 0;
  tk::Timers* timers_ptr = nullptr;
  tk::Timers timers([&ticks, &timers_ptr](int id) {
    ++ticks;
    timers_ptr->Stop(id);
  });
  timers_ptr = &timers;
  ASSERT_TRUE(timers.Start(1234, 20));
  ASSERT_TRUE(timers.Start(1234, 20));
  ASSERT_TRUE(timers.Start(1234, 20));
  Spin(250);
  EXPECT_EQ(ticks, 1);
  EXPECT_FALSE(timers.IsRunning(1234));
}

TEST(TimersTest, StopEndsTheTicks) {
  int ticks = 0;
  tk::Timers timers([&ticks](int) { ++ticks; });
  ASSERT_TRUE(timers.Start(5, 10));
  timers.Stop(5);
  timers.Stop(5);
  Spin(100);
  EXPECT_EQ(ticks, 0);
  EXPECT_FALSE(timers.IsRunning(5));
}

TEST(TimersTest, RefusedStartReportsIt) {
  int ticks = 0;
  tk::Timers timers([&ticks](int) { ++ticks; });
  timers.RefuseStarts(true);
  const bool started = timers.Start(1234, 10);
  timers.RefuseStarts(false);
  EXPECT_FALSE(started);
  EXPECT_FALSE(timers.IsRunning(1234));
  Spin(60);
  EXPECT_EQ(ticks, 0);
  EXPECT_TRUE(timers.Start(1234, 10));
}

constexpr tk::ControlTemplate kOkOnly[] = {
    {1, tk::Kind::kDefaultPushButton, "OK", 10, 10, 50, 14, tk::kTabStop},
};
constexpr tk::DialogTemplate kModal = {"Dialog", 187, 45, tk::kCaption | tk::kSystemMenu,
                                       kOkOnly};

TEST(TimersTest, TicksArriveInsideAModalLoop) {
  tk::Dialog dialog(kModal, nullptr);
  std::vector<bool> running_at_tick;
  tk::Timers timers([&](int) {
    running_at_tick.push_back(dialog.IsRunning());
    dialog.EndDialog(tk::kResultOk);
  });
  ASSERT_TRUE(timers.Start(9, 30));
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
  timers.Stop(9);
  ASSERT_FALSE(running_at_tick.empty());
  EXPECT_TRUE(running_at_tick.front());
}

// ------------------------------------------------------------ wait thread

int NiceOfThisThread() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

TEST(WaitThreadTest, RunsThenOnTheWorkerAfterTheDelayNoLessUrgent) {
  const int nice_here = NiceOfThisThread();
  std::promise<std::pair<std::thread::id, int>> ran;
  auto result = ran.get_future();
  const auto started = std::chrono::steady_clock::now();
  tk::WaitThread wait;
  wait.Start(30ms, [&ran] { ran.set_value({std::this_thread::get_id(), NiceOfThisThread()}); });
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  const auto [worker, nice_there] = result.get();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  EXPECT_NE(worker, std::this_thread::get_id());
  // One step more urgent where allowed, never less.
  EXPECT_LE(nice_there, nice_here);
  EXPECT_GE(nice_there, nice_here - 1);
}

// A wait of an hour, destroyed at once: the destructor must cut the sleep
// short (the test would hang otherwise) and `then` must never run.
TEST(WaitThreadTest, DestroyedWhileSleepingCancelsTheWait) {
  std::atomic<bool> ran{false};
  {
    tk::WaitThread wait;
    wait.Start(1h, [&ran] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

TEST(WaitThreadTest, StartReplacesAPendingWaitAndCancelIsIdempotent) {
  std::atomic<int> first{0}, second{0};
  tk::WaitThread wait;
  wait.Start(1h, [&first] { ++first; });
  std::promise<void> done;
  wait.Start(1ms, [&second, &done] {
    ++second;
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  wait.Cancel();
  wait.Cancel();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  wait.Start(1h, [&first] { ++first; });
  wait.Cancel();
  EXPECT_EQ(first, 0);
}

TEST(WaitThreadTest, EndsAModalDialogThroughAnEndRequest) {
  tk::Dialog dialog(kModal, nullptr);
  tk::WaitThread wait;
  wait.Start(20ms, dialog.MakeEndRequest(tk::kResultOk));
  // Only so that a lost request fails instead of hanging.
  QTimer::singleShot(10000, &dialog, [&dialog] { dialog.EndDialog(tk::kResultCancel); });
  EXPECT_EQ(dialog.RunModal(), tk::kResultOk);
}

}  // namespace
