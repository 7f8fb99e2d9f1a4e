// The server's answers to the peer monitor's relay requests: "client/wg/peer/relay" points a site at
// the relay it names, "client/wg/peer/unrelay" brings it back to its direct endpoint. Both cancel the
// repeated request they answer by its chain identifier. They run on the control channel's read task.
#include "daemon/client/site_message_handlers.h"
#include "daemon/client/payload_decode.h"
#include "daemon/client/site_values.h"
#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "daemon/internal/peers/ranges.h"
#include "daemon/internal/util/util.h"
#include "platform/base/format.h"
#include "platform/base/json.h"
#include "platform/netaddr/hostport.h"

namespace tavren::client {

struct relayPeerWithChain {
  int64_t SiteId = 0;
  std::string RelayEndpoint;
  uint16_t RelayPort = 0;
  std::string ChainId;
};
void DecodeFields(base::JSONFields& f, relayPeerWithChain& d) {
  f.Read("siteId", d.SiteId)
      .Read("relayEndpoint", d.RelayEndpoint)
      .Read("relayPort", d.RelayPort)
      .Read("chainId", d.ChainId);
}

struct unrelayPeerWithChain {
  int64_t SiteId = 0;
  std::string Endpoint;
  std::string ChainId;
};
void DecodeFields(base::JSONFields& f, unrelayPeerWithChain& d) {
  f.Read("siteId", d.SiteId).Read("endpoint", d.Endpoint).Read("chainId", d.ChainId);
}

void SiteMessageHandlers::handleWgPeerRelay(const websocket::WSMessage& msg) {
  decode::LogReceived("Received relay-peer message: %s", msg.Data);
  auto admitted = admit("relay message", kPeerManager);
  if (!admitted) return;
  auto& pm = admitted.pm;
  auto [data, err] = websocket::DecodeWSData<relayPeerWithChain>(msg);
  if (err) {
    logger::Error("Error unmarshaling relay data: %v", err);
    return;
  }
  if (auto m = pm->GetPeerMonitor()) m->CancelRelaySend(data.ChainId);
  if (Error bad = CheckEndpoint(data.RelayEndpoint)) {
    logger::Error("Refusing relay message for site %d: field relayEndpoint: %v", data.SiteId, bad);
    return;
  }
  auto resolved = env_.resolvePublic(data.RelayEndpoint);
  if (!resolved.ok()) {
    logger::Error("Failed to resolve primary relay endpoint: %v", resolved.error());
    return;
  }
  // The relay message carries the port apart; a port in the endpoint text is not the one to use.
  auto split = netaddr::SplitHostPort(*resolved);
  const std::string host = split.ok() ? split->host : *resolved;
  if (env_.relayStatus) env_.relayStatus(static_cast<int>(data.SiteId), data.RelayEndpoint, true);
  pm->RelayPeer(static_cast<int>(data.SiteId), host, data.RelayPort);
  if (auto hp = env_.holePunch()) (void)hp->TriggerHolePunch();  // the punch task keeps trying anyway
}

void SiteMessageHandlers::handleWgPeerUnrelay(const websocket::WSMessage& msg) {
  decode::LogReceived("Received unrelay-peer message: %s", msg.Data);
  auto admitted = admit("unrelay message", kPeerManager);
  if (!admitted) return;
  auto& pm = admitted.pm;
  auto [data, err] = websocket::DecodeWSData<unrelayPeerWithChain>(msg);
  if (err) {
    logger::Error("Error unmarshaling relay data: %v", err);
    return;
  }
  if (auto m = pm->GetPeerMonitor()) m->CancelRelaySend(data.ChainId);
  std::string target;
  if (!data.Endpoint.empty()) {
    if (Error bad = CheckEndpoint(data.Endpoint)) {
      logger::Error("Refusing unrelay message for site %d: field endpoint: %v", data.SiteId, bad);
      return;
    }
    // An endpoint without port is the site's WireGuard port, as everywhere else.
    auto resolved = env_.resolvePublic(peers::formatEndpoint(data.Endpoint));
    if (!resolved.ok()) {
      logger::Warn("Failed to resolve primary relay endpoint %q: %v", data.Endpoint, resolved.error());
      return;
    }
    target = *resolved;
  } else {
    logger::Debug("Unrelay message for site %d has empty endpoint; clearing relay state directly", data.SiteId);
  }
  if (env_.relayStatus) env_.relayStatus(static_cast<int>(data.SiteId), data.Endpoint, false);
  (void)pm->UnRelayPeer(static_cast<int>(data.SiteId), target);  // logged by the peer manager
}

}  // namespace tavren::client
