// The daemon's orchestrator: one Client per process. It owns the local API and the route manager for
// the daemon's life and, for each tunnel run, the control channel, the WireGuard key pair, the shared
// UDP socket with the tunnel engine, the peer mesh and the DNS proxy; it starts, stops and closes the
// run. The parts of a run that keep state of their own are components with their own lock, reaching
// the run through an Env of callbacks: Registration (the registration handshake), ChainSenders (the
// on-demand chains), SystemDnsController (system DNS monitor, DNS override and watchdog),
// SiteMessageHandlers (the server's site messages), RelayConnection (the relay gateway) and PowerMode.
// Lock ranks, Client's and the components', are declared in lock_ranks.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/client/chain_senders.h"
#include "daemon/client/deps.h"
#include "daemon/client/diagnostics.h"
#include "daemon/client/lock_ranks.h"
#include "daemon/client/relay_connection.h"
#include "daemon/client/power_mode.h"
#include "daemon/client/registration.h"
#include "daemon/client/routing_rules.h"
#include "daemon/client/site_message_handlers.h"
#include "daemon/client/system_dns_controller.h"
#include "daemon/internal/dns/dns_proxy.h"
#include "daemon/internal/holepunch/manager.h"
#include "daemon/internal/peers/peer_manager.h"
#include "daemon/client/tunnel_config.h"
#include "daemon/internal/tunnel/contracts.h"
#include "daemon/internal/websocket/message.h"
#include "platform/async/context.h"
#include "platform/async/tasks.h"
#include "platform/logfile/rotating_file.h"
#include "platform/base/error.h"
#include "platform/base/json_fields.h"

namespace tavren::client {

// The data of "client/error" and "client/terminate".
struct ClientErrorData {
  std::string Code;
  std::string Message;
  bool Terminal = false;
};
void DecodeFields(base::JSONFields& f, ClientErrorData& d);

// The settings of a run that the local API's connect request starts.
TunnelConfig TunnelConfigFromRequest(const api::ConnectionRequest& req);

class Client {
 public:
  // The orchestrator's tests reach the run's chain tables and the peer manager through it.
  friend struct ClientTestAccess;

  static Result<std::shared_ptr<Client>> Init(const async::Context& ctx, const ClientConfig& config, Deps deps);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one tunnel run on the calling task; returns when the run ends.
  void StartTunnel(const TunnelConfig& config);
  // Stops a running run, then starts the new one on a task of its own. Always nil.
  Error RestartTunnel(const TunnelConfig& config);
  // Always nil.
  Error StopTunnel();
  // Frees the run's components in their release order.
  void Close();

  // Starts and stops the local API's service; StopApi also closes the log file.
  Error StartApi();
  Error StopApi();

  // Received and transmitted bytes of the WireGuard device; (0, 0) without a tunnel.
  std::pair<int64_t, int64_t> GetTrafficStats();

  // Swaps the run's UDP socket through the engine (the local API's rebind request).
  Error RebindSocket();

  // "low" or "normal" (the local API's power-mode request); see power_mode.h.
  Error SetPowerMode(const std::string& mode);
  std::string CurrentPowerMode();

  // The diagnostics report (request's context bounds the network checks) and the routing-rules
  // report; both run on a local API request's task and never fail.
  DiagnosticReport RunDiagnostics(const async::Context& ctx);
  RoutingRulesReport GetRoutingRules();

  TunnelConfig GetTunnelConfig();
  void SetFingerprint(const nlohmann::json& fingerprint);
  void SetPostures(const nlohmann::json& postures);
  void SetUserToken(const std::string& userToken);

  // Sends the log back to standard output only and closes the log file (the end of StopApi).
  void CloseLogFile();

  bool IsTunnelRunning() const { return tunnelRunning_.load(); }
  // The run's hole-punch manager; null between runs.
  std::shared_ptr<holepunch::Manager> getHolePunchManager();
  bool IsRegistered() const { return registered_.load(); }

  // The relay gateway of "client/sync": connects one offered with "connect" true, disconnects
  // otherwise; nothing while no tunnel runs. Errors are logged.
  void syncRelayConnection(const std::optional<RelayConfig>& relay);

 private:
  // One tunnel run as its callbacks see it: handlers of a channel act for the run they were
  // registered for, never for a later one.
  struct Run {
    uint64_t generation = 0;
    async::Context ctx = async::Context::Background();
    std::atomic<bool> terminated{false};
  };

  Client(const async::Context& ctx, const ClientConfig& config, Deps deps);

  std::shared_ptr<Run> beginTunnelSession(const TunnelConfig& config);
  void abortTunnelSetup();
  void stopTunnelLocked();
  void stopTunnelForRun(uint64_t generation);
  void initInitialMetadata(const TunnelConfig& config);
  Error initControlWebSocket(const TunnelConfig& config);
  Error initTunnelInfo(const std::string& clientId);
  void fillDNSDefaults();
  std::string getUserToken();
  void triggerTerminatedOnce(const std::shared_ptr<Run>& run);
  bool runActive(const std::shared_ptr<Run>& run) const;
  bool hasRunComponents();
  nlohmann::json mergedPostures();
  nlohmann::json pingData();
  std::shared_ptr<tunnel::ControlSignaler> getWebsocket();
  std::shared_ptr<tunnel::ControlSignaler> takeWebsocket();
  void closeControlChannel();
  std::string publicKeyBase64();
  // "client/wg/register" with the run's present values, without chain (registration.h adds it).
  nlohmann::json registrationMessage(bool relay);
  Registration::Env registrationEnv();
  void goTask(std::function<void()> fn);

  // Control channel (registration handshake and callbacks).
  void registerWSHandlers(const TunnelConfig& config, const std::shared_ptr<Run>& run);
  Error handleWSOnConnect(const TunnelConfig& config, const std::shared_ptr<Run>& run);
  void handlePingRelays(const websocket::WSMessage& msg, const TunnelConfig& config, const std::shared_ptr<Run>& run);
  void finishRelayPing(std::vector<relayping::RelayTarget> relays, bool relayWish, uint64_t epoch,
                       const std::shared_ptr<Run>& run);
  void handleWSTokenUpdate(const std::string& token, const std::vector<websocket::Relay>& relays);
  void handleWSAuthError(int status, const std::string& message, const std::shared_ptr<Run>& run);
  void handleClientError(const websocket::WSMessage& msg);
  void handleTerminate(const websocket::WSMessage& msg, const std::shared_ptr<Run>& run);
  void handleConnect(const websocket::WSMessage& msg, const std::shared_ptr<Run>& run);
  // Under setupMu: whether the run was stopped (or replaced) since the set-up began.
  bool setupStopped(const std::shared_ptr<Run>& run);
  // A step of the set-up failed: frees what was built and shows the error; the run stays unregistered.
  void failSetup(const std::string& message);
  void teardownTunnelComponents(bool nativeDNSManaged);
  void releasePeerMesh();
  // Adds one site to the peer mesh with its status entry; the entry goes again when the site fails.
  void addSitePeer(peers::PeerManager& pm, const peers::SiteConfig& site, bool forceRelay);
  void handleDNSJIT(int64_t siteId);
  std::shared_ptr<peers::PeerManager> getPeerManager();

  // The system's DNS settings as the run sees them (system_dns.cpp).
  SystemDnsController::Env systemDnsEnv();

  // Hole punching of the run (holepunch_wiring.cpp).
  void createHolePunchManager(const std::string& clientId);
  void stopHolePunchManager();
  void triggerHolePunchAfterRebind();

  // The messages with which the server changes the run's sites, as the run wires them (site_peers.cpp).
  SiteMessageHandlers::Env siteHandlersEnv();

  // The relay gateway (relay_connection.cpp holds the steps; handlers_relay_gateway.cpp the wiring).
  RelayConnection::Env relayEnv();
  void registerRelayGatewayHandlers(tunnel::ControlSignaler& ws, const std::shared_ptr<Run>& run);
  Error connectRelay(const RelayConfig& relay);
  Error disconnectRelay();
  void handleRelayConnect(const websocket::WSMessage& msg, const std::shared_ptr<Run>& run);
  void handleRelayDisconnect(const websocket::WSMessage& msg, const std::shared_ptr<Run>& run);
  void handleRelayUpdateData(const websocket::WSMessage& msg, const std::shared_ptr<Run>& run);

  // The run's DNS proxy address and primary tunnel address; empty when none.
  std::string dnsProxyAddress();
  std::string primaryTunnelIP();
  class DiagnosticsAdapter;
  class PowerTargets;
  PowerMode& powerMode();

  // Local API callbacks.
  void registerAPICallbacks();
  Error handleAPIConnectRequest(const api::ConnectionRequest& req);
  Error handleAPIMetadataChange(const api::MetadataChangeRequest& req);
  Error handleAPIJITConnectRequest(const api::JITConnectionRequest& req);

  // Set once.
  std::shared_ptr<logfile::RotatingFile> logFile_;  // entry task only
  async::Context ctx_;
  ClientConfig clientConfig_;
  Deps deps_;
  async::Clock& clock_;
  std::shared_ptr<tunnel::RouteManager> routeManager_;
  std::shared_ptr<APIStatus> apiServer_;
  std::shared_ptr<api::API> localAPI_;
  std::shared_ptr<tunnel::PeerStatusReporter> peerStatus_;
  Duration wakeUpDebounce_{0};

  async::RankedMutex lifecycleMu_{rank::kLifecycleMu, "lifecycleMu"};
  bool closing_ = false;  // under lifecycleMu: the destructor has begun

  // Held by the tunnel set-up of a connect message from start to end; Close passes it (after the stop
  // marked the run stopped) before it frees anything, so no component is freed under a set-up step.
  async::RankedMutex setupMu_{rank::kSetupMu, "setupMu"};

  async::RankedMutex tunnelMu_{rank::kTunnelMu, "tunnelMu"};
  std::atomic<bool> registered_{false};
  std::atomic<bool> tunnelRunning_{false};  // changed under tunnelMu
  std::shared_ptr<tunnel::TunnelEngine> tunnelEngine_;
  std::string currentTunnelIP_;
  netaddr::Addr primaryTunnelAddr_;  // the set-up's bare tunnel address; kept when a new one fails to parse
  std::string currentUtilitySubnet_;
  async::CancelFunc tunnelCancel_;
  std::shared_ptr<Run> run_;             // the current or last run
  std::atomic<uint64_t> generation_{0};  // of the current or last run; changed under tunnelMu

  async::RankedSharedMutex tunnelConfigMu_{rank::kTunnelConfigMu, "tunnelConfigMu"};
  TunnelConfig tunnelConfig_;

  async::RankedMutex metaMu_{rank::kMetaMu, "metaMu"};
  AnyMap fingerprint_;
  AnyMap postures_;

  async::RankedSharedMutex peerManagerMu_{rank::kPeerManagerMu, "peerManagerMu"};
  std::shared_ptr<peers::PeerManager> peerManager_;

  async::RankedMutex dnsProxyMu_{rank::kDnsProxyMu, "dnsProxyMu"};
  std::shared_ptr<dns::DNSProxy> dnsProxy_;

  // The registration handshake and its lock (registerMu).
  Registration registration_;
  // The on-demand chains and their lock (peerSendMu).
  ChainSenders chains_;
  // The system DNS monitor, the DNS override and its watchdog, with their locks.
  SystemDnsController systemDns_;
  // The site messages; no lock of their own (they use chains_).
  SiteMessageHandlers siteHandlers_;

  async::RankedMutex websocketMu_{rank::kWebsocketMu, "websocketMu"};
  std::shared_ptr<tunnel::ControlSignaler> websocket_;

  async::RankedMutex holePunchMu_{rank::kHolePunchMu, "holePunchMu"};
  std::shared_ptr<holepunch::Manager> holePunchManager_;

  async::RankedMutex keyMu_{rank::kKeyMu, "keyMu"};
  tunnel::Key privateKey_{};
  std::string publicKey_;  // standard Base64

  // The relay gateway and its lock (relayMu); built by the constructor.
  std::unique_ptr<RelayConnection> relay_;
  // Built on first use; outlives the tasks its wake-ups run on (tasks_ is declared after it).
  std::once_flag powerModeOnce_;
  std::unique_ptr<PowerModeTargets> powerTargets_;
  std::unique_ptr<PowerMode> powerMode_;

  async::WaitGroup tunnelWg_;
  async::TaskGroup tasks_;  // runs and callbacks started on tasks of their own
};

}  // namespace tavren::client
