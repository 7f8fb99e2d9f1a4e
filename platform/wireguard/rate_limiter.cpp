/*
 * Decides whether a handshake message is admitted by refilling the bucket of its source address
 * lazily, from the time passed since that bucket was last used.
 */
#include "platform/wireguard/rate_limiter.h"

#include <algorithm>

namespace tavren::wireguard {

RateLimiter::RateLimiter(async::Clock& clock, const Timing& timing)
    : clock_(clock),
      burst_(timing.UnderLoadHandshakeBurst),
      perSecond_(timing.UnderLoadHandshakesPerSecond),
      maxSources_(timing.UnderLoadMaxSources) {}

bool RateLimiter::Allow(const conn::Endpoint& src) {
  std::string key = src.AddrString();
  std::lock_guard g(mu_);
  auto now = clock_.Now();
  if (buckets_.size() > maxSources_) buckets_.clear();
  auto [it, inserted] = buckets_.try_emplace(key, Bucket{burst_, now});
  Bucket& b = it->second;
  if (!inserted) {
    double secs = std::chrono::duration<double>(now - b.last).count();
    // Fractions are kept: at 20 a second, 60 ms adds 1.2 tokens, which admits one message and
    // leaves 0.2.
    b.tokens = std::min(burst_, b.tokens + secs * perSecond_);
    b.last = now;
  }
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

}  // namespace tavren::wireguard
