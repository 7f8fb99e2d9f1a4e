// What a program chooses for a WireGuard device: where its log lines go and the protocol's timing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/async/clock.h"

namespace tavren::wireguard {

using namespace std::chrono_literals;

// The two log sinks the program hands to the device (each takes a formatted line).
struct Logger {
  std::function<void(const std::string&)> Verbosef;
  std::function<void(const std::string&)> Errorf;
};

struct Timing {
  async::Duration RekeyAfterTime = 120s;
  async::Duration RejectAfterTime = 180s;
  async::Duration RekeyTimeout = 5s;
  async::Duration RekeyTimeoutJitterMax = 334ms;
  async::Duration KeepaliveTimeout = 10s;
  async::Duration HandshakeInitiationRate = 20ms;  // at most 50 initiations a second per peer
  async::Duration UnderLoadAfterTime = 1s;
  int MaxTimerHandshakes = 18;  // RekeyAttemptTime (90 s) / RekeyTimeout
  uint64_t RekeyAfterMessages = 1ULL << 60;
  uint64_t RejectAfterMessages = UINT64_MAX - (1ULL << 13);
  size_t MaxStagedPackets = 128;
  size_t HandshakeQueueSize = 1024;
  size_t UnderLoadQueueSize = 128;  // queue length at which handshakes need a cookie
  // Under load, each source address may have this many handshake messages processed at once and this
  // many a second after that; past UnderLoadMaxSources addresses the table of sources starts over.
  int UnderLoadHandshakeBurst = 5;
  int UnderLoadHandshakesPerSecond = 20;
  size_t UnderLoadMaxSources = 4096;
};

}  // namespace tavren::wireguard
