// The server's answers to the peer monitor's relay requests: "client/wg/peer/relay" points a site at
// the relay it names, "client/wg/peer/unrelay" brings it back to its direct endpoint. Both cancel the
// repeated request they answer by its chain identifier. They run on the control channel's read task.
#include "daemon/client/client.h"
#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "daemon/internal/peers/ranges.h"
#include "daemon/internal/util/util.h"
#include "platform/base/format.h"

namespace tavren::client {

namespace {

// A key that is absent or null keeps the zero value; any other type is refused.
template <typename T>
void optionalField(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    out = it->template get<std::string>();
  } else {
    if (!it->is_number_integer()) {
      throw nlohmann::json::type_error::create(302, base::Sprintf("%s is not an integer", key), &j);
    }
    auto v = it->template get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      throw nlohmann::json::out_of_range::create(406, base::Sprintf("%s out of range", key), &j);
    }
    out = static_cast<T>(v);
  }
}

void requireObject(const nlohmann::json& j) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "data is not an object", &j);
}

}  // namespace

struct relayPeerWithChain {
  int64_t SiteId = 0;
  std::string RelayEndpoint;
  uint16_t RelayPort = 0;
  std::string ChainId;
};
void from_json(const nlohmann::json& j, relayPeerWithChain& d) {
  requireObject(j);
  optionalField(j, "siteId", d.SiteId);
  optionalField(j, "relayEndpoint", d.RelayEndpoint);
  optionalField(j, "relayPort", d.RelayPort);
  optionalField(j, "chainId", d.ChainId);
}

struct unrelayPeerWithChain {
  int64_t SiteId = 0;
  std::string Endpoint;
  std::string ChainId;
};
void from_json(const nlohmann::json& j, unrelayPeerWithChain& d) {
  requireObject(j);
  optionalField(j, "siteId", d.SiteId);
  optionalField(j, "endpoint", d.Endpoint);
  optionalField(j, "chainId", d.ChainId);
}

void Client::registerRelayHandlers(tunnel::ControlSignaler& ws) {
  ws.RegisterHandler("client/wg/peer/relay", [this](const websocket::WSMessage& m) { handleWgPeerRelay(m); });
  ws.RegisterHandler("client/wg/peer/unrelay", [this](const websocket::WSMessage& m) { handleWgPeerUnrelay(m); });
}

Result<std::string> Client::resolvePublic(const std::string& endpoint) {
  std::vector<std::string> servers;
  {
    std::shared_lock r(tunnelConfigMu_);
    servers = tunnelConfig_.PublicDNS;
  }
  return deps_.resolve ? deps_.resolve(endpoint, servers) : util::ResolveDomainUpstream(endpoint, servers);
}

void Client::handleWgPeerRelay(const websocket::WSMessage& msg) {
  logger::Debug("Received relay-peer message: %s", websocket::redactLogValue(msg.Data).dump());
  auto pm = getPeerManager();
  if (!pm) {
    logger::Debug("Ignoring relay message: peerManager is nil (shutdown in progress)");
    return;
  }
  auto [data, err] = websocket::DecodeWSData<relayPeerWithChain>(msg);
  if (err) {
    logger::Error("Error unmarshaling relay data: %v", err);
    return;
  }
  if (auto m = pm->GetPeerMonitor()) m->CancelRelaySend(data.ChainId);
  auto resolved = resolvePublic(data.RelayEndpoint);
  if (!resolved.ok()) {
    logger::Error("Failed to resolve primary relay endpoint: %v", resolved.error());
    return;
  }
  // The relay message carries the port apart; a port in the endpoint text is not the one to use.
  std::string host = *resolved, port;
  if (!util::detail::SplitHostPort(*resolved, &host, &port)) host = *resolved;
  if (localAPI_) localAPI_->UpdatePeerRelayStatus(static_cast<int>(data.SiteId), data.RelayEndpoint, true);
  pm->RelayPeer(static_cast<int>(data.SiteId), host, data.RelayPort);
  if (auto hp = getHolePunchManager()) (void)hp->TriggerHolePunch();  // the punch task keeps trying anyway
}

void Client::handleWgPeerUnrelay(const websocket::WSMessage& msg) {
  logger::Debug("Received unrelay-peer message: %s", websocket::redactLogValue(msg.Data).dump());
  auto pm = getPeerManager();
  if (!pm) {
    logger::Debug("Ignoring unrelay message: peerManager is nil (shutdown in progress)");
    return;
  }
  auto [data, err] = websocket::DecodeWSData<unrelayPeerWithChain>(msg);
  if (err) {
    logger::Error("Error unmarshaling relay data: %v", err);
    return;
  }
  if (auto m = pm->GetPeerMonitor()) m->CancelRelaySend(data.ChainId);
  std::string target;
  if (!data.Endpoint.empty()) {
    // An endpoint without port is the site's WireGuard port, as everywhere else.
    auto resolved = resolvePublic(peers::formatEndpoint(data.Endpoint));
    if (!resolved.ok()) {
      logger::Warn("Failed to resolve primary relay endpoint %q: %v", data.Endpoint, resolved.error());
      return;
    }
    target = *resolved;
  } else {
    logger::Debug("Unrelay message for site %d has empty endpoint; clearing relay state directly", data.SiteId);
  }
  if (localAPI_) localAPI_->UpdatePeerRelayStatus(static_cast<int>(data.SiteId), data.Endpoint, false);
  (void)pm->UnRelayPeer(static_cast<int>(data.SiteId), target);  // logged by the peer manager
}

}  // namespace tavren::client
