// One peer of the device: its handshake state, the keypair slots (previous, current, next), the
// endpoint, the counters, the packets staged while no session can carry them, and the five protocol
// timers.
//
// Threads: every method may be called from any thread: the readers of both directions, the handshake
// worker, the timers and the configuration. Locks, in order: handshakeMu_ (after the device's
// identity and peers locks), then keypairsMu_; endpointMu_ and stagedMu_ are leaves, and the core's
// index table is taken inside any of them. The peer reaches the rest of the device only through the
// core, which outlives it while its timers can run (the device shuts the gate first).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/wireguard/conn.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/device_core.h"
#include "platform/wireguard/keypair.h"
#include "platform/wireguard/noise.h"
#include "platform/wireguard/timer.h"

namespace tavren::wireguard {

// How log lines name a key: the first 8 characters of its base64 form.
std::string ShortKey(const Key& k);

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // A stopped peer whose timers run on the core's clock while the gate is open.
  static std::shared_ptr<Peer> New(DeviceCore& core, std::shared_ptr<Gate> gate, const Key& public_key);
  Peer(DeviceCore& core, std::shared_ptr<Gate> gate, const Key& public_key);  // through New
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const Key& PublicKey() const { return publicKey_; }
  bool IsRunning() const { return running_.load(); }

  // ---- Life cycle and configuration (under the device's configuration or state lock) ----
  void Start();
  // Stops the timers and drops the keys and the staged packets.
  void Stop();
  void ZeroAndFlushAll();
  // The device's private key changed (null: it has none now): recomputes the static-static secret.
  void SetLocalPrivateKey(const Key* private_key);
  // Forgets the handshake in progress and retires the sessions: the next packet needs a new handshake.
  void ExpireCurrentKeypairs();
  void SetPresharedKey(const Key& psk);
  Key PresharedKey();
  void SetEndpoint(const conn::Endpoint& ep);
  conn::Endpoint GetEndpoint();
  void SetPersistentKeepaliveInterval(uint32_t seconds) { persistentKeepaliveInterval_ = seconds; }
  uint32_t PersistentKeepaliveInterval() const { return persistentKeepaliveInterval_.load(); }
  struct Stats {
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
    int64_t last_handshake_ns = 0;  // wall clock, since the epoch; 0 before the first handshake
  };
  Stats GetStats() const;

  // ---- Handshake messages (the handshake worker) ----
  // An initiation from this peer, opened as far as its static key (p, carried on here): checks the
  // timestamp and the initiation rate, then keeps the state for our response. False when refused.
  bool ConsumeInitiation(const MessageInitiation& m, InitiationProgress& p);
  // The response to our initiation named by receiver: completes the session as initiator. False when
  // it answers no initiation of ours or does not open (logged with src).
  bool ConsumeResponse(const Identity& local, uint32_t receiver, const MessageResponse& m, const conn::Endpoint& src);
  bool ConsumeCookieReply(const MessageCookieReply& m) { return cookieGenerator_.ConsumeReply(m); }
  // An authenticated handshake message of len bytes came from src: roaming, counters, timers.
  void ReceivedHandshake(const conn::Endpoint& src, size_t len);
  void SendHandshakeInitiation(bool is_retry);
  void SendHandshakeResponse();
  void SendKeepalive();

  // ---- Data path (the readers) ----
  std::shared_ptr<Keypair> CurrentKeypair();
  bool HasStaged();
  // Keeps a packet for the next session (the oldest goes when the queue is full).
  void StagePacket(const uint8_t* pkt, size_t len);
  // Seals and sends the staged packets when a session can carry them; otherwise starts a handshake.
  void SendStagedPackets();
  Error SendBuffers(std::span<const std::span<const uint8_t>> bufs);
  // A transport message of len bytes from src opened with kp and passed the replay check: counts it,
  // confirms a new session on its first message (and sends what was staged), and as initiator starts
  // the last handshake before the keys expire.
  void ReceivedTransport(const std::shared_ptr<Keypair>& kp, const conn::Endpoint& src, size_t len);
  // Roaming: an authenticated message from src makes it the endpoint.
  void SetEndpointFromPacket(const conn::Endpoint& ep);

  // ---- Timer events ----
  void TimersHandshakeComplete();
  void TimersSessionDerived();
  void TimersDataSent();
  void TimersDataReceived();
  void TimersAnyAuthenticatedPacketSent();
  void TimersAnyAuthenticatedPacketReceived();
  void TimersAnyAuthenticatedPacketTraversal();

 private:
  void InitTimers();
  bool TimersActive() const;
  void TimersHandshakeInitiated();
  void ExpiredRetransmitHandshake();
  void ExpiredSendKeepalive();
  void ExpiredNewHandshake();
  void ExpiredZeroKeyMaterial();
  void ExpiredPersistentKeepalive();
  async::Duration Jitter();

  void ZeroKeys();
  void FlushStaged();
  void DropHandshakeIndexLocked();  // handshakeMu_ held
  void AllowImmediateInitiation();
  void BeginSymmetricSession(bool initiator);  // handshakeMu_ held
  bool ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp);

  DeviceCore& core_;
  const std::shared_ptr<Gate> gate_;
  const Key publicKey_;

  std::mutex handshakeMu_;
  HandshakeState handshake_;
  async::TimePoint lastInitiationConsumption_{};
  bool hasLastInitiation_ = false;

  std::mutex keypairsMu_;  // after handshakeMu_
  std::shared_ptr<Keypair> previous_, current_, next_;

  std::mutex endpointMu_;
  conn::Endpoint endpoint_;

  std::atomic<uint64_t> rxBytes_{0};
  std::atomic<uint64_t> txBytes_{0};
  std::atomic<int64_t> lastHandshakeNs_{0};  // wall clock, since the epoch
  std::atomic<uint32_t> persistentKeepaliveInterval_{0};

  std::mutex stagedMu_;
  std::deque<std::vector<uint8_t>> staged_;

  CookieGenerator cookieGenerator_;

  PeerTimer retransmitHandshake_, sendKeepalive_, newHandshake_, zeroKeyMaterial_, persistentKeepalive_;
  std::atomic<int> handshakeAttempts_{0};
  std::atomic<bool> needAnotherKeepalive_{false};
  std::atomic<bool> sentLastminuteHandshake_{false};
  std::atomic<int64_t> lastSentHandshake_{INT64_MIN / 2};  // steady clock ns
  std::atomic<bool> running_{false};
};

}  // namespace tavren::wireguard
