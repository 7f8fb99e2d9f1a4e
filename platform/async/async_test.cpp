#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/async/clock.h"
#include "platform/async/context.h"
#include "platform/async/tasks.h"
#include "platform/base/guard.h"
#include <stdexcept>
#include <string>

namespace tavren::async {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, AdvanceFiresDueTimersInDueOrderWithNowAtDueTime) {
  FakeClock clock;
  auto start = clock.Now();
  std::vector<std::pair<int, Duration>> fired;
  auto t3 = clock.AfterFunc(3s, [&] { fired.push_back({3, clock.Now() - start}); });
  auto t1 = clock.AfterFunc(1s, [&] { fired.push_back({1, clock.Now() - start}); });
  auto t2 = clock.AfterFunc(2s, [&] { fired.push_back({2, clock.Now() - start}); });
  auto never = clock.AfterFunc(10s, [&] { fired.push_back({10, 0s}); });
  EXPECT_TRUE(t2->Stop());
  EXPECT_FALSE(t2->Stop());
  clock.Advance(5s);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, Duration(1s)));
  EXPECT_EQ(fired[1], std::make_pair(3, Duration(3s)));
  EXPECT_EQ(clock.Now() - start, 5s);
  // Reset re-arms from now; a timer armed by a callback inside Advance fires in the same Advance.
  EXPECT_TRUE(never->Reset(1s));
  clock.AfterFunc(500ms, [&] { clock.AfterFunc(200ms, [&] { fired.push_back({7, clock.Now() - start}); }); });
  clock.Advance(1s);
  ASSERT_EQ(fired.size(), 4u);
  EXPECT_EQ(fired[2], std::make_pair(7, Duration(5700ms)));
  EXPECT_EQ(fired[3].first, 10);
}

TEST(Clock, SleepOnFakeClockEndsOnAdvanceOrStop) {
  FakeClock clock;
  std::atomic<int> result{-1};
  std::jthread sleeper([&] { result = clock.Sleep(2s) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  EXPECT_EQ(result.load(), -1);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_EQ(result.load(), 1);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread sleeper2([&, c = ctx] { result = clock.Sleep(c, 1h) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  sleeper2.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  auto [other, cancel_other] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_TRUE(Context::Background().Err().nil());
}

TEST(Context, DeadlineOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s, clock);
  auto [child, cancel_child] = WithCancel(ctx);
  clock.Advance(2999ms);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1ms);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::kTimeout));
  EXPECT_TRUE(child.Err().Is(ErrorKind::kTimeout));
  cancel();
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::kTimeout));  // the first reason stays
}

TEST(Clock, WaitForEndsOnPredicateTimeoutOrStop) {
  FakeClock clock;
  std::mutex m;
  std::condition_variable_any cv;
  bool ready = false;
  std::atomic<int> result{-1};
  std::jthread waiter([&] {
    std::unique_lock lk(m);
    result = clock.WaitFor(lk, cv, 5s, [&] { return ready; }) ? 1 : 0;
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(5s);
  waiter.join();
  EXPECT_EQ(result.load(), 0);

  std::jthread waiter2([&] {
    std::unique_lock lk(m);
    result = clock.WaitFor(lk, cv, 5s, [&] { return ready; }) ? 1 : 0;
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  {
    std::lock_guard g(m);
    ready = true;
  }
  cv.notify_all();
  waiter2.join();
  EXPECT_EQ(result.load(), 1);
}

TEST(TaskGroup, TaskThatThrowsIsReportedNotFatal) {
  std::string seen;
  tavren::base::SetGuardReport(
      [&](std::string_view where, std::string_view what) { seen = std::string(where) + ": " + std::string(what); });
  {
    TaskGroup g;
    g.Go([] { throw std::runtime_error("bad payload"); });
    g.Wait();
    EXPECT_EQ(g.Running(), 0u);
  }
  tavren::base::SetGuardReport(nullptr);
  EXPECT_EQ(seen, "task: bad payload");
}

TEST(TaskGroup, StopRequestsEveryTaskAndWaitJoins) {
  std::atomic<int> finished{0};
  {
    TaskGroup g;
    for (int i = 0; i < 4; i++)
      g.Go([&](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        cv.wait(lk, st, [] { return false; });
        finished++;
      });
    for (int i = 0; i < 20; i++) g.Go([&] { finished++; });  // short tasks get reaped
    g.Stop();
    g.Wait();
    EXPECT_EQ(finished.load(), 24);
    EXPECT_EQ(g.Running(), 0u);
  }
}

// A task that starts a task while the owner waits, as a connection task starts its successor during
// a shutdown. Starting reaps finished tasks, joining them with the lock released; Wait() meanwhile
// takes the next task off the list, here the starting task's own entry. The reaping must not touch
// an entry after releasing the lock (ASan reports the use of the freed entry).
TEST(TaskGroup, WaitWhileATaskReapsIsSafe) {
  // Ends its thread slowly after the task is done, which holds the reaping in its join.
  struct SlowThreadExit {
    ~SlowThreadExit() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
  };
  std::atomic<bool> starting{false};
  std::atomic<int> ran{0};
  TaskGroup g;
  g.Go([&] {
    thread_local SlowThreadExit slow;
    (void)&slow;  // constructed here, so it is destroyed when the thread exits
    ran++;
  });
  g.Go([&] {
    while (g.Running() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    starting = true;
    g.Go([&] { ran++; });  // reaps the first task, waiting for its thread to end
  });
  while (!starting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  g.Wait();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(g.Running(), 0u);
}

// Tasks started from several threads at once (workers that submit work of their own) each reap the
// finished tasks; no two reap the same one.
TEST(TaskGroup, GoFromManyThreadsAtOnce) {
  std::atomic<int> finished{0};
  {
    TaskGroup g;
    std::vector<std::thread> starters;
    for (int t = 0; t < 8; t++) {
      starters.emplace_back([&] {
        for (int i = 0; i < 100; i++) g.Go([&] { finished++; });
      });
    }
    for (auto& t : starters) t.join();
    g.Wait();
  }
  EXPECT_EQ(finished.load(), 800);
}

TEST(WaitGroup, WaitForTimesOutOnFakeClock) {
  FakeClock clock;
  WaitGroup wg;
  wg.Add(1);
  std::atomic<int> r{-1};
  std::jthread t([&] { r = wg.WaitFor(1s, clock) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(r.load(), 0);
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(1s, clock));
}

TEST(RankedMutexDeathTest, InversionAbortsInCheckedBuilds) {
  if (!lock_order::Enabled()) GTEST_SKIP() << "lock-order checks are compiled into debug builds only";
  RankedMutex outer(1, "outer"), inner(2, "inner");
  {
    std::lock_guard a(outer);
    std::lock_guard b(inner);  // right order: fine
  }
  EXPECT_DEATH(
      {
        std::lock_guard b(inner);
        std::lock_guard a(outer);
      },
      "lock order violation: taking outer");
}

}  // namespace
}  // namespace tavren::async
