#include "platform/wireguard/send_stage.h"

#include <algorithm>
#include <system_error>

namespace tavren::wireguard {

SendStage::SendStage(size_t slots, std::function<void(size_t slot)> send)
    : send_(std::move(send)), ring_(slots), busy_(slots, 0) {}

SendStage::~SendStage() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  workCv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool SendStage::StartLocked() {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;  // no thread to be had: the producer sends itself
  }
  return true;
}

void SendStage::Acquire(size_t slot) {
  std::unique_lock g(mu_);
  if (!busy_[slot]) return;
  waiting_++;
  freeCv_.wait(g, [&] { return !busy_[slot]; });
  waiting_--;
}

void SendStage::Submit(size_t slot, bool small) {
  bool queued = false;
  {
    std::lock_guard g(mu_);
    bool idle = queued_ == 0 && std::find(busy_.begin(), busy_.end(), 1) == busy_.end();
    // Something queued or in flight means the thread runs; when idle and without one, sending here
    // keeps the order.
    if ((!small || !idle) && StartLocked()) {
      busy_[slot] = 1;
      ring_[(head_ + queued_++) % ring_.size()] = slot;
      queued = true;
    }
  }
  if (queued) {
    workCv_.notify_one();
    return;
  }
  // Nothing is in flight and only the producer submits: sending here keeps the order.
  try {
    send_(slot);
  } catch (...) {
  }
}

void SendStage::Drain() {
  std::unique_lock g(mu_);
  waiting_++;
  freeCv_.wait(g, [&] { return queued_ == 0 && std::find(busy_.begin(), busy_.end(), 1) == busy_.end(); });
  waiting_--;
}

bool SendStage::Behind() {
  std::lock_guard g(mu_);
  return queued_ > 0 || waiting_ > 0;
}

void SendStage::Run() {
  std::unique_lock g(mu_);
  for (;;) {
    workCv_.wait(g, [&] { return stopping_ || queued_ > 0; });
    if (queued_ == 0) return;  // stopping, and everything submitted was sent
    size_t slot = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    queued_--;
    g.unlock();
    try {
      send_(slot);
    } catch (...) {
      // The batch is lost; the next one goes out as usual.
    }
    g.lock();
    busy_[slot] = 0;
    if (waiting_ > 0) {
      // Woken with the lock still held here, the waiter would only block on it again.
      g.unlock();
      freeCv_.notify_all();
      g.lock();
    }
  }
}

}  // namespace tavren::wireguard
