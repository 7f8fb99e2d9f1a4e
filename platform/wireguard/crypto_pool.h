// A few worker threads that share the AEAD work of one batch with the thread that owns the batch
// (fork-join per batch: the batch completes before it moves on, so packet order is untouched).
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
  // Small batches run on the caller alone. One batch at a time per pool; concurrent callers queue.
  void ParallelFor(size_t n, const std::function<void(size_t)>& fn);

  static constexpr size_t kMinParallel = 8;

 private:
  void Worker(std::stop_token st);
  void Drain();

  std::mutex run_mu_;  // one batch at a time
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable done_cv_;
  const std::function<void(size_t)>* fn_ = nullptr;
  size_t n_ = 0;
  std::atomic<size_t> next_{0};
  size_t active_ = 0;   // workers inside the current batch
  uint64_t generation_ = 0;
  std::vector<std::jthread> workers_;
};

}  // namespace tavren::wireguard
