#include "daemon/internal/bind/send_gate.h"

namespace tavren::bind {

std::string SendGate::Key(const wireguard::conn::Endpoint& ep) {
  auto b = ep.DstToBytes();
  return std::string(b.begin(), b.end());
}

void SendGate::Answered(const wireguard::conn::Endpoint& ep) {
  if (!ep.valid()) return;
  std::string key = Key(ep);
  std::lock_guard g(mu_);
  if (answered_.size() >= kMaxAnswered && !answered_.contains(key)) answered_.clear();
  answered_.insert(std::move(key));
}

bool SendGate::HasAnswered(const wireguard::conn::Endpoint& ep) {
  std::string key = Key(ep);
  std::lock_guard g(mu_);
  return answered_.contains(key);
}

bool SendGate::Admit(const wireguard::conn::Endpoint& ep, const std::optional<SendQueueLevel>& level) {
  if (!level || level->capacity == 0) return true;
  if (level->queued < level->capacity / kBackgroundShareDivisor) return true;
  return HasAnswered(ep);
}

}  // namespace tavren::bind
