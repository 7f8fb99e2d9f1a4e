// The server's messages that change one site of a running tunnel ("client/wg/peer/add", "/remove",
// "/update"), acknowledge the peer monitor's LAN requests ("/local", "/unlocal") and walk a site
// through its on-demand setup ("/holepunch/site/add", "/chain/cancel"). Each runs on the control
// channel's read task; failures are logged and the message dropped, nothing is answered.
#include "daemon/client/client.h"
#include "daemon/client/payload_decode.h"
#include "daemon/client/site_values.h"
#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "daemon/internal/peers/site_check.h"
#include "platform/base/json.h"

namespace tavren::client {


void Client::registerSiteHandlers(tunnel::ControlSignaler& ws) {
  using Handler = void (Client::*)(const websocket::WSMessage&);
  static const std::pair<const char*, Handler> kHandlers[] = {
      {"client/wg/peer/add", &Client::handleWgPeerAdd},
      {"client/wg/peer/remove", &Client::handleWgPeerRemove},
      {"client/wg/peer/update", &Client::handleWgPeerUpdate},
      {"client/wg/peer/relay", &Client::handleWgPeerRelay},
      {"client/wg/peer/unrelay", &Client::handleWgPeerUnrelay},
      {"client/wg/peer/local", &Client::handleWgPeerLocal},
      {"client/wg/peer/unlocal", &Client::handleWgPeerUnlocal},
      {"client/wg/peer/data/add", &Client::handleWgPeerAddData},
      {"client/wg/peer/data/remove", &Client::handleWgPeerRemoveData},
      {"client/wg/peer/data/update", &Client::handleWgPeerUpdateData},
      {"client/wg/peer/holepunch/site/add", &Client::handleWgPeerHolepunchAddSite},
      {"client/wg/peer/chain/cancel", &Client::handleCancelChain},
      {"client/sync", &Client::handleSync},
  };
  for (const auto& [type, handler] : kHandlers) {
    ws.RegisterHandler(type, [this, h = handler](const websocket::WSMessage& m) { (this->*h)(m); });
  }
}

void Client::handleWgPeerAdd(const websocket::WSMessage& msg) {
  decode::LogReceived("Received add-peer message: %s", msg.Data);
  if (!tunnelRunning_.load()) {
    logger::Debug("Tunnel stopped, ignoring add-peer message");
    return;
  }
  if (!registered_.load()) {
    logger::Warn("Not connected, ignoring add-peer message");
    return;
  }
  auto pm = getPeerManager();
  if (!pm) {
    logger::Debug("Ignoring add-peer message: peerManager is nil (shutdown in progress)");
    return;
  }
  auto [data, err] = websocket::DecodeWSData<siteConfigWithChain>(msg);
  if (err) {
    logger::Error("Error unmarshaling add data: %v", err);
    return;
  }
  {
    std::lock_guard p(peerSendMu_);
    if (!data.ChainId.empty()) {
      stopPeerInitLocked(data.ChainId);
      stopPeerSendLocked(data.ChainId);
    } else {
      for (auto& [id, stop] : stopPeerSends_)
        if (stop) stop();
      stopPeerSends_.clear();
    }
  }
  peers::SiteConfig& site = data.Site.Site;
  if (site.PublicKey.empty()) {
    logger::Warn("Skipping add-peer for site %d (%s): no public key available (site may not be connected)",
                 site.SiteId, site.Name);
    return;
  }
  if (CheckSiteValues(site)) return;  // logged, naming the field
  if (auto hp = getHolePunchManager()) (void)hp->TriggerHolePunch();  // the punch task keeps trying anyway
  if (Error e = pm->AddPeer(site)) {
    logger::Error("Failed to add peer: %v", e);
    return;
  }
  logger::Info("Successfully added peer for site %d", site.SiteId);
  // The site is here, whichever way it came: a pending on-demand mark would otherwise refuse its
  // lookups once the site goes again.
  std::lock_guard p(peerSendMu_);
  clearJITPendingLocked(site.SiteId);
}

void Client::handleWgPeerRemove(const websocket::WSMessage& msg) {
  decode::LogReceived("Received remove-peer message: %s", msg.Data);
  if (!tunnelRunning_.load()) {
    logger::Debug("Tunnel stopped, ignoring remove-peer message");
    return;
  }
  if (!registered_.load()) {
    logger::Warn("Not connected, ignoring remove-peer message");
    return;
  }
  auto pm = getPeerManager();
  if (!pm) {
    logger::Debug("Ignoring remove-peer message: peerManager is nil (shutdown in progress)");
    return;
  }
  auto [data, err] = websocket::DecodeWSData<peers::PeerRemove>(msg);
  if (err) {
    logger::Error("Error unmarshaling remove data: %v", err);
    return;
  }
  if (Error e = pm->RemovePeer(data.SiteId)) {
    logger::Error("Failed to remove peer: %v", e);
    return;
  }
  if (auto hp = getHolePunchManager()) {
    if (int n = hp->RemoveRelaysByPeer(data.SiteId); n > 0) {
      logger::Info("Removed %d relays associated with peer %d from hole punch rotation", n, data.SiteId);
    }
  }
  logger::Info("Successfully removed peer for site %d", data.SiteId);
}

void Client::handleWgPeerUpdate(const websocket::WSMessage& msg) {
  decode::LogReceived("Received update-peer message: %s", msg.Data);
  if (!tunnelRunning_.load()) {
    logger::Debug("Tunnel stopped, ignoring update-peer message");
    return;
  }
  if (!registered_.load()) {
    logger::Warn("Not connected, ignoring update-peer message");
    return;
  }
  auto pm = getPeerManager();
  if (!pm) {
    logger::Debug("Ignoring update-peer message: peerManager is nil (shutdown in progress)");
    return;
  }
  auto [data, err] = websocket::DecodeWSData<ExpectedSite>(msg);
  if (err) {
    logger::Error("Error unmarshaling update data: %v", err);
    return;
  }
  auto stored = pm->GetPeer(data.Site.SiteId);
  if (!stored) {
    logger::Warn("Peer with site ID %d not found", data.Site.SiteId);
    return;
  }
  if (CheckSiteValues(data.Site)) return;  // logged, naming the field
  if (Error e = pm->UpdatePeer(MergeSiteUpdate(*stored, data))) {
    logger::Error("Failed to update peer: %v", e);
    return;
  }
  if (!data.Site.Endpoint.empty() && data.Site.Endpoint != stored->Endpoint) {
    logger::Info("Endpoint changed for site %d, triggering holepunch to refresh NAT mappings", data.Site.SiteId);
    if (auto hp = getHolePunchManager()) {
      (void)hp->TriggerHolePunch();
      hp->ResetServerHolepunchInterval();
    }
  }
  logger::Info("Successfully updated peer for site %d", data.Site.SiteId);
}

void Client::handleWgPeerLocal(const websocket::WSMessage& msg) {
  decode::LogReceived("Received local-peer ack message: %s", msg.Data);
  auto pm = getPeerManager();
  if (!pm) {
    logger::Debug("Ignoring local ack message: peerManager is nil (shutdown in progress)");
    return;
  }
  auto [data, err] = websocket::DecodeWSData<localPeerAckWithChain>(msg);
  if (err) {
    logger::Error("Error unmarshaling local ack data: %v", err);
    return;
  }
  if (auto m = pm->GetPeerMonitor()) m->CancelLocalSend(data.ChainId);
}

void Client::handleWgPeerUnlocal(const websocket::WSMessage& msg) {
  decode::LogReceived("Received unlocal-peer ack message: %s", msg.Data);
  auto pm = getPeerManager();
  if (!pm) {
    logger::Debug("Ignoring unlocal ack message: peerManager is nil (shutdown in progress)");
    return;
  }
  auto [data, err] = websocket::DecodeWSData<localPeerAckWithChain>(msg);
  if (err) {
    logger::Error("Error unmarshaling unlocal ack data: %v", err);
    return;
  }
  if (auto m = pm->GetPeerMonitor()) m->CancelLocalSend(data.ChainId);
}

void Client::handleWgPeerHolepunchAddSite(const websocket::WSMessage& msg) {
  decode::LogReceived("Received peer-handshake message: %s", msg.Data);
  if (!tunnelRunning_.load()) {
    logger::Debug("Tunnel stopped, ignoring peer-handshake message");
    return;
  }
  auto [data, err] = websocket::DecodeWSData<peerHandshakePayload>(msg);
  if (err) {
    logger::Error("Error unmarshaling handshake data: %v", err);
    return;
  }
  {
    std::lock_guard p(peerSendMu_);
    if (!data.ChainId.empty()) {
      stopPeerInitLocked(data.ChainId);
      jitPendingSites_.erase(data.SiteId);
      jitPendingSince_.erase(data.SiteId);
    } else {
      // Every init sender is stopped, so no mark has a request behind it any more: keeping them
      // would refuse their sites' lookups until the marks run out.
      for (auto& [id, stop] : stopPeerInits_)
        if (stop) stop();
      stopPeerInits_.clear();
      jitPendingSites_.clear();
      jitPendingSince_.clear();
    }
  }
  auto pm = getPeerManager();
  if (!pm) {
    logger::Debug("Ignoring peer-handshake message: peerManager is nil (shutdown in progress)");
    return;
  }
  if (pm->GetPeer(data.SiteId)) {
    logger::Warn("Peer with site ID %d already added", data.SiteId);
    return;
  }
  const auto& relay = data.Relay;
  Error relayErr = CheckEndpoint(relay.Endpoint);
  if (relayErr) {
    logger::Error("Refusing relay of handshake for site %d: field relay.endpoint: %v", data.SiteId, relayErr);
  } else if ((relayErr = peers::CheckPublicKey(relay.PublicKey))) {
    logger::Error("Refusing relay of handshake for site %d: field relay.publicKey: %v", data.SiteId, relayErr);
  }
  if (auto hp = getHolePunchManager(); hp && !relayErr) {
    const uint16_t port = relay.RelayPort == 0 ? holepunch::kDefaultRelayPort : relay.RelayPort;
    if (hp->AddRelay(relay.Endpoint, port, relay.PublicKey, {data.SiteId})) {
      logger::Info("Added relay %s to holepunch rotation for handshake", relay.Endpoint);
    } else {
      logger::Debug("Relay %s already in holepunch rotation", relay.Endpoint);
    }
    (void)hp->TriggerHolePunch();  // the punch task keeps trying anyway
    hp->ResetServerHolepunchInterval();
  }
  const std::string chainId = data.ChainId.empty() ? generateChainId() : data.ChainId;
  if (auto ws = getWebsocket()) {
    std::lock_guard p(peerSendMu_);
    startPeerAddSenderLocked(*ws, data.SiteId, chainId);
  }
  logger::Info("Initiated handshake for site %d with relay %s", data.SiteId, relay.Endpoint);
}

void Client::handleCancelChain(const websocket::WSMessage& msg) {
  decode::LogReceived("Received cancel-chain message: %s", msg.Data);
  auto [data, err] = websocket::DecodeWSData<cancelChainPayload>(msg);
  if (err) {
    logger::Error("Error unmarshaling cancel-chain data: %v", err);
    return;
  }
  if (data.ChainId.empty()) {
    logger::Warn("Received cancel-chain message with no chainId");
    return;
  }
  std::lock_guard p(peerSendMu_);
  const bool hadInit = stopPeerInitLocked(data.ChainId);
  for (auto it = jitPendingSites_.begin(); it != jitPendingSites_.end(); ++it) {
    if (it->second != data.ChainId) continue;
    jitPendingSince_.erase(it->first);
    jitPendingSites_.erase(it);
    break;
  }
  const bool hadSend = stopPeerSendLocked(data.ChainId);
  if (hadInit || hadSend) {
    logger::Info("Cancelled chain %s", data.ChainId);
  } else {
    logger::Warn("Cancel-chain: no active sender found for chain %s", data.ChainId);
  }
}

}  // namespace tavren::client
