#include "platform/async/executor.h"

#include <cstdio>

#include "platform/async/clock.h"
#include "platform/base/guard.h"

namespace tavren::async {

namespace {

WorkerPool::Job Guarded(std::function<void()> fn) {
  return [fn = std::move(fn)](std::stop_token) { base::Guard("executor step", fn); };
}

// Submits the job, or tries again a millisecond later while the queue is full. Only a pool that is
// gone (or stopped) drops it.
void Submit(const std::weak_ptr<WorkerPool>& weak, WorkerPool::Job job) {
  auto pool = weak.lock();
  if (!pool || pool->TrySubmit(job)) return;
  // The retry timer is not kept: it fires once and nothing cancels it.
  (void)RealClock().AfterFunc(std::chrono::milliseconds(1),
                              [weak, job = std::move(job)]() mutable { Submit(weak, std::move(job)); });
}

}  // namespace

PoolExecutor::PoolExecutor(size_t workers, size_t queueCapacity)
    : pool_(std::make_shared<WorkerPool>(workers, queueCapacity)) {}

PoolExecutor::~PoolExecutor() { pool_->Stop(); }

void PoolExecutor::Post(std::function<void()> fn) { Submit(pool_, Guarded(std::move(fn))); }

void PoolExecutor::WaitIdle() { pool_->WaitIdle(); }

size_t PoolExecutor::Workers() { return pool_->Workers(); }

Executor& SharedExecutor() {
  // Leaked on purpose: steps may be posted by objects destroyed during static destruction.
  static auto* executor = new PoolExecutor(kSharedExecutorWorkers);
  return *executor;
}

}  // namespace tavren::async
