/*
 * Turns a one-shot clock timer, a signal and a stop into flags under mu_ that one condition
 * variable waits on. Arm and FireNow each advance gen_, so the callback of a superseded timer
 * finds a newer number and leaves fired_ alone.
 */
#include "daemon/internal/holepunch/loop_waker.h"

namespace tavren::holepunch {

std::shared_ptr<LoopWaker> LoopWaker::New(async::Clock& clock) {
  return std::shared_ptr<LoopWaker>(new LoopWaker(clock));
}

LoopWaker::~LoopWaker() {
  if (timer_) timer_->Stop();
}

void LoopWaker::Arm(async::Duration d) {
  std::shared_ptr<async::Timer> old;
  uint64_t gen;
  {
    std::lock_guard g(mu_);
    old = std::move(timer_);
    fired_ = false;
    gen = ++gen_;
  }
  // Timers are stopped and made with mu_ released, because their callback takes the same mutex.
  if (old) old->Stop();
  std::weak_ptr<LoopWaker> weak = weak_from_this();
  auto t = clock_.AfterFunc(d, [weak, gen] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard g(self->mu_);
    if (self->gen_ != gen) return;  // re-armed meanwhile
    self->fired_ = true;
    self->cv_.notify_all();
  });
  {
    std::lock_guard g(mu_);
    if (gen_ == gen) {
      timer_ = t;
      t.reset();
    }
  }
  if (t) t->Stop();  // re-armed while this one was being made
}

void LoopWaker::FireNow() {
  std::lock_guard g(mu_);
  ++gen_;
  fired_ = true;
  cv_.notify_all();
}

void LoopWaker::Signal() {
  std::lock_guard g(mu_);
  signaled_ = true;
  cv_.notify_all();
}

void LoopWaker::Stop() {
  std::shared_ptr<async::Timer> t;
  {
    std::lock_guard g(mu_);
    stopped_ = true;
    t = std::move(timer_);
    cv_.notify_all();
  }
  if (t) t->Stop();
}

LoopWaker::Wake LoopWaker::Wait(std::stop_token st) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, st, [&] { return stopped_ || signaled_ || fired_; });
  if (stopped_ || st.stop_requested()) return Wake::kStop;
  // A signal outranks the timer and leaves fired_ set, so unless Arm clears it the next Wait
  // returns kTimer at once.
  if (signaled_) {
    signaled_ = false;
    return Wake::kSignal;
  }
  fired_ = false;
  return Wake::kTimer;
}

}  // namespace tavren::holepunch
