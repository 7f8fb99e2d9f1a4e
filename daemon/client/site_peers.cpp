// The run's sites as the orchestrator wires them: the run's components that the site messages reach,
// and one site of a connect message joining the peer mesh, with its "/status" entry. The entry is
// shown from the start (the site is connecting) and withdrawn when the peer manager refuses the site
// or the driver refuses its peer: "/status" never lists a site that has no peer, and a later rebuild
// has nothing of it to keep.
#include "daemon/client/client.h"
#include "daemon/client/site_values.h"
#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/peer_manager.h"
#include "daemon/internal/util/util.h"

namespace tavren::client {

SiteMessageHandlers::Env Client::siteHandlersEnv() {
  SiteMessageHandlers::Env env;
  env.tunnelRunning = [this] { return tunnelRunning_.load(); };
  env.registered = [this] { return registered_.load(); };
  env.peerManager = [this] { return getPeerManager(); };
  env.holePunch = [this] { return getHolePunchManager(); };
  env.channel = [this] { return getWebsocket(); };
  env.resolvePublic = [this](const std::string& endpoint) -> Result<std::string> {
    std::vector<std::string> servers;
    {
      std::shared_lock r(tunnelConfigMu_);
      servers = tunnelConfig_.PublicDNS;
    }
    return deps_.resolve ? deps_.resolve(endpoint, servers) : util::ResolveDomainUpstream(endpoint, servers);
  };
  if (localAPI_) {
    env.relayStatus = [api = localAPI_](int siteId, const std::string& endpoint, bool relayed) {
      api->UpdatePeerRelayStatus(siteId, endpoint, relayed);
    };
  }
  env.syncRelayGateway = [this](const std::optional<RelayConfig>& relay) { syncRelayConnection(relay); };
  return env;
}

void Client::addSitePeer(peers::PeerManager& pm, const peers::SiteConfig& offered, bool forceRelay) {
  peers::SiteConfig site = offered;
  if (CheckSiteValues(site)) return;  // logged, naming the field
  const bool withStatus = !site.PublicKey.empty() && peerStatus_;
  if (withStatus) {
    const bool relayed = !site.RelayEndpoint.empty() || forceRelay;
    peerStatus_->AddPeerStatus(site.SiteId, site.Name, false, Duration{0},
                               site.RelayEndpoint.empty() ? site.Endpoint : site.RelayEndpoint, relayed, false);
  }
  if (Error err = pm.AddPeer(site)) {
    logger::Error("Failed to add peer %d (%s): %v", site.SiteId, site.PublicKey, err);
    if (withStatus) peerStatus_->RemovePeerStatus(site.SiteId);
    return;
  }
  logger::Info("Configured peer %s", site.PublicKey);
}

}  // namespace tavren::client
