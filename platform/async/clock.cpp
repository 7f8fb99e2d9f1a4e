/*
 * Runs one-shot callbacks at their due times from a table of pending timers, which the real clock
 * drives from its own thread and the fake clock from inside Advance. Arming adds an entry under
 * the table's mutex and notifies; the driver pops a due entry under that mutex but releases it
 * before the call, so a callback can itself arm, stop or reset timers. Sleep is built on AfterFunc
 * and so works with either clock.
 */
#include "platform/async/clock.h"

#include <thread>
#include <vector>

#include "platform/async/context.h"

namespace tavren::async {

bool Clock::Sleep(Duration d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  bool fired = false;
  auto timer = AfterFunc(d, [&] {
    std::lock_guard g(m);
    fired = true;
    cv.notify_all();
  });
  cv.wait(lk, stop, [&] { return fired; });
  if (fired) return true;
  if (!timer->Stop()) {
    // The callback is running or about to; wait for it so it never touches our stack after return.
    cv.wait(lk, [&] { return fired; });
  }
  return false;
}

// A context that has ended by the time the timer fires still counts as an interrupted sleep.
bool Clock::Sleep(const Context& ctx, Duration d) { return Sleep(d, ctx.token()) && !ctx.Done(); }

namespace detail {

// Holds a plain pointer to the table, so the clock must outlive any use of the handle.
class TimerTable::Handle : public Timer {
 public:
  Handle(TimerTable* t, std::shared_ptr<Entry> e) : t_(t), e_(std::move(e)) {}
  bool Stop() override {
    std::lock_guard g(t_->mu);
    if (!e_->pending) return false;
    t_->timers_.erase({e_->due, e_->seq});
    e_->pending = false;
    return true;
  }
  bool Reset(Duration d) override {
    TimePoint now = t_->now_();
    std::lock_guard g(t_->mu);
    bool was = e_->pending;
    // The old key has to go before ArmLocked overwrites due and seq, or the entry would sit in the
    // map twice.
    if (was) t_->timers_.erase({e_->due, e_->seq});
    t_->ArmLocked(e_, now + d);
    return was;
  }

 private:
  TimerTable* t_;
  std::shared_ptr<Entry> e_;
};

void TimerTable::ArmLocked(const std::shared_ptr<Entry>& e, TimePoint due) {
  e->due = due;
  // A fresh number at each arming keeps the keys unique and makes timers with equal due times fire
  // in the order they were armed.
  e->seq = ++seq_;
  e->pending = true;
  timers_[{e->due, e->seq}] = e;
  cv.notify_all();
}

std::shared_ptr<Timer> TimerTable::Add(TimePoint due, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  std::lock_guard g(mu);
  ArmLocked(e, due);
  return std::make_shared<Handle>(this, e);
}

std::shared_ptr<TimerTable::Entry> TimerTable::PopDue(TimePoint limit) {
  if (timers_.empty() || timers_.begin()->first.first > limit) return nullptr;
  auto e = timers_.begin()->second;
  timers_.erase(timers_.begin());
  // From here on Stop returns false, but Reset can still arm the entry again because it keeps its
  // fn.
  e->pending = false;
  return e;
}

std::optional<TimePoint> TimerTable::NextDue() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

}  // namespace detail

namespace {

class RealClockImpl : public Clock {
 public:
  RealClockImpl()
      : table_([] { return std::chrono::steady_clock::now(); }), thread_([this](std::stop_token st) { Loop(st); }) {}

  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return table_.Add(std::chrono::steady_clock::now() + d, std::move(fn));
  }

 private:
  void Loop(std::stop_token st) {
    std::unique_lock lk(table_.mu);
    while (!st.stop_requested()) {
      auto next = table_.NextDue();
      if (!next) {
        table_.cv.wait(lk, st, [&] { return table_.Size() > 0; });
        continue;
      }
      if (auto e = table_.PopDue(std::chrono::steady_clock::now())) {
        auto fn = e->fn;
        lk.unlock();
        fn();
        lk.lock();
        continue;
      }
      TimePoint due = *next;
      // While waiting for a timer due at 5s, a new one due at 2s ends the wait early; one due at
      // 8s does not.
      table_.cv.wait_until(lk, st, due, [&] {
        auto n = table_.NextDue();
        return n && *n < due;
      });
    }
  }

  // Declared before the thread, which uses it from the start and is joined before the table is
  // destroyed.
  detail::TimerTable table_;
  std::jthread thread_;
};

}  // namespace

Clock& RealClock() {
  // Leaked on purpose: timers may be armed by objects destroyed during static destruction.
  static RealClockImpl* clock = new RealClockImpl();
  return *clock;
}

FakeClock::FakeClock()
    : now_(TimePoint() + std::chrono::hours(24)),
      wallBase_(std::chrono::system_clock::from_time_t(1767225600)),  // 2026-01-01T00:00:00Z
      base_(now_),
      table_([this] { return Now(); }) {}

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() {
  std::lock_guard g(nowMu_);
  return now_;
}

WallTime FakeClock::WallNow() {
  std::lock_guard g(nowMu_);
  return wallBase_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - base_);
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  return table_.Add(Now() + (d.count() < 0 ? Duration(0) : d), std::move(fn));
}

// Timers armed by callbacks count too: going from 5s to 6s, one due at 5.5s can arm another for
// 5.7s and both run here. A callback must not call Advance, since advanceMu_ is held throughout.
void FakeClock::Advance(Duration d) {
  std::lock_guard adv(advanceMu_);
  TimePoint target = Now() + d;
  while (true) {
    std::shared_ptr<detail::TimerTable::Entry> e;
    {
      std::lock_guard g(table_.mu);
      e = table_.PopDue(target);
    }
    if (!e) break;
    {
      std::lock_guard g(nowMu_);
      if (e->due > now_) now_ = e->due;
    }
    e->fn();
  }
  std::lock_guard g(nowMu_);
  now_ = target;
}

size_t FakeClock::PendingTimers() {
  std::lock_guard g(table_.mu);
  return table_.Size();
}

std::optional<TimePoint> FakeClock::NextDue() {
  std::lock_guard g(table_.mu);
  return table_.NextDue();
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lk(table_.mu);
  return table_.cv.wait_for(lk, real_timeout, [&] { return table_.Size() >= n; });
}

}  // namespace tavren::async
