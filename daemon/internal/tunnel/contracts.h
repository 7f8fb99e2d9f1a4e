// The contracts through which the orchestrator, the control channel, the packet path and the peer
// mesh meet. Pure interfaces: each implementation does its own locking and every operation may be
// called from any task. A contract held as a null pointer is absent; callers test for that.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/internal/tunnel/control_records.h"
#include "daemon/internal/tunnel/network_settings.h"
#include "platform/base/error.h"

namespace tavren::tunnel {

using Key = std::array<uint8_t, 32>;
using Duration = std::chrono::nanoseconds;

// One WireGuard peer as the driver is to configure it.
struct WgPeerConfig {
  std::string PublicKey;                // standard Base64, 44 characters
  std::string Endpoint;                 // host:port (IPv6 in brackets); empty: no endpoint line
  std::vector<std::string> AllowedIPs;  // blank entries are skipped
  int PersistentKeepalive = 0;          // seconds; 0 turns keep-alives off
};

// What the tunnel engine needs to create one tunnel.
struct TunnelSetupConfig {
  std::string InterfaceName;
  int MTU = 0;
  uint32_t FileDescriptorTun = 0;  // 0: create a utun device
  bool EnableUAPI = false;
  uint32_t FileDescriptorUAPI = 0;  // 0: none
  Key PrivateKey{};
  uint16_t BindPort = 0;
};

class WgDriver {
 public:
  virtual ~WgDriver() = default;
  virtual Error AddAllowedIP(const std::string& publicKey, const std::string& prefix) = 0;
  virtual void Close() = 0;
  // Creates the peer when absent and adds the record's prefixes to those it has; a non-zero private
  // key is set on the device in the same step, an all-zero key leaves it.
  virtual Error ConfigurePeer(const WgPeerConfig& peer, const Key& privateKey) = 0;
  // Totals over all peers: received first, transmitted second.
  virtual Result<std::pair<int64_t, int64_t>> GetTrafficStats() = 0;
  // Serves one accepted connection of the configuration socket (takes ownership of the descriptor).
  virtual void IpcHandle(int fd) = 0;
  virtual Error RemovePeer(const std::string& publicKey) = 0;
  virtual Error ReplaceAllowedIPs(const std::string& publicKey, const std::vector<std::string>& prefixes) = 0;
  virtual Error SetPrivateKey(const Key& privateKey) = 0;
  virtual Error UpdatePeerEndpoint(const std::string& publicKey, const std::string& endpoint) = 0;
  virtual Error UpdatePersistentKeepalive(const std::string& publicKey, int seconds) = 0;
};

struct RebindResult {
  uint16_t port = 0;
  bool changed = false;
};

class TunnelEngine {
 public:
  virtual ~TunnelEngine() = default;
  virtual void ClearExitNodeNAT(const std::string& relayServerIP, const std::string& relayTunnelIP) = 0;
  virtual Error CloseTunnel() = 0;
  virtual void ConfigureExitNodeNAT(const std::string& relayServerIP, const std::string& relayTunnelIP,
                                    const std::string& primaryTunnelIP) = 0;
  virtual std::shared_ptr<WgDriver> Driver() = 0;  // null when no tunnel exists
  virtual Result<RebindResult> RebindSocket() = 0;
  virtual Error Release() = 0;
  // Closes any previous tunnel of this engine and creates a new one; returns the interface name used.
  virtual Result<std::string> SetupTunnel(const TunnelSetupConfig& config) = 0;
};

// A repeating send: stop() may be called any number of times; update() merges a map of new values
// into the repeated data; done() tells whether the repetition has ended (stopped, its sends over, the
// connection it began on gone, the channel closed), so that its owner can start a new one. done may
// be empty where the channel cannot tell.
struct IntervalSender {
  std::function<void()> stop;
  std::function<void(const nlohmann::json&)> update;
  std::function<bool()> done;
};

// The control channel as the peer mesh sees it.
class Signaler {
 public:
  virtual ~Signaler() = default;
  virtual Error SendMessage(const std::string& type, const nlohmann::json& data) = 0;
  // Sends at once and then every interval until stopped, maxCount sends (-1: no limit) or the
  // connection it began on ends.
  virtual IntervalSender SendMessageInterval(const std::string& type, const nlohmann::json& data, Duration interval,
                                             int maxCount) = 0;
};

// The control channel as the orchestrator uses it.
class ControlSignaler : public Signaler {
 public:
  virtual Error Close() = 0;
  virtual Error Connect() = 0;
  virtual Error Disconnect() = 0;
  virtual void OnAuthError(std::function<void(int status, const std::string& message)> cb) = 0;
  virtual void OnConnect(std::function<Error()> cb) = 0;
  virtual void OnTokenUpdate(std::function<void(const std::string& token, const std::vector<Relay>& relays)> cb) = 0;
  virtual void RegisterHandler(const std::string& type, MessageHandler handler) = 0;
  virtual void SetUserToken(const std::string& userToken) = 0;
  virtual void StartPingMonitor() = 0;
};

class RouteManager {
 public:
  virtual ~RouteManager() = default;
  virtual Error AddRouteForServerIPWithSource(const std::string& destination, const std::string& interfaceName,
                                              const std::string& source) = 0;
  virtual Error AddRoutesWithSource(const std::vector<std::string>& prefixes, const std::string& interfaceName,
                                    const std::string& source) = 0;
  virtual Error AddSecondaryAddress(const std::string& interfaceName, const std::string& prefix) = 0;
  virtual void ClearNetworkSettings() = 0;
  virtual Error ConfigureInterface(const std::string& interfaceName, const std::string& tunnelIP, int mtu) = 0;
  virtual NetworkSettings GetSettings() = 0;
  virtual Result<std::string> NormalizeTunnelIP(const std::string& address) = 0;
  virtual Error RemoveRouteForServerIPWithSource(const std::string& destination, const std::string& interfaceName,
                                                 const std::string& source) = 0;
  virtual Error RemoveRoutes(const std::vector<std::string>& prefixes, const std::string& interfaceName) = 0;
  virtual Error RemoveSecondaryAddress(const std::string& interfaceName, const std::string& prefix) = 0;
  virtual void SetDNSServers(const std::vector<std::string>& servers) = 0;
  virtual void SetNativeConfigDisabled(bool disabled) = 0;
  virtual void SetPreferLocalRoutes(bool prefer) = 0;
};

// The extension the orchestrator asks its route manager for at run time (split tunnel, LAN bypass).
class IncludedRoutesRecorder {
 public:
  virtual ~IncludedRoutesRecorder() = default;
  virtual void AddIPv4IncludedRoute(const IPv4Route& route) = 0;
  virtual void SetIPv4ExcludedRoutes(const std::vector<IPv4Route>& routes) = 0;
};

class PeerStatusReporter {
 public:
  virtual ~PeerStatusReporter() = default;
  virtual void AddPeerStatus(int64_t siteId, const std::string& name, bool connected, Duration rtt,
                             const std::string& endpoint, bool relayed, bool onLAN) = 0;
  virtual void ClearRelayStatus() = 0;
  virtual void RemovePeerStatus(int64_t siteId) = 0;
  virtual void SetRelayStatus(bool connected, Duration rtt, const std::string& endpoint) = 0;
  virtual void UpdatePeerHolepunchStatus(int64_t siteId, bool holepunchUp) = 0;
  virtual void UpdatePeerLocalStatus(int64_t siteId, const std::string& endpoint, bool onLAN) = 0;
  virtual void UpdatePeerStatus(int64_t siteId, bool connected, Duration rtt, const std::string& endpoint, bool relayed,
                                bool onLAN) = 0;
};

class DNSRegistry {
 public:
  virtual ~DNSRegistry() = default;
  virtual Error AddDNSRecord(const std::string& name, const std::string& ip, int64_t siteId) = 0;
  // An absent address removes the whole name.
  virtual void RemoveDNSRecord(const std::string& name, const std::optional<std::string>& ip) = 0;
  virtual void RemoveDNSRecordForSite(const std::string& name, const std::string& ip, int64_t siteId) = 0;
};

}  // namespace tavren::tunnel
