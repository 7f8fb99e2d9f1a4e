#include "platform/wireguard/crypto_pool.h"

#include <algorithm>

namespace tavren::wireguard {

CryptoPool::CryptoPool(size_t workers) {
  open_.reserve(16);
  for (size_t i = 0; i < workers; i++) workers_.emplace_back([this](std::stop_token st) { Worker(st); });
}

CryptoPool::~CryptoPool() {
  for (auto& w : workers_) w.request_stop();
  cv_.notify_all();
  workers_.clear();
}

void CryptoPool::Drain(Batch& b) {
  for (;;) {
    size_t i = b.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= b.n) return;
    (*b.fn)(i);
  }
}

void CryptoPool::ParallelFor(size_t n, const std::function<void(size_t)>& fn) {
  if (n < kMinParallel || workers_.empty()) {
    for (size_t i = 0; i < n; i++) fn(i);
    return;
  }
  Batch b;
  b.fn = &fn;
  b.n = n;
  {
    std::lock_guard g(mu_);
    open_.push_back(&b);
  }
  cv_.notify_all();
  Drain(b);
  std::unique_lock g(mu_);
  // Every index is taken: no worker may join any more; wait for those still running one.
  auto it = std::find(open_.begin(), open_.end(), &b);
  if (it != open_.end()) open_.erase(it);
  doneCv_.wait(g, [&] { return b.helpers == 0; });
}

CryptoPool::Batch* CryptoPool::Pick() {
  while (!open_.empty()) {
    Batch* b = open_.front();
    if (b->next.load(std::memory_order_relaxed) < b->n) return b;
    open_.erase(open_.begin());
  }
  return nullptr;
}

void CryptoPool::Worker(std::stop_token st) {
  std::unique_lock g(mu_);
  for (;;) {
    Batch* b = nullptr;
    cv_.wait(g, st, [&] { return (b = Pick()) != nullptr; });
    if (st.stop_requested()) return;
    b->helpers++;
    g.unlock();
    Drain(*b);
    g.lock();
    if (--b->helpers == 0) doneCv_.notify_all();
  }
}

}  // namespace tavren::wireguard
