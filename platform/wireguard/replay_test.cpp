/*
 * Feeds fixed counter sequences to ReplayFilter and checks each answer; a true answer also records
 * the counter, so every expectation depends on the steps before it.
 */
#include "platform/wireguard/replay.h"

#include <gtest/gtest.h>

namespace tavren::wireguard {
namespace {

TEST(ReplayTest, WindowBehaviour) {
  constexpr uint64_t W = ReplayFilter::kWindowSize;  // 8128
  // W * 3 = 24384 moves the window: W * 2 = 16256 lies exactly 8128 behind and still passes, while
  // W * 2 - 1 lies 8129 behind and fails.
  struct Step {
    uint64_t counter;
    bool want;
  };
  // The sequence of the reference implementations' tests, adapted to this window.
  Step steps[] = {
      // clang-format off
      {0, true},          {1, true},          {1, false},         {9, true},      {8, true},
      {7, true},          {7, false},         {W, true},          {W - 1, true},  {W - 1, false},
      {W - 2, true},      {2, true},          {2, false},         {W + 16, true}, {3, false},
      {W + 16, false},    {W * 3, true},      {W * 3 - 1, true},  {W * 2, true},  {W * 2 + 63, true},
      {W * 2, false},     {W * 2 - 1, false},
  };
  // clang-format on
  ReplayFilter f;
  int i = 0;
  for (auto& s : steps) {
    EXPECT_EQ(f.ValidateCounter(s.counter), s.want) << "step " << i << " counter " << s.counter;
    i++;
  }
}

TEST(ReplayTest, LimitAndFullWindowOutOfOrder) {
  ReplayFilter f;
  EXPECT_FALSE(f.ValidateCounter(kRejectAfterMessages));
  EXPECT_TRUE(f.ValidateCounter(kRejectAfterMessages - 1));
  // The last accepted counter sits just under the limit, so without a reset the small counters
  // below would all be too far behind.
  f.Reset();
  // Every counter of one window, in reverse, is accepted once.
  for (uint64_t c = ReplayFilter::kWindowSize; c > 0; c--) ASSERT_TRUE(f.ValidateCounter(c)) << c;
  for (uint64_t c = 1; c <= ReplayFilter::kWindowSize; c++) ASSERT_FALSE(f.ValidateCounter(c)) << c;
  EXPECT_TRUE(f.ValidateCounter(0)) << "0 is exactly one window behind";
}

}  // namespace
}  // namespace tavren::wireguard
