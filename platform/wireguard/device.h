// A userspace WireGuard device: Noise_IKpsk2 handshakes, cookie replies under load, the standard
// timers, the replay window, cryptokey routing and roaming, configured through the cross-platform
// UAPI text protocol. It runs on a packet device (tun::Device) and a UDP binding (conn::Bind).
//
// Threads: one reads the packet device (lookup, encryption and sending, batched per peer); one per
// receive function of the binding (decryption, replay check, delivery, batched); one processes
// handshake messages; one follows the packet device's events. Timers run on the injected clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/async/clock.h"
#include "platform/base/error.h"
#include "platform/tun/device.h"
#include "platform/wireguard/allowedips.h"
#include "platform/wireguard/conn.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/crypto_pool.h"
#include "platform/wireguard/noise.h"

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
};

class Peer;
class Gate;
struct Keypair;

// UAPI error codes (negative errno, the form wg(8) expects).
constexpr int kIpcErrorIO = -5;
constexpr int kIpcErrorProtocol = -71;
constexpr int kIpcErrorInvalid = -22;
constexpr int kIpcErrorPortInUse = -98;
constexpr int kIpcErrorUnknown = -55;

class Device {
 public:
  static std::shared_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind,
                                           Logger logger, async::Clock& clock = async::RealClock(),
                                           Timing timing = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the binding (Close, then Open) and starts the peers. Idempotent.
  Error Up();
  // Closes the binding and stops the peers (keys and queued packets are dropped). Idempotent.
  Error Down();
  // Ends everything: closes the packet device, closes the binding once more, removes the peers.
  void Close();
  bool IsClosed() const { return closed_.load(); }
  bool IsUp() const { return up_.load(); }

  // One "set=1" body (key=value lines, without the operation line); lines apply in order.
  Error IpcSet(std::string_view text);
  // The "get=1" body: every key=value line, without "errno=0".
  Result<std::string> IpcGet();
  // Serves one configuration connection until it closes; closes fd.
  void IpcHandle(int fd);

  uint16_t ListenPort() const { return bound_port_.load(); }
  Key PublicKey() const;

  // Internal entry points used by the peers' timers.
  struct Internal;

 private:
  friend class Peer;
  friend struct Internal;
  Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind, Logger logger, async::Clock& clock,
         Timing timing);
  void Start();

  // Configuration.
  int IpcSetOperation(std::string_view text, Error* err);
  Error SetPrivateKey(const Key& k);
  std::shared_ptr<Peer> NewPeer(const Key& pk);
  std::shared_ptr<Peer> LookupPeer(const Key& pk);
  void RemovePeer(const Key& pk);
  void RemoveAllPeers();
  Error BindUpdateLocked();
  void CloseBindLocked();
  void UpLocked(Error* err);
  void DownLocked();

  // Data path.
  void RoutineReadFromTUN(std::stop_token st);
  void RoutineTUNEvents(std::stop_token st);
  void RoutineReceive(conn::ReceiveFunc fn);
  void RoutineHandshake(std::stop_token st);

 public:
  // Used by Peer and the internals; not part of the program's API.
  void Verbose(const std::string& s) const {
    if (log_.Verbosef) log_.Verbosef(s);
  }
  void Err(const std::string& s) const {
    if (log_.Errorf) log_.Errorf(s);
  }
  async::Clock& clock() { return clock_; }
  const Timing& timing() const { return timing_; }
  conn::Bind& bind() { return *bind_; }
  int mtu() const { return mtu_.load(std::memory_order_relaxed); }

  uint32_t NewHandshakeIndex(const std::shared_ptr<Peer>& peer);
  void DeleteIndex(uint32_t index);
  void SetIndexKeypair(uint32_t index, const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& kp);
  bool IdentityLocked(Identity* out);  // copies the identity under its lock

  // Handshake processing (handshake task).
  void HandleHandshakeMessage(const uint8_t* data, size_t len, const conn::Endpoint& src, bool under_load);
  bool AllowUnderLoad(const conn::Endpoint& src);

  std::shared_ptr<tun::Device> tun_;
  std::shared_ptr<conn::Bind> bind_;
  Logger log_;
  async::Clock& clock_;
  Timing timing_;
  std::weak_ptr<Device> self_;

  std::mutex ipc_mu_;    // one configuration operation at a time
  std::mutex state_mu_;  // up/down/close and the binding; after ipc_mu_
  std::atomic<bool> up_{false};
  std::atomic<bool> closed_{false};
  uint16_t listen_port_ = 0;  // configured
  std::atomic<uint16_t> bound_port_{0};
  uint32_t fwmark_ = 0;
  std::atomic<int> mtu_{1420};
  std::vector<std::jthread> receivers_;
  std::atomic<bool> receivers_stopping_{false};

  mutable std::shared_mutex static_mu_;  // identity; before peers_mu_
  Identity identity_;
  bool has_identity_ = false;

  struct KeyHash {
    size_t operator()(const Key& k) const {
      size_t h;
      std::memcpy(&h, k.data(), sizeof h);
      return h;
    }
  };
  mutable std::shared_mutex peers_mu_;  // before every peer lock
  std::unordered_map<Key, std::shared_ptr<Peer>, KeyHash> peers_;

  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null while the index names a pending handshake
  };
  std::shared_mutex index_mu_;  // innermost
  std::unordered_map<uint32_t, IndexEntry> index_;

  AllowedIPsT<Peer> allowed_ips_;
  CookieChecker cookie_checker_;

  // Handshake queue.
  struct HandshakeItem {
    std::array<uint8_t, kMessageInitiationSize> data;
    size_t len;
    conn::Endpoint src;
  };
  std::mutex hq_mu_;
  std::condition_variable_any hq_cv_;
  std::deque<HandshakeItem> hq_;
  std::atomic<int64_t> under_load_until_{0};
  std::mutex rate_mu_;
  struct Bucket {
    double tokens;
    async::TimePoint last;
  };
  std::unordered_map<std::string, Bucket> rate_buckets_;

  std::shared_ptr<Gate> gate_;
  std::unique_ptr<CryptoPool> send_pool_;
  std::unique_ptr<CryptoPool> recv_pool_;
  std::jthread tun_reader_;
  std::jthread tun_events_;
  std::jthread handshake_worker_;
};

}  // namespace tavren::wireguard
