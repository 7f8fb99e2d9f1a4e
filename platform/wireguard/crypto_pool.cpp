#include "platform/wireguard/crypto_pool.h"

namespace tavren::wireguard {

CryptoPool::CryptoPool(size_t workers) {
  for (size_t i = 0; i < workers; i++) workers_.emplace_back([this](std::stop_token st) { Worker(st); });
}

CryptoPool::~CryptoPool() {
  for (auto& w : workers_) w.request_stop();
  cv_.notify_all();
  workers_.clear();
}

void CryptoPool::Drain() {
  for (;;) {
    size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= n_) return;
    (*fn_)(i);
  }
}

void CryptoPool::ParallelFor(size_t n, const std::function<void(size_t)>& fn) {
  if (n < kMinParallel || workers_.empty()) {
    for (size_t i = 0; i < n; i++) fn(i);
    return;
  }
  std::lock_guard run(run_mu_);
  {
    std::lock_guard g(mu_);
    fn_ = &fn;
    n_ = n;
    next_.store(0, std::memory_order_relaxed);
    generation_++;
  }
  cv_.notify_all();
  Drain();
  std::unique_lock g(mu_);
  // Every index is taken; wait for the workers still running one.
  done_cv_.wait(g, [&] { return active_ == 0; });
  fn_ = nullptr;
  n_ = 0;
}

void CryptoPool::Worker(std::stop_token st) {
  uint64_t seen = 0;
  std::unique_lock g(mu_);
  for (;;) {
    cv_.wait(g, st, [&] { return generation_ != seen && fn_ != nullptr; });
    if (st.stop_requested()) return;
    seen = generation_;
    active_++;
    g.unlock();
    Drain();
    g.lock();
    if (--active_ == 0) done_cv_.notify_all();
  }
}

}  // namespace tavren::wireguard
