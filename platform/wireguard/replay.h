// Sliding-window replay filter for transport counters: a ring of 64-bit words, window 8128.
#pragma once

#include <array>
#include <cstdint>

namespace tavren::wireguard {

constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (1ULL << 13);

class ReplayFilter {
 public:
  static constexpr uint64_t kRingBits = 8192;
  static constexpr uint64_t kWordBits = 64;
  static constexpr uint64_t kRingWords = kRingBits / kWordBits;
  static constexpr uint64_t kWindowSize = kRingBits - kWordBits;

  void Reset() {
    last_ = 0;
    ring_.fill(0);
  }
  // True when counter is new (and records it); false for a replay, a counter too far behind, or one
  // at or beyond the limit.
  bool ValidateCounter(uint64_t counter, uint64_t limit = kRejectAfterMessages) {
    if (counter >= limit) return false;
    uint64_t index = counter / kWordBits;
    if (counter > last_) {
      uint64_t current = last_ / kWordBits;
      uint64_t diff = index - current;
      if (diff > kRingWords) diff = kRingWords;
      for (uint64_t i = 1; i <= diff; i++) ring_[(current + i) % kRingWords] = 0;
      last_ = counter;
    } else if (last_ - counter > kWindowSize) {
      return false;
    }
    index %= kRingWords;
    uint64_t bit = uint64_t(1) << (counter % kWordBits);
    if (ring_[index] & bit) return false;
    ring_[index] |= bit;
    return true;
  }

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingWords> ring_{};
};

}  // namespace tavren::wireguard
