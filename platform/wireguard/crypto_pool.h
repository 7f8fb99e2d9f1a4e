// A few worker threads that share the AEAD work of a batch with the thread that owns the batch
// (fork-join per batch: the batch completes before its caller moves on, so packet order is untouched).
// Several callers may run batches at once (a reader per queue): each does its own batch and the
// workers help whichever batches have work left, so no caller waits for another's batch and the pool
// is never a lock that every queue shares.
//
// Wake-ups cost more than the work they share on a busy or virtualised machine, so a batch wakes only
// as many workers as it has shares of kPerHelper packets beyond the caller's own, one each (never all
// of them), and the caller waits for helpers still finishing their last packet by spinning briefly:
// that wait is about one packet long, far shorter than going to sleep and being woken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavren::wireguard {

class CryptoPool {
 public:
  explicit CryptoPool(size_t workers);
  ~CryptoPool();
  CryptoPool(const CryptoPool&) = delete;
  CryptoPool& operator=(const CryptoPool&) = delete;

  // Calls fn(i) for every i in [0, n), on the caller and the workers; returns when all are done.
  // Batches of at most kPerHelper, and every batch when !share (the caller keeps up without help),
  // run on the caller alone. Any number of threads may call at once.
  void ParallelFor(size_t n, const std::function<void(size_t)>& fn, bool share = true);

  // The least work (packets) that is worth waking a worker for.
  static constexpr size_t kPerHelper = 16;

 private:
  // One caller's batch, on its stack while ParallelFor runs.
  struct Batch {
    const std::function<void(size_t)>* fn;
    size_t n;
    std::atomic<size_t> next{0};
    std::atomic<size_t> helpers{0};  // workers inside it; raised under mu_ while it is in open_
  };
  void Worker(std::stop_token st);
  static void Drain(Batch& b);
  // A batch with indices left to take, dropping from open_ those with none; null if there is none.
  Batch* Pick();
  // Returns once no worker is inside b (b is out of open_, so none can enter).
  void WaitForHelpers(Batch& b);

  std::mutex mu_;
  std::condition_variable_any cv_;  // workers: a batch was opened
  std::condition_variable doneCv_;  // callers: the last worker left a batch
  std::atomic<int> sleepers_{0};    // callers waiting on doneCv_
  std::vector<Batch*> open_;        // batches workers may join, oldest first; guarded by mu_
  std::vector<std::jthread> workers_;
};

}  // namespace tavren::wireguard
