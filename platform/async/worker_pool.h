// A bounded pool of worker threads with a bounded job queue. Workers start on demand up to the limit
// and stay until Stop (or, with keepIdle false, leave as soon as they find the queue empty: for bursts
// of work that come once, such as the tests that follow a connect message); a job submitted while the queue is full is
// refused, so a flood of work costs a fixed amount of memory and threads and degrades by dropping.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>

#include "platform/async/tasks.h"

namespace tavren::async {

class WorkerPool {
 public:
  using Job = std::function<void(std::stop_token)>;

  WorkerPool(size_t maxWorkers, size_t queueCapacity, bool keepIdle = true);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full or the pool is stopped; the job is then not run.
  bool TrySubmit(Job job);
  // Refuses new jobs, drops the queued ones, requests stop on running jobs and waits for them.
  void Stop();
  // Waits until every queued job has run (jobs may still be submitted meanwhile).
  void WaitIdle();

  size_t Workers();
  size_t Queued();

 private:
  void WorkerLoop(std::stop_token stop);

  const size_t maxWorkers_;
  const size_t queueCapacity_;
  const bool keepIdle_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> queue_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  size_t busy_ = 0;
  bool stopped_ = false;
  TaskGroup group_;
};

}  // namespace tavren::async
