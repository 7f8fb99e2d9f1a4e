// The per-source handshake budget under load: burst, refill, the sources it tells apart and the bound
// on the table, on a fake clock.
#include "platform/wireguard/rate_limiter.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavren::wireguard {
namespace {

// A step moves the clock first and then makes all its tries at that one instant, so no tokens
// return between the tries.
struct Step {
  async::Duration advance;  // before the step
  const char* src;
  int tries;    // messages arriving at once
  int allowed;  // of them admitted
};

struct Scenario {
  const char* name;
  Timing timing;
  std::vector<Step> steps;
};

// The arguments replace the budget alone; the scenarios written with {} rely on the defaults of
// Timing, a burst of 5 and 20 a second.
Timing With(int burst, int per_second, size_t max_sources) {
  Timing t;
  t.UnderLoadHandshakeBurst = burst;
  t.UnderLoadHandshakesPerSecond = per_second;
  t.UnderLoadMaxSources = max_sources;
  return t;
}

// The counts follow from the refill. In the second scenario 60 ms add 1.2 tokens and admit 1, the
// 0.2 left and 2 more after 100 ms admit 2, and the 20 of a full second are capped at 5. In the
// last one the third address makes three entries, more than the limit of 2, so the next call
// clears the table and the first address has 5 tokens again.
TEST(RateLimiterTest, Scenarios) {
  const char* a = "192.0.2.1:51820";
  const Scenario scenarios[] = {
      // clang-format off
      {"a burst of five, then nothing", {}, {{0ms, a, 7, 5}, {0ms, a, 1, 0}}},
      {"twenty a second after the burst",
       {},
       {{0ms, a, 5, 5}, {60ms, a, 2, 1}, {100ms, a, 3, 2}, {1s, a, 25, 5}}},
      {"a long pause refills no more than the burst", {}, {{0ms, a, 5, 5}, {1h, a, 7, 5}}},
      {"each address has its own bucket, shared by its ports",
       {},
       {{0ms, a, 5, 5},
        {0ms, "192.0.2.1:999", 1, 0},
        {0ms, "192.0.2.2:51820", 6, 5},
        {0ms, "[2001:db8::1]:51820", 6, 5}}},
      {"the budget comes from the timing",
       With(1, 2, 4096),
       {{0ms, a, 2, 1}, {400ms, a, 1, 0}, {200ms, a, 1, 1}}},
      {"past its size the table starts over",
       With(5, 20, 2),
       {{0ms, a, 5, 5},
        {0ms, "192.0.2.2:1", 1, 1},
        {0ms, a, 1, 0},
        {0ms, "192.0.2.3:1", 1, 1},
        {0ms, a, 6, 5}}},
  };
  // clang-format on
  for (const Scenario& sc : scenarios) {
    // Each scenario gets its own clock and limiter, so no bucket carries over.
    async::FakeClock clock;
    RateLimiter limiter(clock, sc.timing);
    int n = 0;
    for (const Step& st : sc.steps) {
      clock.Advance(st.advance);
      auto src = conn::Endpoint::Parse(st.src);
      ASSERT_TRUE(src.ok()) << st.src;
      int allowed = 0;
      for (int i = 0; i < st.tries; i++) allowed += limiter.Allow(*src) ? 1 : 0;
      EXPECT_EQ(allowed, st.allowed) << sc.name << ", step " << n << " (" << st.src << ")";
      n++;
    }
  }
}

}  // namespace
}  // namespace tavren::wireguard
