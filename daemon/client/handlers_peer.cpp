// The server's messages that change one site of a running tunnel ("client/wg/peer/add", "/remove",
// "/update"), acknowledge the peer monitor's LAN requests ("/local", "/unlocal") and walk a site
// through its on-demand setup ("/holepunch/site/add", "/chain/cancel"). Each runs on the control
// channel's read task; failures are logged and the message dropped, nothing is answered.
#include "daemon/client/site_message_handlers.h"
#include "daemon/client/payload_decode.h"
#include "daemon/client/site_values.h"
#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/monitor/peer_monitor.h"
#include "daemon/internal/peers/site_check.h"
#include "platform/base/json.h"

namespace tavren::client {

// The peer is added only after admission, decoding, the key test and the value check have all
// passed. A failure at any of them drops the message with the peer set untouched.
void SiteMessageHandlers::handleWgPeerAdd(const websocket::WSMessage& msg) {
  decode::LogReceived("Received add-peer message: %s", msg.Data);
  auto admitted = admit("add-peer message", kRunning | kRegistered | kPeerManager);
  if (!admitted) return;
  auto& pm = admitted.pm;
  auto [data, err] = websocket::DecodeWSData<siteConfigWithChain>(msg);
  if (err) {
    logger::Error("Error unmarshaling add data: %v", err);
    return;
  }
  // Runs ahead of the key and value checks, so the answer is reported to its chain even when the
  // site it carries is then skipped or refused.
  chains_.EndForPeerAdd(data.ChainId);
  peers::SiteConfig& site = data.Site.Site;
  // Tested before CheckSiteValues, so a site without a key yet ends in a warning and neither asks
  // for a punch nor reaches AddPeer.
  if (site.PublicKey.empty()) {
    logger::Warn("Skipping add-peer for site %d (%s): no public key available (site may not be connected)", site.SiteId,
                 site.Name);
    return;
  }
  if (CheckSiteValues(site)) return;                             // logged, naming the field
  // The result is dropped on purpose: a run without a hole-punch manager, or a punch that fails,
  // must still add the peer.
  if (auto hp = env_.holePunch()) (void)hp->TriggerHolePunch();  // the punch task keeps trying anyway
  // A failed add returns before SiteArrived, so a pending on-demand mark stays in place for a site
  // that is not there.
  if (Error e = pm->AddPeer(site)) {
    logger::Error("Failed to add peer: %v", e);
    return;
  }
  logger::Info("Successfully added peer for site %d", site.SiteId);
  // The site is here, whichever way it came: a pending on-demand mark would otherwise refuse its
  // lookups once the site goes again.
  chains_.SiteArrived(site.SiteId);
}

// The peer goes first and its relays second. If RemovePeer fails, the handler returns early and
// the site's relays stay in the punch rotation.
void SiteMessageHandlers::handleWgPeerRemove(const websocket::WSMessage& msg) {
  decode::LogReceived("Received remove-peer message: %s", msg.Data);
  auto admitted = admit("remove-peer message", kRunning | kRegistered | kPeerManager);
  if (!admitted) return;
  auto& pm = admitted.pm;
  auto [data, err] = websocket::DecodeWSData<peers::PeerRemove>(msg);
  if (err) {
    logger::Error("Error unmarshaling remove data: %v", err);
    return;
  }
  if (Error e = pm->RemovePeer(data.SiteId)) {
    logger::Error("Failed to remove peer: %v", e);
    return;
  }
  if (auto hp = env_.holePunch()) {
    // Zero is an ordinary result, for a site with no relay in the rotation, and is not logged.
    if (int n = hp->RemoveRelaysByPeer(data.SiteId); n > 0) {
      logger::Info("Removed %d relays associated with peer %d from hole punch rotation", n, data.SiteId);
    }
  }
  logger::Info("Successfully removed peer for site %d", data.SiteId);
}

// Changes a peer that is already there and never creates one: an unknown site id ends in a
// warning. The message is merged into the stored configuration through MergeSiteUpdate, and the
// merged result goes to UpdatePeer.
void SiteMessageHandlers::handleWgPeerUpdate(const websocket::WSMessage& msg) {
  decode::LogReceived("Received update-peer message: %s", msg.Data);
  auto admitted = admit("update-peer message", kRunning | kRegistered | kPeerManager);
  if (!admitted) return;
  auto& pm = admitted.pm;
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
  // Checks the values of the message itself, before the merge, so a refused field never reaches
  // the stored peer.
  if (CheckSiteValues(data.Site)) return;  // logged, naming the field
  if (Error e = pm->UpdatePeer(MergeSiteUpdate(*stored, data))) {
    logger::Error("Failed to update peer: %v", e);
    return;
  }
  // The test relies on stored still holding the endpoint from before UpdatePeer. An empty endpoint
  // counts as no change: with "a:1" stored, an update with "" or "a:1" asks for no punch, while
  // "b:1" does. The texts are compared, so another spelling of the same host counts as a change.
  if (!data.Site.Endpoint.empty() && data.Site.Endpoint != stored->Endpoint) {
    logger::Info("Endpoint changed for site %d, triggering holepunch to refresh NAT mappings", data.Site.SiteId);
    if (auto hp = env_.holePunch()) {
      (void)hp->TriggerHolePunch();  // logs its own failures; the punch task keeps trying anyway
      hp->ResetServerHolepunchInterval();
    }
  }
  logger::Info("Successfully updated peer for site %d", data.Site.SiteId);
}

// Needs only the peer manager, not the running and registered states that add, remove and update
// ask for, since all it does is cancel a repeated request by its chain id.
void SiteMessageHandlers::handleWgPeerLocal(const websocket::WSMessage& msg) {
  decode::LogReceived("Received local-peer ack message: %s", msg.Data);
  auto admitted = admit("local ack message", kPeerManager);
  if (!admitted) return;
  auto& pm = admitted.pm;
  auto [data, err] = websocket::DecodeWSData<localPeerAckWithChain>(msg);
  if (err) {
    logger::Error("Error unmarshaling local ack data: %v", err);
    return;
  }
  if (auto m = pm->GetPeerMonitor()) m->CancelLocalSend(data.ChainId);
}

// Takes the same path as the local acknowledgement, down to CancelLocalSend, so the chain id alone
// tells which request is meant.
void SiteMessageHandlers::handleWgPeerUnlocal(const websocket::WSMessage& msg) {
  decode::LogReceived("Received unlocal-peer ack message: %s", msg.Data);
  auto admitted = admit("unlocal ack message", kPeerManager);
  if (!admitted) return;
  auto& pm = admitted.pm;
  auto [data, err] = websocket::DecodeWSData<localPeerAckWithChain>(msg);
  if (err) {
    logger::Error("Error unmarshaling unlocal ack data: %v", err);
    return;
  }
  if (auto m = pm->GetPeerMonitor()) m->CancelLocalSend(data.ChainId);
}

// Prepares an on-demand site without adding the peer: it puts the relay into the punch rotation
// and starts the add request, and the peer itself is left to handleWgPeerAdd. Admission is asked
// twice, first for the running tunnel alone and later for the peer manager.
void SiteMessageHandlers::handleWgPeerHolepunchAddSite(const websocket::WSMessage& msg) {
  decode::LogReceived("Received peer-handshake message: %s", msg.Data);
  if (!admit("peer-handshake message", kRunning)) return;
  auto [data, err] = websocket::DecodeWSData<peerHandshakePayload>(msg);
  if (err) {
    logger::Error("Error unmarshaling handshake data: %v", err);
    return;
  }
  chains_.EndForHandshake(data.SiteId, data.ChainId);
  // The chain ends even when the run has no peer manager to add the site to.
  auto admitted = admit("peer-handshake message", kPeerManager);
  if (!admitted) return;
  auto& pm = admitted.pm;
  // A site that is already a peer needs no relay and no add request, so the punch rotation is left
  // as it is.
  if (pm->GetPeer(data.SiteId)) {
    logger::Warn("Peer with site ID %d already added", data.SiteId);
    return;
  }
  const auto& relay = data.Relay;
  // relayErr keeps the first failure, and the key is checked only when the endpoint passed. A
  // refused relay does not end the handler: it only skips the punch block below, and the add
  // request can still go out.
  Error relayErr = CheckEndpoint(relay.Endpoint);
  if (relayErr) {
    logger::Error("Refusing relay of handshake for site %d: field relay.endpoint: %v", data.SiteId, relayErr);
  } else if ((relayErr = peers::CheckPublicKey(relay.PublicKey))) {
    logger::Error("Refusing relay of handshake for site %d: field relay.publicKey: %v", data.SiteId, relayErr);
  }
  if (auto hp = env_.holePunch(); hp && !relayErr) {
    // Port 0 stands for "none given" and becomes kDefaultRelayPort; any other value is used as it
    // came.
    const uint16_t port = relay.RelayPort == 0 ? holepunch::kDefaultRelayPort : relay.RelayPort;
    // False is taken as "already in the rotation". The trigger and the interval reset below run
    // either way, so a repeated handshake still asks for a punch.
    if (hp->AddRelay(relay.Endpoint, port, relay.PublicKey, {data.SiteId})) {
      logger::Info("Added relay %s to holepunch rotation for handshake", relay.Endpoint);
    } else {
      logger::Debug("Relay %s already in holepunch rotation", relay.Endpoint);
    }
    (void)hp->TriggerHolePunch();  // the punch task keeps trying anyway
    hp->ResetServerHolepunchInterval();
  }
  // The add request needs an id by which a later answer or cancel message can name it, so an empty
  // one is replaced by a fresh one.
  const std::string chainId = data.ChainId.empty() ? generateChainId() : data.ChainId;
  if (auto ws = env_.channel()) chains_.StartPeerAdd(*ws, data.SiteId, chainId);
  logger::Info("Initiated handshake for site %d with relay %s", data.SiteId, relay.Endpoint);
}

// Asks for no admission, unlike the other handlers here: cancelling a chain uses neither the
// tunnel nor the peer manager.
void SiteMessageHandlers::handleCancelChain(const websocket::WSMessage& msg) {
  decode::LogReceived("Received cancel-chain message: %s", msg.Data);
  auto [data, err] = websocket::DecodeWSData<cancelChainPayload>(msg);
  if (err) {
    logger::Error("Error unmarshaling cancel-chain data: %v", err);
    return;
  }
  // An empty id names no chain, so it is stopped here and never reaches Cancel.
  if (data.ChainId.empty()) {
    logger::Warn("Received cancel-chain message with no chainId");
    return;
  }
  if (chains_.Cancel(data.ChainId)) {
    logger::Info("Cancelled chain %s", data.ChainId);
  } else {
    logger::Warn("Cancel-chain: no active sender found for chain %s", data.ChainId);
  }
}

}  // namespace tavren::client
