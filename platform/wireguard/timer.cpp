#include "platform/wireguard/timer.h"

namespace tavren::wireguard {

// The clock timer is armed only when the expiry moves earlier; moving it later (the common case:
// keepalive and handshake timers pushed on every batch) and deleting it touch nothing but this
// object. An early firing re-arms itself for the remaining time.
void PeerTimer::Mod(async::Duration d) {
  std::lock_guard g(mu_);
  if (!clock_) return;
  pending_ = true;
  due_ = clock_->Now() + d;
  if (armed_ && armedAt_ <= due_) return;
  armed_ = true;
  armedAt_ = due_;
  if (timer_) {
    timer_->Reset(d);
  } else {
    auto fire = fire_;
    timer_ = clock_->AfterFunc(d, [fire] { fire(); });
  }
}

void PeerTimer::Del() {
  std::lock_guard g(mu_);
  pending_ = false;
}

bool PeerTimer::Pending() {
  std::lock_guard g(mu_);
  return pending_;
}

void PeerTimer::Shutdown() {
  std::lock_guard g(mu_);
  pending_ = false;
  armed_ = false;
  if (timer_) timer_->Stop();
  timer_.reset();
  clock_ = nullptr;
}

bool PeerTimer::TakeDue() {
  std::lock_guard g(mu_);
  armed_ = false;
  if (!pending_ || clock_ == nullptr) return false;
  auto now = clock_->Now();
  if (now < due_) {
    armed_ = true;
    armedAt_ = due_;
    if (timer_) timer_->Reset(due_ - now);
    return false;
  }
  pending_ = false;
  return true;
}

}  // namespace tavren::wireguard
