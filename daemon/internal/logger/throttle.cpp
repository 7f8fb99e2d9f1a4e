/*
 * Decides under one lock whether a key's line passes, and stores a time only when it does, so
 * refused calls never push the next allowed line back.
 */
#include "daemon/internal/logger/throttle.h"

namespace tavren::logger {

bool Throttle::Allow(std::string_view key, TimePoint now) {
  std::lock_guard g(mu_);
  auto it = last_.find(std::string(key));
  if (it != last_.end()) {
    if (now - it->second < interval_) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= maxKeys_) {
    std::erase_if(last_, [&](const auto& e) { return now - e.second >= interval_; });
    if (last_.size() >= maxKeys_) last_.clear();
  }
  last_.emplace(key, now);
  return true;
}

}  // namespace tavren::logger
