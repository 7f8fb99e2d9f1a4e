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

bool Clock::Sleep(const Context& ctx, Duration d) { return Sleep(d, ctx.token()) && !ctx.Done(); }

namespace {

class RealClockImpl : public Clock {
 public:
  struct Entry {
    std::function<void()> fn;
    TimePoint due;
    uint64_t seq = 0;
    bool pending = false;
  };

  class RealTimer : public Timer {
   public:
    RealTimer(RealClockImpl* c, std::shared_ptr<Entry> e) : c_(c), e_(std::move(e)) {}
    bool Stop() override {
      std::lock_guard g(c_->mu_);
      if (!e_->pending) return false;
      c_->timers_.erase({e_->due, e_->seq});
      e_->pending = false;
      return true;
    }
    bool Reset(Duration d) override {
      std::lock_guard g(c_->mu_);
      bool was = e_->pending;
      if (was) c_->timers_.erase({e_->due, e_->seq});
      e_->due = std::chrono::steady_clock::now() + d;
      e_->seq = ++c_->seq_;
      e_->pending = true;
      c_->timers_[{e_->due, e_->seq}] = e_;
      c_->cv_.notify_all();
      return was;
    }

   private:
    RealClockImpl* c_;
    std::shared_ptr<Entry> e_;
  };

  RealClockImpl() : thread_([this](std::stop_token st) { Loop(st); }) {}

  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto e = std::make_shared<Entry>();
    e->fn = std::move(fn);
    std::lock_guard g(mu_);
    e->due = std::chrono::steady_clock::now() + d;
    e->seq = ++seq_;
    e->pending = true;
    timers_[{e->due, e->seq}] = e;
    cv_.notify_all();
    return std::make_shared<RealTimer>(this, e);
  }

 private:
  void Loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (timers_.empty()) {
        cv_.wait(lk, st, [&] { return !timers_.empty(); });
        continue;
      }
      auto it = timers_.begin();
      auto now = std::chrono::steady_clock::now();
      if (it->first.first > now) {
        auto due = it->first.first;
        cv_.wait_until(lk, st, due, [&] { return !timers_.empty() && timers_.begin()->first.first < due; });
        continue;
      }
      auto e = it->second;
      timers_.erase(it);
      e->pending = false;
      auto fn = e->fn;
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t seq_ = 0;
  std::map<std::pair<TimePoint, uint64_t>, std::shared_ptr<Entry>> timers_;
  std::jthread thread_;
};

}  // namespace

Clock& RealClock() {
  // Leaked on purpose: timers may be armed by objects destroyed during static destruction.
  static RealClockImpl* clock = new RealClockImpl();
  return *clock;
}

struct FakeClock::Entry {
  std::function<void()> fn;
  TimePoint due;
  uint64_t seq = 0;
  bool pending = false;
};

class FakeClock::FakeTimer : public Timer {
 public:
  FakeTimer(FakeClock* c, std::shared_ptr<Entry> e) : c_(c), e_(std::move(e)) {}
  bool Stop() override {
    std::lock_guard g(c_->mu_);
    if (!e_->pending) return false;
    c_->timers_.erase({e_->due, e_->seq});
    e_->pending = false;
    return true;
  }
  bool Reset(Duration d) override {
    std::lock_guard g(c_->mu_);
    bool was = e_->pending;
    if (was) c_->timers_.erase({e_->due, e_->seq});
    e_->due = c_->now_ + d;
    e_->seq = ++c_->seq_;
    e_->pending = true;
    c_->timers_[{e_->due, e_->seq}] = e_;
    c_->cv_.notify_all();
    return was;
  }

 private:
  FakeClock* c_;
  std::shared_ptr<Entry> e_;
};

FakeClock::FakeClock()
    : now_(TimePoint() + std::chrono::hours(24)),
      wall_base_(std::chrono::system_clock::from_time_t(1767225600)),  // 2026-01-01T00:00:00Z
      base_(now_) {}

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() {
  std::lock_guard g(mu_);
  return now_;
}

WallTime FakeClock::WallNow() {
  std::lock_guard g(mu_);
  return wall_base_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - base_);
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  std::lock_guard g(mu_);
  e->due = now_ + (d.count() < 0 ? Duration(0) : d);
  e->seq = ++seq_;
  e->pending = true;
  timers_[{e->due, e->seq}] = e;
  cv_.notify_all();
  return std::make_shared<FakeTimer>(this, e);
}

void FakeClock::Advance(Duration d) {
  std::lock_guard adv(advance_mu_);
  std::unique_lock lk(mu_);
  TimePoint target = now_ + d;
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    auto it = timers_.begin();
    auto e = it->second;
    timers_.erase(it);
    e->pending = false;
    if (e->due > now_) now_ = e->due;
    auto fn = e->fn;
    lk.unlock();
    fn();
    lk.lock();
  }
  now_ = target;
}

size_t FakeClock::PendingTimers() {
  std::lock_guard g(mu_);
  return timers_.size();
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, real_timeout, [&] { return timers_.size() >= n; });
}

}  // namespace tavren::async
