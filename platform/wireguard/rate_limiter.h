// Admission of handshake messages while the device is under load: a token bucket per source address
// (UnderLoadHandshakeBurst tokens, refilled at UnderLoadHandshakesPerSecond), so that one flooding
// source cannot take the handshake worker from everyone else. The port is not part of the source:
// a flood from many ports of one address shares one bucket. The table of sources is bounded: past
// UnderLoadMaxSources addresses it starts over, every source with a full bucket.
//
// Threads: any; one lock. Time comes from the injected clock.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/async/clock.h"
#include "platform/wireguard/conn.h"
#include "platform/wireguard/options.h"

namespace tavren::wireguard {

class RateLimiter {
 public:
  RateLimiter(async::Clock& clock, const Timing& timing);

  // True (and one token taken) when a message from src may be processed now.
  bool Allow(const conn::Endpoint& src);

 private:
  struct Bucket {
    double tokens;
    async::TimePoint last;
  };

  async::Clock& clock_;
  const double burst_;
  const double perSecond_;
  const size_t maxSources_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;  // by address text
};

}  // namespace tavren::wireguard
