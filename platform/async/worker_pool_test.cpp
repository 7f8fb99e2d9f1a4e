/*
 * Exercises the worker pool, the executor built on it and the gate that shuts callbacks out.
 * Latches and atomic flags hold jobs or callbacks at a known point while the tests check limits,
 * dropping, retries and waiting. Where no wait covers the expected state, a bounded loop of short
 * sleeps polls for it.
 */
#include "platform/async/worker_pool.h"

#include "platform/async/executor.h"
#include "platform/async/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <chrono>
#include <latch>
#include <thread>

namespace tavren::async {
namespace {

TEST(WorkerPoolTest, FloodIsBoundedAndDrops) {
  WorkerPool pool(4, 8);
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) {
    if (pool.TrySubmit([&](std::stop_token st) {
          while (!release && !st.stop_requested()) std::this_thread::yield();
          ++ran;
        }))
      ++accepted;
  }
  // Four running at most, eight waiting: everything else refused.
  EXPECT_LE(accepted, 12);
  // The queue alone takes eight, even if no worker has picked up a job yet.
  EXPECT_GE(accepted, 8);
  EXPECT_LE(pool.Workers(), 4u);
  release = true;
  while (ran.load() < accepted) std::this_thread::yield();
  EXPECT_TRUE(pool.TrySubmit([&](std::stop_token) { ++ran; }));
  pool.Stop();
  EXPECT_FALSE(pool.TrySubmit([](std::stop_token) {}));
}

TEST(WorkerPoolTest, StopInterruptsRunningJobsAndDropsQueued) {
  WorkerPool pool(1, 4);
  std::latch started(1);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.TrySubmit([&](std::stop_token st) {
    started.count_down();
    while (!st.stop_requested()) std::this_thread::yield();
  }));
  // The only worker is now busy, so the next job has to stay queued until Stop drops it.
  started.wait();
  ASSERT_TRUE(pool.TrySubmit([&](std::stop_token) { ++ran; }));
  pool.Stop();
  EXPECT_EQ(ran.load(), 0);
}

TEST(WorkerPoolTest, WorkersThatDoNotKeepIdleLeaveAndComeBack) {
  WorkerPool pool(2, 8, /*keepIdle=*/false);
  for (int round = 0; round < 2; round++) {
    std::latch done(3);
    for (int i = 0; i < 3; i++) ASSERT_TRUE(pool.TrySubmit([&](std::stop_token) { done.count_down(); }));
    done.wait();
    pool.WaitIdle();
    // A worker may not have entered its loop yet when WaitIdle returns, so the count is polled for
    // about a second.
    for (int i = 0; i < 1000 && pool.Workers() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pool.Workers(), 0u) << "round " << round;
  }
}

// Steps that post steps run to the end on the executor's few threads; WaitIdle returns once none is
// queued or running, and an exception in a step ends only that step.
TEST(PoolExecutorTest, ChainsOfStepsAndWaitIdle) {
  PoolExecutor exec(3);
  std::atomic<int> ran{0};
  std::function<void(int)> chain = [&](int left) {
    ran++;
    if (left > 0) exec.Post([&, left] { chain(left - 1); });
  };
  // Each chain runs with left from 9 down to 0, ten steps, so 100 chains make 1000. A step posts
  // its successor while it still counts as busy, so WaitIdle cannot return between two links.
  for (int i = 0; i < 100; i++) exec.Post([&] { chain(9); });
  exec.Post([] { throw std::runtime_error("a bad step"); });
  exec.WaitIdle();
  EXPECT_EQ(ran.load(), 1000);
  EXPECT_LE(exec.Workers(), 3u);
}

// A full queue delays a step; it is not dropped.
TEST(PoolExecutorTest, AFullQueueRetriesTheStep) {
  PoolExecutor exec(1, 2);
  std::latch release(1);
  std::atomic<int> ran{0};
  exec.Post([&] { release.wait(); });
  // With the worker held and room for two, at least eight of these ten go through the retry timer.
  for (int i = 0; i < 10; i++) exec.Post([&] { ran++; });
  release.count_down();
  // Polled because a step waiting on its retry timer is neither queued nor running, so WaitIdle
  // could return too early.
  for (int i = 0; i < 5000 && ran.load() < 10; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ran.load(), 10);
}

TEST(GateTest, CloseWaitsForCallbacksInsideAndShutsOutLaterOnes) {
  auto gate = std::make_shared<Gate>();
  std::latch inside(1), leave(1);
  std::thread cb([&] {
    Gate::Pass pass(*gate);
    ASSERT_TRUE(pass);
    inside.count_down();
    leave.wait();
  });
  inside.wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate->CloseAndWait();
    closed = true;
  });
  // Gives the closer time to reach its wait. If it is slower, the check below still holds, as
  // closing cannot finish before leave is counted down.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed.load()) << "closed while a callback was inside";
  leave.count_down();
  cb.join();
  closer.join();
  EXPECT_TRUE(closed.load());
  Gate::Pass late(*gate);
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace tavren::async
