// Lets a repeated log line through once per key and interval: a failure that repeats for the same
// destination (a send refused or failing every second) is written once, and again once the interval
// has passed, instead of flooding the log.
//
// Threads: Allow may be called from any thread (one internal mutex, held briefly). The table is
// bounded: past maxKeys it forgets keys whose interval has passed, and if that is not enough it
// starts again, which at worst lets one more line per key through.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavren::logger {

class Throttle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Throttle(std::chrono::nanoseconds interval, size_t maxKeys = 1024)
      : interval_(interval), maxKeys_(maxKeys) {}

  // True when the line for key may be written at now: the first time, and then whenever interval has
  // passed since the last line written for it.
  bool Allow(std::string_view key, TimePoint now);

 private:
  const std::chrono::nanoseconds interval_;
  const size_t maxKeys_;
  std::mutex mu_;
  std::unordered_map<std::string, TimePoint> last_;  // key -> when its last line was written
};

}  // namespace tavren::logger
