/*
 * Decides from the queue level first, without the lock, and only then looks up the destination
 * under the mutex. An answer moves a destination's key from the budget table to the answered set,
 * which Admit consults before any budget.
 */
#include "daemon/internal/bind/send_gate.h"

namespace tavren::bind {

SendGate::SendGate(async::Clock& clock, SendGateTiming timing) : clock_(clock), timing_(timing) {}

std::string SendGate::Key(const wireguard::conn::Endpoint& ep) {
  auto b = ep.DstToBytes();
  return std::string(b.begin(), b.end());
}

void SendGate::Answered(const wireguard::conn::Endpoint& ep) {
  if (!ep.valid()) return;
  std::string key = Key(ep);
  std::lock_guard g(mu_);
  budgets_.erase(key);
  // A key already in the full set does not trigger the clearing, as it adds nothing.
  if (answered_.size() >= kMaxAnswered && !answered_.contains(key)) answered_.clear();
  answered_.insert(std::move(key));
}

SendGate::Budget& SendGate::budgetLocked(const std::string& key, async::TimePoint now) {
  auto it = budgets_.find(key);
  if (it != budgets_.end() && now - it->second.lastAsked < timing_.forgetAfter) return it->second;
  if (it == budgets_.end() && budgets_.size() >= kMaxBudgets) {
    std::erase_if(budgets_, [&](const auto& e) { return now - e.second.lastAsked >= timing_.forgetAfter; });
    if (budgets_.size() >= kMaxBudgets) budgets_.clear();
  }
  Budget& b = budgets_[key];
  // Setting earnedAt to now makes the first refill send wait a full refillEvery from this point.
  b = Budget{timing_.firstSends, now + timing_.firstWindow, now, now};
  return b;
}

bool SendGate::Admit(const wireguard::conn::Endpoint& ep, const std::optional<SendQueueLevel>& level) {
  if (!level || level->capacity == 0) return true;
  const size_t queued = level->queued, capacity = level->capacity;
  if (queued < capacity / 4) return true;
  const std::string key = Key(ep);
  const async::TimePoint now = clock_.Now();
  std::lock_guard g(mu_);
  if (answered_.contains(key)) return true;
  Budget& b = budgetLocked(key, now);
  // Set after budgetLocked, which compares the old value, and before the refusals, so refused
  // attempts also keep the entry from expiring.
  b.lastAsked = now;
  // The last quarter stays free for the traffic that flows.
  if (queued >= capacity - capacity / 4) return false;
  // With capacity 1000, first sends pass at levels 250 to 749, but a refill send needs a level
  // below 500.
  if (b.firstLeft > 0 && now < b.firstUntil) {
    b.firstLeft--;
    return true;
  }
  if (queued >= capacity / 2 || now - b.earnedAt < timing_.refillEvery) return false;
  b.earnedAt = now;
  return true;
}

}  // namespace tavren::bind
