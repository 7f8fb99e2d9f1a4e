#include "platform/wireguard/crypto_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace tavren::wireguard {
namespace {

TEST(CryptoPoolTest, EveryIndexOnceAndBatchesFromSeveralCallers) {
  CryptoPool pool(3);
  for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(128), size_t(1000)}) {
    std::vector<std::atomic<int>> hits(n);
    pool.ParallelFor(n, [&](size_t i) { hits[i]++; });
    for (size_t i = 0; i < n; i++) ASSERT_EQ(hits[i].load(), 1) << n << " " << i;
  }
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; t++)
    callers.emplace_back([&] {
      for (int r = 0; r < 200; r++) pool.ParallelFor(64, [&](size_t i) { total += long(i); });
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(total.load(), 4L * 200 * (63 * 64 / 2));
}

// A reader whose batch comes while the pool helps another reader's batch seals its own at once: were
// it to wait, one reader per queue would run no faster than one. Here the first batch cannot finish
// before the second has, so waiting would never end.
TEST(CryptoPoolTest, ABatchDoesNotWaitForAnotherCallersBatch) {
  CryptoPool pool(2);
  std::promise<void> second_done;
  std::shared_future<void> second = second_done.get_future().share();
  std::atomic<bool> first_started{false};
  std::thread first([&] {
    pool.ParallelFor(64, [&](size_t i) {
      if (i != 0) return;
      first_started = true;
      second.wait();
    });
  });
  while (!first_started.load()) std::this_thread::yield();
  std::vector<int> hits(32);
  pool.ParallelFor(hits.size(), [&](size_t i) { hits[i]++; });
  second_done.set_value();
  first.join();
  EXPECT_EQ(hits, std::vector<int>(32, 1));
}

// Helpers cost a wake-up each: a batch the caller keeps up with alone (its stage has nothing waiting
// behind it), or one too small to share, never leaves the calling thread.
TEST(CryptoPoolTest, UnsharedAndSmallBatchesStayOnTheCaller) {
  CryptoPool pool(3);
  const auto caller = std::this_thread::get_id();
  for (auto [n, share] : {std::pair{size_t(1000), false}, std::pair{CryptoPool::kPerHelper, true}}) {
    std::atomic<size_t> elsewhere{0};
    std::vector<std::atomic<int>> hits(n);
    pool.ParallelFor(
        n,
        [&](size_t i) {
          hits[i]++;
          if (std::this_thread::get_id() != caller) elsewhere++;
          std::this_thread::yield();  // leave woken workers time to join
        },
        share);
    EXPECT_EQ(elsewhere.load(), 0u) << n;
    for (size_t i = 0; i < n; i++) ASSERT_EQ(hits[i].load(), 1) << n << " " << i;
  }
  // And a large shared batch does reach the workers.
  std::atomic<size_t> elsewhere{0};
  for (int round = 0; round < 50 && elsewhere.load() == 0; round++)
    pool.ParallelFor(1000, [&](size_t) {
      if (std::this_thread::get_id() != caller) elsewhere++;
      std::this_thread::yield();
    });
  EXPECT_GT(elsewhere.load(), 0u);
}

}  // namespace
}  // namespace tavren::wireguard
