// What the orchestrator is built from. The daemon's entry fills these with the real components; tests
// fill them with fakes. A component held as null is absent and the orchestrator skips it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/api/api.h"
#include "daemon/client/diagnostics.h"
#include "daemon/client/tunnel_config.h"
#include "daemon/internal/dns/override/manager.h"
#include "daemon/internal/dns/system_dns_monitor.h"
#include "daemon/internal/peers/peer_manager.h"
#include "daemon/internal/relayping/relayping.h"
#include "daemon/internal/tunnel/contracts.h"
#include "platform/async/clock.h"
#include "platform/base/error.h"

namespace tavren::client {

// The status setters of the local API that the orchestrator calls.
class APIStatus {
 public:
  virtual ~APIStatus() = default;
  virtual void ClearClientError() = 0;
  virtual void ClearPeerStatuses() = 0;
  virtual void SetClientError(const std::string& code, const std::string& message, bool terminal) = 0;
  virtual void SetConnectionStatus(bool connected) = 0;
  virtual void SetRegistered(bool registered) = 0;
  virtual void SetTerminated(bool terminated) = 0;
};

// What a run's control channel is created with.
struct ControlChannelOptions {
  std::string ID;
  std::string Secret;
  std::string UserToken;
  std::string Endpoint;
  Duration PingInterval{0};
  // Called by the channel before every keep-alive message: {"fingerprint": ..., "postures": ...}.
  std::function<nlohmann::json()> PingData;
};

// The run's engine built over its UDP socket, and the socket's reference count for the log.
struct EngineBuild {
  std::shared_ptr<tunnel::TunnelEngine> engine;
  int refCount = 0;
};

struct Timing {
  Duration RegisterDelay = std::chrono::milliseconds(500);
  Duration PingRequestInterval = std::chrono::seconds(3);
  int PingRequestMaxCount = 10;
  Duration RegisterInterval = std::chrono::seconds(2);
  int RegisterMaxCount = 20;
  Duration KeepAliveInterval = std::chrono::seconds(30);
  Duration DefaultWakeUpDebounce = std::chrono::seconds(3);
  Duration SystemDNSInterval = std::chrono::seconds(30);
  // The repeated requests of the on-demand chains ("client/wg/server/peer/init" and ".../add").
  Duration PeerSendInterval = std::chrono::seconds(2);
  int PeerSendMaxCount = 10;
  uint16_t PortRangeMin = 49152;
  uint16_t PortRangeMax = 65535;  // never chosen itself
};

struct Deps {
  // Lives from Init to the end of the process.
  std::shared_ptr<tunnel::RouteManager> routeManager;
  std::shared_ptr<APIStatus> api;
  // The local HTTP API whose callbacks the orchestrator fills and that it starts and stops; absent in
  // tests that drive the orchestrator directly. When set and `api` is absent, `api` reports to it.
  std::shared_ptr<api::API> localAPI;
  // Where the peer mesh reports peer states; absent: the local API (when there is one).
  std::shared_ptr<tunnel::PeerStatusReporter> peerStatus;

  // The DNS override manager; absent: the system DNS is never taken over (and no watchdog runs).
  std::shared_ptr<dns::override::Manager> dnsOverride;
  // Builds a run's system DNS monitor; absent: no monitor (the public and upstream DNS defaults apply).
  std::function<std::shared_ptr<dns::SystemDNSMonitor>(Duration interval, dns::SystemDNSMonitor::ChangeFunc)>
      newSystemDNSMonitor;

  // The administrator check for creating a TUN device; absent: no check.
  std::function<Error()> checkNativeInterfacePermissions;

  // Per run.
  std::function<Result<std::shared_ptr<tunnel::ControlSignaler>>(const ControlChannelOptions&)> newControlChannel;
  // Opens the run's UDP socket on 0.0.0.0 at the port, wraps it in the shared bind and builds the
  // engine over it. Errors carry their step: "failed to create UDP socket: %w" or "failed to create
  // shared bind: %w".
  std::function<Result<EngineBuild>(uint16_t port)> newTunnelEngine;
  std::function<Result<uint16_t>(uint16_t min, uint16_t max)> findAvailableUDPPort;
  std::function<std::vector<relayping::RelayPingResult>(const std::vector<relayping::RelayTarget>&,
                                                        std::stop_token stop)>
      pingRelays;
  std::function<nlohmann::json(const AnyMap& postures)> mergePostures;

  // The peer mesh's monitor and endpoint resolver; empty: the real ones.
  peers::MonitorFactory newMonitor;
  peers::Resolver resolve;

  // The diagnostics' network operations (absent: the real ones) and their targets.
  std::shared_ptr<DiagnosticsNet> diagnosticsNet;
  DiagnosticsSettings diagnostics;

  async::Clock* clock = nullptr;  // null: the real clock
  Timing timing;
};

}  // namespace tavren::client
