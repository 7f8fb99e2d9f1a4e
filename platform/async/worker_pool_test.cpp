#include "platform/async/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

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

}  // namespace
}  // namespace tavren::async
