#include "platform/wireguard/send_stage.h"

#include <algorithm>

namespace tavren::wireguard {

SendStage::SendStage(size_t slots, std::function<void(size_t slot)> send)
    : send_(std::move(send)), busy_(slots, 0), thread_([this] { Run(); }) {}

SendStage::~SendStage() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SendStage::Acquire(size_t slot) {
  std::unique_lock g(mu_);
  cv_.wait(g, [&] { return !busy_[slot]; });
}

void SendStage::Submit(size_t slot) {
  {
    std::lock_guard g(mu_);
    busy_[slot] = 1;
    queue_.push_back(slot);
  }
  cv_.notify_all();
}

void SendStage::Drain() {
  std::unique_lock g(mu_);
  cv_.wait(g, [&] { return queue_.empty() && std::find(busy_.begin(), busy_.end(), 1) == busy_.end(); });
}

void SendStage::Run() {
  std::unique_lock g(mu_);
  for (;;) {
    cv_.wait(g, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything submitted was sent
    size_t slot = queue_.front();
    queue_.pop_front();
    g.unlock();
    try {
      send_(slot);
    } catch (...) {
      // The batch is lost; the next one goes out as usual.
    }
    g.lock();
    busy_[slot] = 0;
    cv_.notify_all();
  }
}

}  // namespace tavren::wireguard
