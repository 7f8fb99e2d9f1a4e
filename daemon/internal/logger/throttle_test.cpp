#include "daemon/internal/logger/throttle.h"

#include <gtest/gtest.h>

namespace tavren::logger {
namespace {

using namespace std::chrono_literals;

TEST(Throttle, OneLinePerKeyAndInterval) {
  Throttle t(30s, 3);
  const Throttle::TimePoint t0{};
  struct Step {
    const char* key;
    std::chrono::seconds at;
    bool allowed;
  } steps[] = {
      // clang-format off
      {"a", 0s, true},   {"a", 0s, false},  {"b", 1s, true},  {"a", 29s, false},
      {"a", 30s, true},  {"b", 30s, false}, {"a", 59s, false}, {"b", 31s, true},
      {"c", 40s, true},
      // The table is full (3 keys): a new key makes room by forgetting keys whose interval has passed
      // ("a" and "b"), never one that is still held back ("c").
      {"d", 61s, true},  {"c", 61s, false}, {"a", 61s, true},
  };
  // clang-format on
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " at " + std::to_string(s.at.count()) + " s");
    EXPECT_EQ(t.Allow(s.key, t0 + s.at), s.allowed);
  }
}

}  // namespace
}  // namespace tavren::logger
