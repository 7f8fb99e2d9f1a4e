// The daemon's local HTTP API and status model. The orchestrator and the peer mesh write the status
// through setters; the desktop application polls "/status" and drives the daemon through the other
// routes, each of which calls one callback the orchestrator installs. The API holds no tunnel logic.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/api/http_server.h"
#include "daemon/internal/network/settings.h"
#include "daemon/internal/tunnel/contracts.h"
#include "platform/async/clock.h"
#include "platform/async/context.h"
#include "platform/async/tasks.h"
#include "platform/base/error.h"

namespace tavren::api {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

struct PeerStatus {
  int64_t SiteID = 0;
  std::string Name;
  bool Connected = false;
  Duration RTT{0};
  std::optional<WallTime> LastSeen;  // none: the zero time
  std::string Endpoint;
  bool IsRelay = false;
  bool IsLocal = false;
  std::string PeerIP;
  bool HolepunchConnected = false;
};

struct RelayStatus {
  bool Connected = false;
  Duration RTT{0};
  std::optional<WallTime> LastSeen;
  std::string Endpoint;
};

struct ClientError {
  std::string Code;
  std::string Message;
  bool Terminal = false;
};

struct StatusResponse {
  bool Connected = false;
  bool Registered = false;
  bool Terminated = false;
  std::optional<ClientError> Error;
  std::string Version;
  std::string Agent;
  std::optional<std::map<int64_t, PeerStatus>> PeerStatuses;
  network::NetworkSettings NetworkSettings;
  std::optional<RelayStatus> Relay;
  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
};

struct ConnectionRequest {
  std::string ID;
  std::string Secret;
  std::string Endpoint;
  std::string UserToken;
  int64_t MTU = 0;  // the full number as sent: its range is checked before it narrows
  std::string DNS;
  std::string DNSProxyIP;
  std::vector<std::string> UpstreamDNS;
  std::string InterfaceName;
  bool Holepunch = false;
  bool ForceRelay = false;
  std::optional<bool> OverrideDNS;
  std::optional<bool> SplitTunnel;
  std::optional<bool> BypassLan;
  std::string PingInterval;
  std::string PingTimeout;
  std::vector<std::string> MatchDomains;
  nlohmann::json Fingerprint;  // object or null
  nlohmann::json Postures;     // object or null
  // Prints with the secret and the user token masked, so logging a request never leaks them.
  std::string String() const;
};

struct MetadataChangeRequest {
  nlohmann::json Fingerprint;  // object or null (absent)
  nlohmann::json Postures;
  std::string String() const;
};

struct JITConnectionRequest {
  std::string Site;
  std::string Resource;
};

struct PowerModeRequest {
  std::string Mode;
};

// JSON forms, with the keys and omission rules the desktop application reads.
nlohmann::ordered_json ToJSON(const StatusResponse& s);
nlohmann::ordered_json ToJSON(const PeerStatus& p);
// Go's RFC 3339 with nanoseconds: "2006-01-02T15:04:05.999999999Z07:00"; none is the zero time.
std::string FormatTime(const std::optional<WallTime>& t);

// Decoders: the error text is what "/connect" and friends report after "Invalid request: ".
Result<ConnectionRequest> DecodeConnectionRequest(std::string_view body);
Result<MetadataChangeRequest> DecodeMetadataChangeRequest(std::string_view body);
Result<JITConnectionRequest> DecodeJITConnectionRequest(std::string_view body);
Result<PowerModeRequest> DecodePowerModeRequest(std::string_view body);
Result<std::string> DecodeUserTokenRequest(std::string_view body);  // {"userToken"}

// Access rules of the listener, exposed for tests.
bool isAllowedLoopbackHost(const std::string& host);
// The peer of a unix socket may use the API when it is root, the daemon's own user, or a regular
// user (ids 500 to 65533).
bool peerUIDAllowed(uid_t uid, uid_t daemonEUID);
// (uid, allowed); unreadable credentials refuse the peer and report uid 0.
std::pair<uid_t, bool> checkUnixPeerCred(int fd);

struct Callbacks {
  std::function<Error(const ConnectionRequest&)> onConnect;
  std::function<Error(const MetadataChangeRequest&)> onMetadataChange;
  std::function<Error()> onDisconnect;
  std::function<Error()> onExit;
  std::function<Error()> onRebind;
  std::function<Error(const PowerModeRequest&)> onPowerMode;
  std::function<Error(const JITConnectionRequest&)> onJITConnect;
  std::function<std::pair<int64_t, int64_t>()> onTrafficStats;  // received, sent
  std::function<network::NetworkSettings()> onNetworkSettings;
  // The reports are served in their own key order.
  std::function<Result<nlohmann::ordered_json>(const async::Context&)> onDiagnose;
  std::function<nlohmann::ordered_json()> onRoutingRules;
  std::function<Error(const std::string&)> onUserTokenChange;
};

class API : public tunnel::PeerStatusReporter {
 public:
  // Exactly one of addr (TCP host:port) and socketPath is normally set; the socket wins when both are.
  API(std::string addr, std::string socketPath, async::Clock& clock = async::RealClock());
  ~API() override;
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Installed before Start.
  Callbacks& callbacks() { return cb_; }

  Error Start();
  // Closes the listener and every connection; waits only briefly for requests in progress.
  Error Stop();
  // Limits of the HTTP server (connections, handler threads, time-outs); before Start.
  void SetServerLimits(const ServerLimits& limits);
  // Open connections of the running server (0 when stopped).
  size_t OpenConnections();
  // The TCP port actually bound (after Start in TCP mode; useful with port 0).
  uint16_t BoundPort() const { return boundPort_; }

  // PeerStatusReporter
  void AddPeerStatus(int64_t siteId, const std::string& name, bool connected, Duration rtt, const std::string& endpoint,
                     bool relayed, bool onLAN) override;
  void ClearRelayStatus() override;
  void RemovePeerStatus(int64_t siteId) override;
  void SetRelayStatus(bool connected, Duration rtt, const std::string& endpoint) override;
  void UpdatePeerHolepunchStatus(int64_t siteId, bool holepunchUp) override;
  void UpdatePeerLocalStatus(int64_t siteId, const std::string& endpoint, bool onLAN) override;
  void UpdatePeerStatus(int64_t siteId, bool connected, Duration rtt, const std::string& endpoint, bool relayed,
                        bool onLAN) override;

  void UpdatePeerRelayStatus(int64_t siteId, const std::string& endpoint, bool isRelay);
  void SetConnectionStatus(bool connected);
  void SetRegistered(bool registered);
  void SetClientError(const std::string& code, const std::string& message, bool terminal = false);
  void ClearClientError();
  void SetTerminated(bool terminated);
  void ClearPeerStatuses();
  void SetVersion(const std::string& v);
  void SetAgent(const std::string& a);
  void SetProbeHandler(std::function<Error(const async::Context&)> handler);

  StatusResponse GetStatus();

  // One HTTP exchange, independent of the transport (the server and tests call it).
  using Request = HttpRequest;
  using Response = HttpResponse;
  Response Handle(const Request& req);

 private:
  struct Timing {
    Duration probeTimeout = std::chrono::seconds(3);
    Duration exitDelay = std::chrono::milliseconds(100);
  };

  Response securityMiddleware(const Request& req);
  Response route(const Request& req, const std::string& path, const std::string& query);
  Response handleConnect(const Request& req);
  Response handleStatus(const Request& req, const std::string& query, bool alwaysProbe);
  Response handleUserToken(const Request& req);
  Response handleMetadata(const Request& req);
  Response handleDisconnect(const Request& req);
  Response handleExit(const Request& req);
  Response handleHealth(const Request& req);
  Response handleRebind(const Request& req);
  Response handlePowerMode(const Request& req);
  Response handleJITConnect(const Request& req);
  Response handleDiagnose(const Request& req);
  Response handleLogs(const Request& req, const std::string& path, const std::string& query);
  Response handleRoutingRules(const Request& req);
  void probePeers();
  Response writeStatus();

  Error createSocketListener(const std::string& path);
  Error applyUnixSocketPermissions(const std::string& path);
  void cleanupSocket(const std::string& path);

  PeerStatus& entry(int64_t siteId);  // statusMu_ held exclusively

  std::string addr_;
  std::string socketPath_;
  async::Clock& clock_;
  Timing timing_;
  Callbacks cb_;

  std::shared_mutex statusMu_;
  std::function<Error(const async::Context&)> onProbe_;
  std::map<int64_t, PeerStatus> peerStatuses_;
  std::optional<RelayStatus> relayStatus_;
  bool isConnected_ = false;
  bool isRegistered_ = false;
  bool isTerminated_ = false;
  std::optional<ClientError> clientError_;
  std::string version_;
  std::string agent_;

  // Server state.
  std::mutex serverMu_;
  int listenFd_ = -1;  // until the server owns it
  bool started_ = false;
  uint16_t boundPort_ = 0;
  ServerLimits serverLimits_;
  std::unique_ptr<HttpServer> server_;
  // Stopped servers whose slow handlers may still run; destroyed (waited for) with the API.
  std::vector<std::unique_ptr<HttpServer>> retired_;
  async::TaskGroup exitTasks_;  // apart from the connections: the exit callback may stop the server
  async::Context serverCtx_ = async::Context::Background();
  async::CancelFunc cancelServer_;
};

}  // namespace tavren::api
