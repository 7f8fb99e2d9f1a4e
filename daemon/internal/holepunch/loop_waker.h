// The wake-ups of a periodic task on an injected clock: a re-armable timer, a signal that merges with
// one already pending, and a stop. The hole-punch task and the peer monitor's path loop wait on one
// each. Thread-safe; Wait is called by the one task that owns the loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "platform/async/clock.h"

namespace tavren::holepunch {

class LoopWaker : public std::enable_shared_from_this<LoopWaker> {
 public:
  enum class Wake { kTimer, kSignal, kStop };

  static std::shared_ptr<LoopWaker> New(async::Clock& clock);
  ~LoopWaker();
  LoopWaker(const LoopWaker&) = delete;
  LoopWaker& operator=(const LoopWaker&) = delete;

  // Fires once after d, replacing a timer that has not fired yet.
  void Arm(async::Duration d);
  // As if the timer had fired now.
  void FireNow();
  void Signal();
  // Ends every present and later Wait with kStop.
  void Stop();
  // The first of: stop (also the stop token), a signal, the timer.
  Wake Wait(std::stop_token st = {});

 private:
  explicit LoopWaker(async::Clock& clock) : clock_(clock) {}
  async::Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false, signaled_ = false, stopped_ = false;
  uint64_t gen_ = 0;
  std::shared_ptr<async::Timer> timer_;
};

}  // namespace tavren::holepunch
