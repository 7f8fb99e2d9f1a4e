/*
 * Keeps the repeating requests of on-demand chains under control: starting a sender stores its
 * stop function by chain identifier, and the server's answers, a cancel or the end of the run look
 * it up, call it and drop it. Two further maps tie a site to the chain its lookup started and to
 * the start time, so a second lookup can be refused. The public methods take peerSendMu_ for their
 * table work, and the Locked helpers expect it to be held. A stop function must be called before
 * its entry goes, or the sender would repeat until its sends are used up.
 */
#include "daemon/client/chain_senders.h"

#include "daemon/internal/logger/logger.h"

namespace tavren::client {

ChainSenders::ChainSenders(int lockRank, async::Clock& clock, async::Duration interval, int maxCount)
    : clock_(clock), interval_(interval), maxCount_(maxCount), peerSendMu_(lockRank, "peerSendMu") {}

void ChainSenders::startInitLocked(tunnel::ControlSignaler& ws, const std::string& chainId,
                                   const nlohmann::json& data) {
  // Nothing removes the entry when the sender runs out by itself, so InitChains can still name a
  // chain that has stopped sending.
  auto sender = ws.SendMessageInterval("client/wg/server/peer/init", data, interval_, maxCount_);
  stopPeerInits_[chainId] = sender.stop;
}

void ChainSenders::AskForSite(tunnel::ControlSignaler& ws, int64_t siteId) {
  std::lock_guard p(peerSendMu_);
  // Check and mark happen under one lock, so two lookups at the same moment cannot both find the
  // site unmarked.
  if (jitPendingLocked(siteId)) return;
  const std::string chainId = generateChainId();
  logger::Info("DNS-triggered JIT connect for site %d (chainId=%s)", siteId, chainId);
  startInitLocked(ws, chainId, nlohmann::json{{"siteId", siteId}, {"chainId", chainId}});
  jitPendingSites_[siteId] = chainId;
  jitPendingSince_[siteId] = clock_.Now();
}

// Repeated calls are not merged: each starts its own sender under a fresh chain. The site travels
// as text here, but as a number in AskForSite.
void ChainSenders::AskForResource(tunnel::ControlSignaler& ws, const std::string& site, const std::string& resource) {
  const std::string chainId = generateChainId();
  std::lock_guard p(peerSendMu_);
  startInitLocked(ws, chainId, nlohmann::json{{"siteId", site}, {"resourceId", resource}, {"chainId", chainId}});
}

void ChainSenders::StartPeerAdd(tunnel::ControlSignaler& ws, int64_t siteId, const std::string& chainId) {
  std::lock_guard p(peerSendMu_);
  // Overwriting the entry alone would lose the old stop function and leave two senders repeating
  // under one chain.
  stopPeerSendLocked(chainId);
  auto sender = ws.SendMessageInterval("client/wg/server/peer/add",
                                       nlohmann::json{{"siteId", siteId}, {"chainId", chainId}}, interval_, maxCount_);
  stopPeerSends_[chainId] = sender.stop;
}

void ChainSenders::EndForPeerAdd(const std::string& chainId) {
  std::lock_guard p(peerSendMu_);
  if (!chainId.empty()) {
    // The site's mark stays, so further lookups are refused until SiteArrived or until the mark's
    // lifetime ends.
    stopPeerInitLocked(chainId);
    stopPeerSendLocked(chainId);
    return;
  }
  for (auto& [id, stop] : stopPeerSends_)
    if (stop) stop();
  stopPeerSends_.clear();
}

void ChainSenders::SiteArrived(int64_t siteId) {
  std::lock_guard p(peerSendMu_);
  clearJITPendingLocked(siteId);
}

void ChainSenders::EndForHandshake(int64_t siteId, const std::string& chainId) {
  std::lock_guard p(peerSendMu_);
  if (!chainId.empty()) {
    stopPeerInitLocked(chainId);
    jitPendingSites_.erase(siteId);
    jitPendingSince_.erase(siteId);
    return;
  }
  // Every init sender is stopped, so no mark has a request behind it any more: keeping them would
  // refuse their sites' lookups until the marks run out.
  for (auto& [id, stop] : stopPeerInits_)
    if (stop) stop();
  stopPeerInits_.clear();
  jitPendingSites_.clear();
  jitPendingSince_.clear();
}

bool ChainSenders::Cancel(const std::string& chainId) {
  std::lock_guard p(peerSendMu_);
  const bool hadInit = stopPeerInitLocked(chainId);
  for (auto it = jitPendingSites_.begin(); it != jitPendingSites_.end(); ++it) {
    if (it->second != chainId) continue;
    // The start time goes first because it->first is unusable once the mark is erased; the break
    // then avoids advancing the erased iterator.
    jitPendingSince_.erase(it->first);
    jitPendingSites_.erase(it);
    break;
  }
  const bool hadSend = stopPeerSendLocked(chainId);
  // Both stops have run by now; calling them inside the || would skip the second whenever the
  // first returned true.
  return hadInit || hadSend;
}

void ChainSenders::StopAll() {
  std::lock_guard p(peerSendMu_);
  for (auto& [id, stop] : stopPeerInits_)
    if (stop) stop();
  for (auto& [id, stop] : stopPeerSends_)
    if (stop) stop();
  stopPeerInits_.clear();
  stopPeerSends_.clear();
  jitPendingSites_.clear();
  jitPendingSince_.clear();
}

std::set<std::string> ChainSenders::PeerAddChains() {
  std::lock_guard p(peerSendMu_);
  std::set<std::string> out;
  for (const auto& [id, stop] : stopPeerSends_) out.insert(id);
  return out;
}

std::set<std::string> ChainSenders::InitChains() {
  std::lock_guard p(peerSendMu_);
  std::set<std::string> out;
  for (const auto& [id, stop] : stopPeerInits_) out.insert(id);
  return out;
}

std::map<int64_t, std::string> ChainSenders::PendingSites() {
  std::lock_guard p(peerSendMu_);
  return jitPendingSites_;
}

bool ChainSenders::stopPeerSendLocked(const std::string& chainId) {
  auto it = stopPeerSends_.find(chainId);
  if (it == stopPeerSends_.end()) return false;
  // An empty std::function would throw when called, hence the test; the entry still counts as
  // found.
  if (it->second) it->second();
  stopPeerSends_.erase(it);
  return true;
}

bool ChainSenders::stopPeerInitLocked(const std::string& chainId) {
  auto it = stopPeerInits_.find(chainId);
  if (it == stopPeerInits_.end()) return false;
  if (it->second) it->second();
  stopPeerInits_.erase(it);
  return true;
}

void ChainSenders::clearJITPendingLocked(int64_t siteId) {
  auto it = jitPendingSites_.find(siteId);
  if (it == jitPendingSites_.end()) return;
  // The stop comes first because it reads the chain identifier from the mark erased next.
  stopPeerInitLocked(it->second);
  jitPendingSites_.erase(it);
  jitPendingSince_.erase(siteId);
}

bool ChainSenders::jitPendingLocked(int64_t siteId) {
  if (!jitPendingSites_.count(siteId)) return false;
  // The init sender sends maxCount times, interval apart, and then ends by itself: unanswered by
  // then, the mark would refuse every later lookup of the site for the rest of the run.
  const auto lifetime = interval_ * maxCount_;
  auto since = jitPendingSince_.find(siteId);
  // With an interval of 2 s and 10 sends the lifetime is 20 s: a lookup at 18 s is refused, one at
  // 20 s clears the mark and may ask again. A mark without a start time counts as expired.
  if (since != jitPendingSince_.end() && clock_.Since(since->second) < lifetime) return true;
  logger::Info("On-demand setup of site %d went unanswered; a new lookup may ask again", siteId);
  clearJITPendingLocked(siteId);
  return false;
}

}  // namespace tavren::client
