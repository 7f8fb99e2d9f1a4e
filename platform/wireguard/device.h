// A userspace WireGuard device: Noise_IKpsk2 handshakes, cookie replies under load, the standard
// timers, the replay window, cryptokey routing and roaming, configured through the cross-platform
// UAPI text protocol. It runs on a packet device (tun::Device) and a UDP binding (conn::Bind).
//
// The parts, each in a file of its own: the way out (Sender: packet device -> peers -> socket), the
// way in (Receiver: socket -> peers -> packet device), the handshake worker with its rate limiter, the
// index table and the peers with their timers. They share the DeviceCore; the Device owns them all,
// applies the configuration and takes the device up and down.
//
// Threads: one Sender per queue of the packet device (each flow comes out of one queue, so one Sender
// keeps it in order); one Receiver per receive function of the binding; one
// handshake worker; one thread follows the packet device's events. Timers run on the injected clock.
// Every public method may be called from any thread; configuration operations run one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/async/clock.h"
#include "platform/async/gate.h"
#include "platform/base/error.h"
#include "platform/tun/device.h"
#include "platform/wireguard/conn.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/options.h"

namespace tavren::wireguard {

class Peer;
using Gate = async::Gate;
class HandshakeWorker;
struct DeviceCore;

// UAPI error codes (negative errno, the form wg(8) expects).
constexpr int kIpcErrorIO = -5;
constexpr int kIpcErrorProtocol = -71;
constexpr int kIpcErrorInvalid = -22;
constexpr int kIpcErrorPortInUse = -98;
constexpr int kIpcErrorUnknown = -55;

class Device {
 public:
  static std::shared_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind,
                                           Logger logger, async::Clock& clock = async::RealClock(), Timing timing = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the binding (Close, then Open) and starts the peers. Idempotent.
  Error Up();
  // Closes the binding and stops the peers (keys and queued packets are dropped). Idempotent.
  Error Down();
  // Ends everything: closes the packet device, closes the binding once more, removes the peers.
  void Close();
  bool IsClosed() const;
  bool IsUp() const;

  // One "set=1" body (key=value lines, without the operation line); lines apply in order.
  Error IpcSet(std::string_view text);
  // The "get=1" body: every key=value line, without "errno=0".
  Result<std::string> IpcGet();
  // Serves one configuration connection until it closes; closes fd.
  void IpcHandle(int fd);

  uint16_t ListenPort() const { return boundPort_.load(); }
  Key PublicKey() const;

 private:
  Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind, Logger logger, async::Clock& clock,
         Timing timing);
  void Start();

  // Configuration (uapi.cpp), under ipcMu_.
  int IpcSetOperation(std::string_view text, Error* err);
  Error SetPrivateKey(const Key& k);

  // The peer set.
  std::shared_ptr<Peer> NewPeer(const Key& pk);
  std::shared_ptr<Peer> LookupPeer(const Key& pk);
  std::vector<std::shared_ptr<Peer>> Peers();
  void RemovePeer(const Key& pk);
  void RemoveAllPeers();

  // State and binding, under stateMu_.
  void UpLocked(Error* err);
  void DownLocked();
  Error BindUpdateLocked();
  void CloseBindLocked();
  void RoutineTUNEvents(std::stop_token st);

  std::shared_ptr<tun::Device> tun_;
  std::shared_ptr<conn::Bind> bind_;
  std::unique_ptr<DeviceCore> core_;

  std::mutex ipcMu_;         // one configuration operation at a time
  std::mutex stateMu_;       // up/down/close and the binding; after ipcMu_
  uint16_t listenPort_ = 0;  // configured; guarded by stateMu_
  std::atomic<uint16_t> boundPort_{0};
  uint32_t fwmark_ = 0;                  // guarded by stateMu_
  std::vector<std::jthread> receivers_;  // one per receive function of the open binding
  std::atomic<bool> receiversStopping_{false};

  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  mutable std::shared_mutex peersMu_;  // after the core's identity lock, before every peer lock
  std::unordered_map<Key, std::shared_ptr<Peer>, KeyHash> peers_;

  std::shared_ptr<Gate> gate_;
  std::unique_ptr<HandshakeWorker> handshakes_;
  std::vector<std::jthread> tunReaders_;  // a Sender each, one per queue of the packet device
  std::jthread tunEvents_;
};

}  // namespace tavren::wireguard
