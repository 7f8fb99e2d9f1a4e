// The local API's callbacks into the orchestrator: connect, metadata, disconnect, exit, rebind,
// just-in-time connect, traffic counters, probe and user token.
#include "daemon/client/client.h"
#include "daemon/internal/dns/server_addr.h"
#include "daemon/internal/logger/logger.h"
#include "daemon/internal/tunnel/defaults.h"
#include "platform/base/format.h"
#include "platform/flag/duration.h"

namespace tavren::client {

namespace {

// Links the local API to the orchestrator. registerAPICallbacks fills the API's callback table
// with lambdas that call Client methods, and TunnelConfigFromRequest turns a connect request into
// the configuration that RestartTunnel takes. GetStatus reads that table without a lock, so
// registration has to come before StartApi. With no localAPI_, registering and starting do
// nothing. A ping duration that is missing or cannot be parsed falls back to the default, and only
// the latter logs the warning, whose format takes the text as its one argument.
Duration PingDuration(const std::string& text, Duration fallback, const char* warning) {
  if (text.empty()) return fallback;
  auto d = flag::ParseDuration(text);
  if (!d.ok()) {
    logger::Warn(warning, text);
    return fallback;
  }
  return std::chrono::duration_cast<Duration>(*d);
}

}  // namespace

// The connect request's settings: the defaults of a desktop application's request, which differ from
// the command line's (MTU 1420, DNS override on, no WireGuard configuration socket).
TunnelConfig TunnelConfigFromRequest(const api::ConnectionRequest& req) {
  TunnelConfig c;
  c.Endpoint = req.Endpoint;
  c.ID = req.ID;
  c.Secret = req.Secret;
  c.UserToken = req.UserToken;
  // Zero stands for "not given", so a client cannot ask for an MTU of 0.
  c.MTU = req.MTU != 0 ? static_cast<int>(req.MTU) : tunnel::kDefaultMTU;  // in range, checked by the API
  c.DNS = req.DNS.empty() ? std::string(tunnel::kDefaultDNS) : req.DNS;
  c.UpstreamDNS = dns::NormalizeDNSServerAddrs(req.UpstreamDNS);
  // Tested after normalizing, so a list that normalizing leaves empty gets the default server as
  // well.
  if (c.UpstreamDNS.empty()) c.UpstreamDNS = {std::string(tunnel::kDefaultUpstreamDNS)};
  c.InterfaceName = req.InterfaceName.empty() ? std::string(tunnel::kDefaultInterfaceName) : req.InterfaceName;
  c.MatchDomains = req.MatchDomains;
  // Always the opposite of ForceRelay: forcing the relay switches hole punching off.
  c.Holepunch = !req.ForceRelay;
  c.ForceRelay = req.ForceRelay;
  // Only an omitted value becomes true; an explicit false is kept.
  c.OverrideDNS = req.OverrideDNS.value_or(true);
  c.SplitTunnel = req.SplitTunnel;
  c.BypassLan = req.BypassLan;
  // The seconds are repeated in the warning text, so change both together.
  c.PingIntervalDuration = PingDuration(req.PingInterval, std::chrono::seconds(3),
                                        "Invalid PING_INTERVAL value: %s, using default 3 seconds");
  c.PingTimeoutDuration =
      PingDuration(req.PingTimeout, std::chrono::seconds(5), "Invalid PING_TIMEOUT value: %s, using default 5 seconds");
  // A request without these objects leaves the configuration's own initial values in place.
  if (req.Fingerprint.is_object()) c.InitialFingerprint = req.Fingerprint;
  if (req.Postures.is_object()) c.InitialPostures = req.Postures;
  c.EnableUAPI = false;
  return c;
}

void Client::registerAPICallbacks() {
  if (!localAPI_) return;
  auto& cb = localAPI_->callbacks();
  // The entry stops the API (which waits for its request tasks) before it lets the orchestrator go.
  Client* self = this;
  cb.onConnect = [self](const api::ConnectionRequest& req) { return self->handleAPIConnectRequest(req); };
  cb.onMetadataChange = [self](const api::MetadataChangeRequest& req) { return self->handleAPIMetadataChange(req); };
  // Stops the tunnel only; the daemon and its API go on running, unlike onExit.
  cb.onDisconnect = [self]() {
    logger::Info("Processing disconnect request via API");
    return self->StopTunnel();
  };
  cb.onExit = [self]() {
    logger::Info("Processing shutdown request via API");
    // The daemon exits either way; stopping the tunnel cannot fail (it always reports success).
    (void)self->StopTunnel();
    if (self->clientConfig_.OnExit) self->clientConfig_.OnExit();
    return Error();
  };
  cb.onRebind = [self]() {
    logger::Info("Processing rebind request via API");
    return self->RebindSocket();
  };
  cb.onPowerMode = [self](const api::PowerModeRequest& req) {
    logger::Info("Processing power mode change request via API: mode=%s", req.Mode);
    return self->SetPowerMode(req.Mode);
  };
  cb.onJITConnect = [self](const api::JITConnectionRequest& req) { return self->handleAPIJITConnectRequest(req); };
  // GetStatus takes the pair as received, then sent, and calls this before it locks the status.
  cb.onTrafficStats = [self]() { return self->GetTrafficStats(); };
  cb.onUserTokenChange = [self](const std::string& token) {
    self->SetUserToken(token);
    return Error();
  };
  // The reports go out as they are built, keys in their order; the API's encoder replaces invalid
  // UTF-8 in their texts (error texts, endpoints, names come from outside).
  cb.onDiagnose = [self](const async::Context& ctx) -> Result<nlohmann::ordered_json> {
    return ToJSON(self->RunDiagnostics(ctx));
  };
  cb.onRoutingRules = [self]() { return ToJSON(self->GetRoutingRules()); };
  localAPI_->SetProbeHandler([self](const async::Context& ctx) -> Error {
    auto pm = self->getPeerManager();
    // With no peer manager there is nothing to probe, and the probe counts as successful.
    if (!pm) return Error();
    return pm->TriggerProbe(ctx);
  });
}

Error Client::handleAPIConnectRequest(const api::ConnectionRequest& req) {
  // Logs the id and endpoint only; the secret and the user token stay out of the log.
  logger::Info("Received connection request via HTTP: id=%s, endpoint=%s", req.ID, req.Endpoint);
  TunnelConfig config = TunnelConfigFromRequest(req);
  if (!config.ID.empty() && !config.Secret.empty() && !config.Endpoint.empty()) {
    logger::Info("Starting tunnel with new credentials");
    // The restart's outcome is not part of the answer: the caller gets success, and a failure
    // reaches only the log. The task owns its config, because req is merely a reference to the
    // caller's request.
    goTask([this, config = std::move(config)] {
      if (Error err = RestartTunnel(config)) logger::Error("Failed to restart tunnel with new credentials: %v", err);
    });
  }
  return Error();
}

Error Client::handleAPIMetadataChange(const api::MetadataChangeRequest& req) {
  logger::Info("Received change metadata request via API");
  // A missing object keeps the current value, while an empty one, {}, is still an object and is
  // passed on.
  if (req.Fingerprint.is_object()) SetFingerprint(req.Fingerprint);
  if (req.Postures.is_object()) SetPostures(req.Postures);
  return Error();
}

Error Client::handleAPIJITConnectRequest(const api::JITConnectionRequest& req) {
  logger::Info("Processing JIT connect request via API: site=%s resource=%s", req.Site, req.Resource);
  auto ws = getWebsocket();
  // The request travels over the websocket, so without one it fails as unavailable.
  if (!ws) return Error::New("websocket client is not initialized", ErrorKind::kUnavailable);
  chains_.AskForResource(*ws, req.Site, req.Resource);
  // Success means that the request was handed over, not that access was granted.
  return Error();
}

std::pair<int64_t, int64_t> Client::GetTrafficStats() {
  // The engine pointer is copied under tunnelMu_ and used after the lock is released: a slow
  // driver call then does not block other users of the lock, and the shared pointer keeps the
  // engine alive if the tunnel stops meanwhile.
  std::shared_ptr<tunnel::TunnelEngine> engine;
  {
    std::lock_guard t(tunnelMu_);
    engine = tunnelEngine_;
  }
  // No engine, no driver and a failed read each give zeros, so the counters can fall back to 0 and
  // callers cannot tell an idle tunnel from an absent one.
  if (!engine) return {0, 0};
  auto driver = engine->Driver();
  if (!driver) {
    logger::Debug("[TRAFFIC_DEBUG] wgDriver is nil");
    return {0, 0};
  }
  auto stats = driver->GetTrafficStats();
  if (!stats.ok()) {
    logger::Debug("[TRAFFIC_DEBUG] GetTrafficStats err: %v", stats.error());
    return {0, 0};
  }
  return *stats;
}

Error Client::StartApi() {
  if (!localAPI_) return Error();
  if (Error err = localAPI_->Start()) return base::Errorf("failed to start API server: %w", err);
  return Error();
}

Error Client::StopApi() {
  if (localAPI_) {
    if (Error err = localAPI_->Stop()) return base::Errorf("failed to stop API server: %w", err);
  }
  // Comes last because stopping the API still writes log lines; it runs even when there is no API
  // to stop.
  CloseLogFile();
  return Error();
}

}  // namespace tavren::client
