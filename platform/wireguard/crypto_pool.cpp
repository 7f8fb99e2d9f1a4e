#include "platform/wireguard/crypto_pool.h"

#include <algorithm>

namespace tavren::wireguard {

namespace {
// How long a caller spins for helpers finishing their last packet before it sleeps: a packet's AEAD
// takes a microsecond or two, so this only runs out when a helper was descheduled mid-packet.
constexpr int kSpinRounds = 4000;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}
}  // namespace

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

void CryptoPool::ParallelFor(size_t n, const std::function<void(size_t)>& fn, bool share) {
  size_t wake = share ? std::min(workers_.size(), n > 0 ? (n - 1) / kPerHelper : 0) : 0;
  if (wake == 0) {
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
  for (size_t i = 0; i < wake; i++) cv_.notify_one();
  Drain(b);
  {
    // Every index is taken: no worker may join any more.
    std::lock_guard g(mu_);
    auto it = std::find(open_.begin(), open_.end(), &b);
    if (it != open_.end()) open_.erase(it);
  }
  WaitForHelpers(b);
}

void CryptoPool::WaitForHelpers(Batch& b) {
  for (int i = 0; i < kSpinRounds; i++) {
    if (b.helpers.load(std::memory_order_acquire) == 0) return;
    CpuRelax();
  }
  std::unique_lock g(mu_);
  // Announced before the helpers are looked at again: the last one out sees it and wakes us.
  sleepers_.fetch_add(1);
  doneCv_.wait(g, [&] { return b.helpers.load() == 0; });
  sleepers_.fetch_sub(1);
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
    b->helpers.fetch_add(1, std::memory_order_relaxed);
    g.unlock();
    Drain(*b);
    // After this the batch may be gone (its caller saw no helper left): only the pool is touched.
    // The caller nearly always sees the last helper leave while it spins; a sleeping one is woken
    // under the lock it waits with.
    bool last = b->helpers.fetch_sub(1) == 1;
    g.lock();
    if (last && sleepers_.load() > 0) doneCv_.notify_all();
  }
}

}  // namespace tavren::wireguard
