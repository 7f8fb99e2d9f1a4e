// One peer of the device: handshake state, keypair slots, endpoint, counters, staged packets and
// the five protocol timers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/async/clock.h"
#include "platform/wireguard/conn.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/noise.h"
#include "platform/wireguard/replay.h"

namespace tavren::wireguard {

class Device;

// Lets timer callbacks run only while the device is alive: Close() shuts the gate and waits for the
// callbacks inside it.
class Gate {
 public:
  bool Enter() {
    std::lock_guard g(mu_);
    if (closed_) return false;
    inflight_++;
    return true;
  }
  void Exit() {
    std::lock_guard g(mu_);
    if (--inflight_ == 0) cv_.notify_all();
  }
  void CloseAndWait() {
    std::unique_lock g(mu_);
    closed_ = true;
    cv_.wait(g, [&] { return inflight_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int inflight_ = 0;
};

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
};

// A re-armable timer on the device's clock. The callback is skipped when the timer was deleted or
// re-armed to a later time after it came due.
class PeerTimer {
 public:
  void Init(async::Clock* clock, std::function<void()> fire) {
    clock_ = clock;
    fire_ = std::move(fire);
  }
  void Mod(async::Duration d);
  void Del();
  bool Pending();
  // Called by the armed callback: true (and no longer pending) when the expiry should run now.
  bool TakeDue();
  // Must be called once, when the owner dies, so the armed callback finds nothing to do.
  void Shutdown();

 private:
  std::mutex mu_;
  async::Clock* clock_ = nullptr;
  std::shared_ptr<async::Timer> timer_;
  std::function<void()> fire_;
  bool pending_ = false;
  async::TimePoint due_{};
  bool armed_ = false;  // the clock timer is scheduled, at armed_at_
  async::TimePoint armed_at_{};
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(Device* device, std::shared_ptr<Gate> gate, const Key& public_key);
  ~Peer();
  void InitTimers();

  Device* device;
  std::shared_ptr<Gate> gate;
  const Key public_key;

  std::mutex handshake_mu;  // after the device's static and peers locks
  HandshakeState handshake;
  async::TimePoint last_initiation_consumption{};
  bool has_last_initiation = false;

  std::mutex keypairs_mu;  // after handshake_mu
  std::shared_ptr<Keypair> previous, current, next;

  std::mutex endpoint_mu;
  conn::Endpoint endpoint;

  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<int64_t> last_handshake_ns{0};  // wall clock, since the epoch
  std::atomic<uint32_t> persistent_keepalive_interval{0};

  std::mutex staged_mu;
  std::deque<std::vector<uint8_t>> staged;

  CookieGenerator cookie_generator;

  PeerTimer retransmit_handshake, send_keepalive, new_handshake, zero_key_material, persistent_keepalive;
  std::atomic<int> handshake_attempts{0};
  std::atomic<bool> need_another_keepalive{false};
  std::atomic<bool> sent_lastminute_handshake{false};
  std::atomic<int64_t> last_sent_handshake{INT64_MIN / 2};  // steady clock ns
  std::atomic<bool> running{false};

  // Life cycle (device state lock held).
  void Start();
  void Stop();
  void ZeroAndFlushAll();
  void ZeroKeys();
  void ExpireCurrentKeypairs();

  // Sending.
  void SendHandshakeInitiation(bool is_retry);
  void SendHandshakeResponse();
  void SendKeepalive();
  void SendStagedPackets();
  void StagePacket(const uint8_t* pkt, size_t len);
  void FlushStaged();
  Error SendBuffers(std::span<const std::span<const uint8_t>> bufs);
  conn::Endpoint GetEndpoint();
  void SetEndpointFromPacket(const conn::Endpoint& ep);

  // Keys.
  void BeginSymmetricSession(bool initiator);  // handshake_mu held
  bool ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp);
  std::shared_ptr<Keypair> CurrentKeypair();

  // Timer events.
  void TimersHandshakeInitiated();
  void TimersHandshakeComplete();
  void TimersSessionDerived();
  void TimersDataSent();
  void TimersDataReceived();
  void TimersAnyAuthenticatedPacketSent();
  void TimersAnyAuthenticatedPacketReceived();
  void TimersAnyAuthenticatedPacketTraversal();
  bool TimersActive() const;

 private:
  void ExpiredRetransmitHandshake();
  void ExpiredSendKeepalive();
  void ExpiredNewHandshake();
  void ExpiredZeroKeyMaterial();
  void ExpiredPersistentKeepalive();
  async::Duration Jitter();
};

}  // namespace tavren::wireguard
