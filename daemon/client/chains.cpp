// The on-demand chains: the repeated "client/wg/server/peer/init" that asks the server for a site a
// name lookup needs, the pending mark that keeps a burst of lookups from asking twice, and the
// repeated "client/wg/server/peer/add" of the handshake and of the reconciliation. The three tables
// live under peerSendMu, which is taken alone; the senders' stop functions return at once.
#include "daemon/client/client.h"
#include "daemon/internal/logger/logger.h"

namespace tavren::client {

void Client::startPeerAddSenderLocked(tunnel::ControlSignaler& ws, int64_t siteId, const std::string& chainId) {
  stopPeerSendLocked(chainId);
  auto sender = ws.SendMessageInterval("client/wg/server/peer/add",
                                       nlohmann::json{{"siteId", siteId}, {"chainId", chainId}},
                                       deps_.timing.PeerSendInterval, deps_.timing.PeerSendMaxCount);
  stopPeerSends_[chainId] = sender.stop;
}

bool Client::stopPeerSendLocked(const std::string& chainId) {
  auto it = stopPeerSends_.find(chainId);
  if (it == stopPeerSends_.end()) return false;
  if (it->second) it->second();
  stopPeerSends_.erase(it);
  return true;
}

bool Client::stopPeerInitLocked(const std::string& chainId) {
  auto it = stopPeerInits_.find(chainId);
  if (it == stopPeerInits_.end()) return false;
  if (it->second) it->second();
  stopPeerInits_.erase(it);
  return true;
}

void Client::clearJITPendingLocked(int64_t siteId) {
  auto it = jitPendingSites_.find(siteId);
  if (it == jitPendingSites_.end()) return;
  stopPeerInitLocked(it->second);
  jitPendingSites_.erase(it);
  jitPendingSince_.erase(siteId);
}

bool Client::jitPendingLocked(int64_t siteId) {
  if (!jitPendingSites_.count(siteId)) return false;
  // The init sender sends PeerSendMaxCount times, PeerSendInterval apart, and then ends by itself:
  // unanswered by then, the mark would refuse every later lookup of the site for the rest of the run.
  const auto lifetime = deps_.timing.PeerSendInterval * deps_.timing.PeerSendMaxCount;
  auto since = jitPendingSince_.find(siteId);
  if (since != jitPendingSince_.end() && clock_.Since(since->second) < lifetime) return true;
  logger::Info("On-demand setup of site %d went unanswered; a new lookup may ask again", siteId);
  clearJITPendingLocked(siteId);
  return false;
}

void Client::handleDNSJIT(int64_t siteId) {
  auto pm = getPeerManager();
  auto ws = getWebsocket();
  if (!pm || !ws || pm->GetPeer(siteId)) return;
  std::lock_guard p(peerSendMu_);
  if (jitPendingLocked(siteId)) return;
  const std::string chainId = generateChainId();
  logger::Info("DNS-triggered JIT connect for site %d (chainId=%s)", siteId, chainId);
  auto sender = ws->SendMessageInterval("client/wg/server/peer/init",
                                        nlohmann::json{{"siteId", siteId}, {"chainId", chainId}},
                                        deps_.timing.PeerSendInterval, deps_.timing.PeerSendMaxCount);
  stopPeerInits_[chainId] = sender.stop;
  jitPendingSites_[siteId] = chainId;
  jitPendingSince_[siteId] = clock_.Now();
}

}  // namespace tavren::client
