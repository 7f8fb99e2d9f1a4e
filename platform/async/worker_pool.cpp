/*
 * Feeds queued jobs to threads that start only when needed. One mutex covers the queue and the
 * worker, idle and busy counts. TrySubmit adds a job and either starts a worker or signals, and
 * WorkerLoop takes jobs until the pool stops or, without keepIdle, the queue is empty. Jobs run
 * with the mutex released, so a job may submit more.
 */
#include "platform/async/worker_pool.h"

namespace tavren::async {

WorkerPool::WorkerPool(size_t maxWorkers, size_t queueCapacity, bool keepIdle)
    : maxWorkers_(maxWorkers == 0 ? 1 : maxWorkers), queueCapacity_(queueCapacity), keepIdle_(keepIdle) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(Job job) {
  bool spawn = false;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    if (queue_.size() >= queueCapacity_) return false;
    queue_.push_back(std::move(job));
    // The whole queue is weighed against the idle workers: with one idle and two jobs waiting,
    // another worker starts.
    if (queue_.size() > idle_ && workers_ < maxWorkers_) {
      // Counted here, under the lock, so parallel submits cannot pass maxWorkers_ before the new
      // thread runs.
      ++workers_;
      spawn = true;
    }
  }
  if (spawn) {
    group_.Go([this](std::stop_token st) { WorkerLoop(st); });
  } else {
    cv_.notify_one();
  }
  return true;
}

void WorkerPool::WorkerLoop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!keepIdle_ && queue_.empty() && !stopped_) {
      --workers_;  // under the lock: a submit from now on starts a worker again
      return;
    }
    ++idle_;
    cv_.wait(lk, stop, [&] { return !queue_.empty() || stopped_; });
    --idle_;
    if (stopped_ || stop.stop_requested()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lk.unlock();
    job(stop);
    job = nullptr;  // destroy what the job captured outside the lock
    lk.lock();
    if (--busy_ == 0 && queue_.empty()) cv_.notify_all();  // WaitIdle
  }
}

void WorkerPool::Stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Swapped out so that the dropped jobs and their captures are destroyed after the lock is
    // released.
    dropped.swap(queue_);
  }
  cv_.notify_all();
  group_.Stop();
  group_.Wait();
}

void WorkerPool::WaitIdle() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopped_ || (queue_.empty() && busy_ == 0); });
}

size_t WorkerPool::Workers() {
  std::lock_guard lk(mu_);
  return workers_;
}

size_t WorkerPool::Queued() {
  std::lock_guard lk(mu_);
  return queue_.size();
}

}  // namespace tavren::async
