// "client/sync": the server's full view of the run. `syncRelays` brings the hole-punch rotation to
// the relays sent, `Reconcile` the peer mesh to the sites sent (it is also what a
// repeated "client/wg/connect" with unchanged addresses does). Every item is applied on its own; a
// failing one is logged and the passes go on. Nothing is reported to the server: the next sync or
// connect reconciles again. Runs on the control channel's read task.
#include <map>

#include "daemon/client/site_message_handlers.h"
#include "daemon/client/payload_decode.h"
#include "daemon/client/site_values.h"
#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/site_check.h"

namespace tavren::client {

namespace {

// A relay value that would reach the punch datagrams (its address, the key they are sealed to).
Error CheckSyncRelay(const tunnel::Relay& r) {
  if (Error e = CheckEndpoint(r.Endpoint)) return base::Errorf("field endpoint: %w", e);
  if (Error e = peers::CheckPublicKey(r.PublicKey)) return base::Errorf("field publicKey: %w", e);
  return {};
}

}  // namespace

void SiteMessageHandlers::handleSync(const websocket::WSMessage& msg) {
  decode::LogReceived("Received sync message: %v", msg.Data);
  if (!admit("sync request", kRegistered)) return;
  // Unlike the other messages, a sync without a peer manager is a warning.
  if (!env_.peerManager()) {
    logger::Warn("Peer manager not initialized, ignoring sync request");
    return;
  }
  auto [data, err] = websocket::DecodeWSData<SyncData>(msg);
  if (err) {
    logger::Error("Error unmarshaling sync data: %v", err);
    return;
  }
  syncRelays(data.Relays);
  Reconcile(data.Sites, data.Relay);
}

void SiteMessageHandlers::syncRelays(const std::vector<tunnel::Relay>& expected) {
  auto hp = env_.holePunch();
  if (!hp) {
    logger::Warn("Hole punch manager not initialized, skipping relay sync");
    return;
  }
  std::map<std::string, tunnel::Relay> want;
  for (const auto& r : expected) {
    if (Error e = CheckSyncRelay(r)) {
      logger::Error("Sync: Refusing relay: %v", e);
      continue;
    }
    want[r.Endpoint] = r;
  }
  std::map<std::string, holepunch::Relay> have;
  for (auto& r : hp->GetRelays()) have[r.Endpoint] = std::move(r);

  for (const auto& [endpoint, r] : have) {
    if (want.count(endpoint)) continue;
    logger::Info("Sync: Removing relay %s (no longer in expected config)", endpoint);
    hp->RemoveRelay(endpoint);
  }
  for (const auto& [endpoint, r] : want) {
    const uint16_t port = r.RelayPort == 0 ? holepunch::kDefaultRelayPort : r.RelayPort;
    auto cur = have.find(endpoint);
    if (cur != have.end()) {
      const holepunch::Relay& c = cur->second;
      if (c.RelayPort == port && c.PublicKey == r.PublicKey && c.SiteIds == r.SiteIds) continue;
      // Punches to a stale port or sealed to a key the relay no longer has open nothing: the relay
      // is put back with what the server sends now (the rotation refreshes on the change).
      logger::Info("Sync: Updating relay %s (port, key or sites changed)", endpoint);
      hp->RemoveRelay(endpoint);
      hp->AddRelay(endpoint, port, r.PublicKey, r.SiteIds);
      continue;
    }
    logger::Info("Sync: Adding new relay %s", endpoint);
    if (hp->AddRelay(endpoint, port, r.PublicKey, r.SiteIds))
      logger::Info("Sync: Successfully added relay %s", endpoint);
    (void)hp->TriggerHolePunch();  // the punch task keeps trying anyway
  }
  logger::Info("Sync relays completed: processed %d expected relays, had %d current relays", want.size(), have.size());
}

void SiteMessageHandlers::Reconcile(const std::vector<ExpectedSite>& expected,
                                    const std::optional<RelayConfig>& relay) {
  auto pm = env_.peerManager();
  if (!pm) {
    logger::Warn("Peer manager not initialized, skipping site reconciliation");
    return;
  }
  if (env_.syncRelayGateway) env_.syncRelayGateway(relay);

  std::map<int64_t, ExpectedSite> want;
  for (const auto& e : expected) want[e.Site.SiteId] = e;
  std::map<int64_t, peers::SiteConfig> have;
  for (auto& s : pm->GetAllPeers()) have[s.SiteId] = std::move(s);
  auto hp = env_.holePunch();

  for (const auto& [id, site] : have) {
    if (want.count(id)) continue;
    logger::Info("Sync: Removing peer for site %d (no longer in expected config)", id);
    if (Error e = pm->RemovePeer(id)) {
      logger::Error("Sync: Failed to remove peer %d: %v", id, e);
      continue;
    }
    if (hp) {
      if (int n = hp->RemoveRelaysByPeer(id); n > 0) {
        logger::Info("Sync: Removed %d relays associated with peer %d from hole punch rotation", n, id);
      }
    }
  }

  for (auto& [id, e] : want) {
    auto cur = have.find(id);
    if (cur != have.end()) {
      // Compared as the peer manager would keep it: the stored record lacks every item refused
      // before, so a site still sent with a refused alias or subnet must not count as changed.
      if (CheckSiteValues(e.Site)) continue;  // logged, naming the field
      peers::DropRefusedItems(e.Site);        // logged, naming each item
      if (!SiteDiffers(cur->second, e)) continue;
      logger::Info("Sync: Updating peer for site %d", id);
      if (Error err = pm->UpdatePeer(MergeSiteUpdate(cur->second, e))) {
        logger::Error("Sync: Failed to update peer %d: %v", id, err);
        continue;
      }
      if (!e.Site.Endpoint.empty() && e.Site.Endpoint != cur->second.Endpoint) {
        logger::Info("Sync: Endpoint changed for site %d, triggering holepunch to refresh NAT mappings", id);
        if (hp) {
          (void)hp->TriggerHolePunch();  // logs its own failures; the punch task keeps trying anyway
          hp->ResetServerHolepunchInterval();
        }
      }
      logger::Info("Sync: Successfully updated peer for site %d", id);
    } else if (!e.Site.PublicKey.empty()) {
      logger::Info("Sync: Adding new peer for site %d", id);
      if (hp) {
        (void)hp->TriggerHolePunch();  // logs its own failures; the punch task keeps trying anyway
        hp->ResetServerHolepunchInterval();
      }
      // The server answers with "client/wg/peer/add" under this chain, which adds the site.
      if (auto ws = env_.channel()) chains_.StartPeerAdd(*ws, id, "sync-" + std::to_string(id));
    } else {
      logger::Debug("Sync: Registering aliases for JIT-only site %d", id);
      if (CheckSiteValues(e.Site)) continue;  // logged, naming the field
      if (Error err = pm->AddPeer(e.Site))
        logger::Error("Sync: Failed to register aliases for JIT site %d: %v", id, err);
    }
  }
  logger::Info("Sync completed: processed %d expected peers, had %d current peers", want.size(), have.size());
}

}  // namespace tavren::client
