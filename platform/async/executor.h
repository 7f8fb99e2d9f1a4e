// Where the short steps of asynchronous work run. Timer callbacks (the clock's thread), readiness
// callbacks (the task that delivered a datagram) and completions of other components hand their
// follow-up to an executor instead of running it where they are: a step then never runs under a lock
// of the component that called back, and a crowd of operations that wait for answers costs timers and
// queue entries, not threads.
//
// A step must not wait: no sleeps, no blocking reads, no waiting for another step. It may take short
// locks and call components that return at once. An exception that leaves a step is reported (guard.h)
// and ends only that step.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/async/worker_pool.h"

namespace tavren::async {

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs fn once, soon, on one of the executor's threads; never on the caller's stack.
  virtual void Post(std::function<void()> fn) = 0;
};

// A fixed number of worker threads (started on demand) over a bounded queue. A step posted while the
// queue is full is retried a millisecond later on the real clock: a burst delays steps, never drops
// one. Destroying the executor drops the steps still queued.
class PoolExecutor : public Executor {
 public:
  explicit PoolExecutor(size_t workers, size_t queueCapacity = 65536);
  ~PoolExecutor() override;
  PoolExecutor(const PoolExecutor&) = delete;
  PoolExecutor& operator=(const PoolExecutor&) = delete;

  void Post(std::function<void()> fn) override;
  // Waits until no step is queued or running (tests on the fake clock settle with it).
  void WaitIdle();
  size_t Workers();

 private:
  std::shared_ptr<WorkerPool> pool_;
};

// The process's executor for the peer mesh's checks: a handful of threads for every site of a run.
inline constexpr size_t kSharedExecutorWorkers = 4;
Executor& SharedExecutor();

}  // namespace tavren::async
