// Time as an injected dependency. Components take a `Clock&` (default: `RealClock()`), keep their
// intervals in a `Timing` struct, and never call std::chrono::steady_clock directly, so tests drive
// them with a `FakeClock` instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tavren::async {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Context;

// A one-shot timer from AfterFunc.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the call if it has not started; true when this call stopped a pending timer.
  virtual bool Stop() = 0;
  // Re-arms the timer to fire after d from now; true when it was still pending.
  virtual bool Reset(Duration d) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual WallTime WallNow() = 0;
  // Runs fn once after d. Callbacks run on the clock's timer thread (real) or inside Advance (fake):
  // keep them short (set a flag, notify, post work).
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  // Blocks for d, or until the stop token is requested. Returns true when the full time passed.
  bool Sleep(Duration d, std::stop_token stop = {});
  bool Sleep(const Context& ctx, Duration d);

  // Waits on cv until pred() holds, d passes, or stop is requested; returns pred().
  // The lock must be held on entry and is held on return.
  template <typename Lock, typename Pred>
  bool WaitFor(Lock& lock, std::condition_variable_any& cv, Duration d, Pred pred, std::stop_token stop = {});

  Duration Since(TimePoint t) { return Now() - t; }
};

// The process's real clock.
Clock& RealClock();

namespace detail {
// Pending timers ordered by due time, shared by the real and the fake clock. Callers take `mu`
// around Pop/PendingLocked; the timers it hands out lock it themselves.
class TimerTable {
 public:
  struct Entry {
    std::function<void()> fn;
    TimePoint due;
    uint64_t seq = 0;
    bool pending = false;
  };
  // `now` tells the table's time when a timer is re-armed.
  explicit TimerTable(std::function<TimePoint()> now) : now_(std::move(now)) {}
  std::shared_ptr<Timer> Add(TimePoint due, std::function<void()> fn);
  // The earliest timer due at or before `limit`, taken out of the table; null when none (mu held).
  std::shared_ptr<Entry> PopDue(TimePoint limit);
  std::optional<TimePoint> NextDue() const;       // mu held
  size_t Size() const { return timers_.size(); }  // mu held

  std::mutex mu;
  std::condition_variable_any cv;  // notified whenever a timer is armed

 private:
  class Handle;
  void ArmLocked(const std::shared_ptr<Entry>& e, TimePoint due);
  std::function<TimePoint()> now_;
  uint64_t seq_ = 0;
  std::map<std::pair<TimePoint, uint64_t>, std::shared_ptr<Entry>> timers_;
};
}  // namespace detail

// A clock that moves only when told to. Advance() fires every timer that falls due, in due order,
// with Now() set to each timer's due time while its callback runs.
class FakeClock : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;
  TimePoint Now() override;
  WallTime WallNow() override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  void Advance(Duration d);
  // Number of timers pending (tests use it to wait until a component has armed its timer).
  size_t PendingTimers();
  // When the earliest pending timer is due; nothing when none is pending.
  std::optional<TimePoint> NextDue();
  // Blocks (really) until at least n timers are pending or the real timeout passes.
  bool WaitForTimers(size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10));

 private:
  std::mutex nowMu_;
  TimePoint now_;
  WallTime wallBase_;
  TimePoint base_;
  detail::TimerTable table_;
  std::mutex advanceMu_;
};

template <typename Lock, typename Pred>
bool Clock::WaitFor(Lock& lock, std::condition_variable_any& cv, Duration d, Pred pred, std::stop_token stop) {
  if (pred()) return true;
  // The timer and the caller's stop token both end the wait through one stop source, which is
  // reference-counted and so safe to touch from a late timer callback.
  std::stop_source wake;
  std::stop_callback forward(stop, [wake]() mutable { wake.request_stop(); });
  auto timer = AfterFunc(d, [wake]() mutable { wake.request_stop(); });
  bool r = cv.wait(lock, wake.get_token(), pred);
  timer->Stop();
  return r;
}

}  // namespace tavren::async
