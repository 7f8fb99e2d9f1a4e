// The keys of one session with a peer: derived when a handshake completes, known to the peer by our
// receive index, used until they are too old or have sealed too many messages.
//
// Threads: send_nonce is taken atomically by every sender; the replay filter has its own lock; the
// rest is written once, before the keypair is published to the index table and the peer's slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/async/clock.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/options.h"
#include "platform/wireguard/replay.h"

namespace tavren::wireguard {

struct Keypair {
  Key send{};
  Key receive{};
  std::atomic<uint64_t> send_nonce{0};
  std::mutex replay_mu;
  ReplayFilter replay;
  async::TimePoint created{};
  bool is_initiator = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;

  ~Keypair() {
    Zero(send);
    Zero(receive);
  }

  // Still good for sealing: younger than the reject time, with nonces left.
  bool CanSend(async::TimePoint now, const Timing& t) const {
    return now - created < t.RejectAfterTime && send_nonce.load(std::memory_order_relaxed) < t.RejectAfterMessages;
  }
  // Good for opening: younger than the reject time.
  bool CanReceive(async::TimePoint now, const Timing& t) const { return now - created < t.RejectAfterTime; }
  // Time for the initiator's next handshake: many messages sealed, or (initiator only) old keys.
  bool WantsRekey(async::TimePoint now, const Timing& t) const {
    return send_nonce.load(std::memory_order_relaxed) > t.RekeyAfterMessages ||
           (is_initiator && now - created >= t.RekeyAfterTime);
  }
};

}  // namespace tavren::wireguard
