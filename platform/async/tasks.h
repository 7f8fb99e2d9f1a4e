// Owned tasks. A task is a std::jthread held by a TaskGroup, never detached: the group's Stop()
// requests stop on every task, Wait() joins them, and the destructor does both.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "platform/async/clock.h"

namespace tavren::async {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread. Finished threads are reaped on later calls.
  void Go(std::function<void(std::stop_token)> fn);
  void Go(std::function<void()> fn) {
    Go(std::function<void(std::stop_token)>([f = std::move(fn)](std::stop_token) { f(); }));
  }
  void Stop();  // requests stop on every task
  void Wait();  // joins every task (must not be called from one of them)
  size_t Running();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Reap(std::unique_lock<std::mutex>& lk);
  std::mutex mu_;
  std::list<Task> tasks_;
};

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // False when the time passed first.
  bool WaitFor(Duration d, Clock& clock = RealClock());

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t count_ = 0;
};

// Ranked mutexes: in debug builds (TAVREN_LOCK_ORDER_CHECK) taking a mutex whose rank is not higher
// than every rank the thread already holds aborts with both names, so a lock-order inversion shows
// up the first time the code path runs instead of as a rare deadlock. Release builds pay nothing.
class RankedMutex {
 public:
  RankedMutex(int rank, const char* name) : rank_(rank), name_(name) {}
  void lock();
  void unlock();
  bool try_lock();
  int rank() const { return rank_; }
  const char* name() const { return name_; }

 private:
  std::mutex mu_;
  int rank_;
  const char* name_;
};

class RankedSharedMutex {
 public:
  RankedSharedMutex(int rank, const char* name) : rank_(rank), name_(name) {}
  void lock();
  void unlock();
  bool try_lock();
  void lock_shared();
  void unlock_shared();
  bool try_lock_shared();

 private:
  std::shared_mutex mu_;
  int rank_;
  const char* name_;
};

namespace lock_order {
// Hooks used by the ranked mutexes; exposed for tests.
void Acquire(int rank, const char* name);
void Release(int rank, const char* name);
bool Enabled();
}  // namespace lock_order

}  // namespace tavren::async
