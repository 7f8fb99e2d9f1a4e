/*
 * Runs functions on threads that are joined, lets callers wait for a counter to reach zero, and
 * checks the order in which a thread takes its locks. A task group keeps each thread with a flag
 * that is set once its function has ended, so later starts can join finished threads without a
 * long wait. The ranked mutexes go through two hooks that keep a per-thread list of held locks
 * when TAVREN_LOCK_ORDER_CHECK is defined and do nothing otherwise.
 */
#include "platform/async/tasks.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/base/guard.h"

namespace tavren::async {

TaskGroup::~TaskGroup() {
  // Stop comes first: Wait moves threads off the list, where Stop no longer finds them, and would
  // then join a task that was never told to end.
  Stop();
  Wait();
}

// Needs lk held on entry and holds it again on return.
void TaskGroup::Reap(std::unique_lock<std::mutex>& lk) {
  // Take the finished threads off the list first and join them with the lock released: meanwhile
  // Wait() or another Go() may take entries off the list, so no entry is touched after the lock is
  // let go.
  std::vector<std::jthread> finished;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  if (finished.empty()) return;
  lk.unlock();
  for (auto& t : finished)
    if (t.joinable()) t.join();
  lk.lock();
}

void TaskGroup::Go(std::function<void(std::stop_token)> fn) {
  std::unique_lock lk(mu_);
  Reap(lk);
  // Shared by the list entry and the thread, so the flag outlives whichever of them goes first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([done, f = std::move(fn)](std::stop_token st) {
                          // An exception must not reach the thread's entry (std::terminate).
                          base::Guard("task", [&] { f(st); });
                          done->store(true);
                        }),
                        done});
}

// Reaches only the tasks listed now; one started later gets no request.
void TaskGroup::Stop() {
  std::lock_guard g(mu_);
  for (auto& t : tasks_) t.thread.request_stop();
}

void TaskGroup::Wait() {
  while (true) {
    std::jthread t;
    {
      std::lock_guard g(mu_);
      if (tasks_.empty()) return;
      t = std::move(tasks_.front().thread);
      tasks_.pop_front();
    }
    // Joined without the lock, so a task that is still running can call Go, Stop or Running.
    if (t.joinable()) t.join();
  }
}

size_t TaskGroup::Running() {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (auto& t : tasks_)
    if (!t.done->load()) n++;
  return n;
}

void WaitGroup::Add(int n) {
  std::lock_guard g(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fprintf(stderr, "WaitGroup: negative counter\n");
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration d, Clock& clock) {
  std::unique_lock lk(mu_);
  return clock.WaitFor(lk, cv_, d, [&] { return count_ == 0; });
}

namespace lock_order {

#ifdef TAVREN_LOCK_ORDER_CHECK
namespace {
struct Held {
  int rank;
  const char* name;
};
thread_local std::vector<Held> held;
}  // namespace

bool Enabled() { return true; }

void Acquire(int rank, const char* name) {
  // Equal ranks fail too: with rank 20 held, taking 20 or 10 aborts and 30 passes.
  for (const auto& h : held) {
    if (h.rank >= rank) {
      std::fprintf(stderr, "lock order violation: taking %s (rank %d) while holding %s (rank %d)\n", name, rank, h.name,
                   h.rank);
      std::abort();
    }
  }
  held.push_back({rank, name});
}

void Release(int rank, const char* name) {
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->rank == rank && it->name == name) {
      // The base() of a reverse iterator points one element further on, hence the extra step with
      // next.
      held.erase(std::next(it).base());
      return;
    }
  }
}
#else
bool Enabled() { return false; }
void Acquire(int, const char*) {}
void Release(int, const char*) {}
#endif

}  // namespace lock_order

void RankedMutex::lock() {
  // Checked before blocking, so an inversion aborts with a message instead of deadlocking here.
  lock_order::Acquire(rank_, name_);
  mu_.lock();
}
void RankedMutex::unlock() {
  mu_.unlock();
  lock_order::Release(rank_, name_);
}
bool RankedMutex::try_lock() {
  if (!mu_.try_lock()) return false;
  // Recorded only once the mutex is taken; a failed try must leave no entry behind.
  lock_order::Acquire(rank_, name_);
  return true;
}

void RankedSharedMutex::lock() {
  lock_order::Acquire(rank_, name_);
  mu_.lock();
}
void RankedSharedMutex::unlock() {
  mu_.unlock();
  lock_order::Release(rank_, name_);
}
bool RankedSharedMutex::try_lock() {
  if (!mu_.try_lock()) return false;
  lock_order::Acquire(rank_, name_);
  return true;
}
void RankedSharedMutex::lock_shared() {
  // Shared locks are ranked like exclusive ones, so with the check on, taking the same one twice
  // on a thread aborts.
  lock_order::Acquire(rank_, name_);
  mu_.lock_shared();
}
void RankedSharedMutex::unlock_shared() {
  mu_.unlock_shared();
  lock_order::Release(rank_, name_);
}
bool RankedSharedMutex::try_lock_shared() {
  if (!mu_.try_lock_shared()) return false;
  lock_order::Acquire(rank_, name_);
  return true;
}

}  // namespace tavren::async
