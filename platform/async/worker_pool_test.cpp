#include "platform/async/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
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
    for (int i = 0; i < 1000 && pool.Workers() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pool.Workers(), 0u) << "round " << round;
  }
}

}  // namespace
}  // namespace tavren::async
