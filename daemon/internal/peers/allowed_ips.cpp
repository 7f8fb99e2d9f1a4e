// Ownership of address ranges claimed by several sites, and the shared system routes of remote
// subnets. Every function here expects the caller to hold the manager's write lock.
#include <algorithm>
#include <set>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/peer_manager.h"

namespace tavren::peers {

void PeerManager::claimAllowedIP(int64_t siteId, const std::string& range) {
  std::string net = CanonicalRange(range);
  if (net.empty()) return;
  auto& claimants = allowedIPClaims_[net];
  if (std::find(claimants.begin(), claimants.end(), siteId) == claimants.end()) claimants.push_back(siteId);
  allowedIPOwners_.try_emplace(net, siteId);  // the first claimant owns the range
}

std::optional<int64_t> PeerManager::releaseAllowedIP(int64_t siteId, const std::string& range) {
  std::string net = CanonicalRange(range);
  auto it = allowedIPClaims_.find(net);
  if (it == allowedIPClaims_.end()) return std::nullopt;
  auto& claimants = it->second;
  auto pos = std::find(claimants.begin(), claimants.end(), siteId);
  if (pos == claimants.end()) return std::nullopt;
  claimants.erase(pos);
  if (claimants.empty()) {
    allowedIPClaims_.erase(it);
    lastOwnerChange_.erase(net);
  }
  auto owner = allowedIPOwners_.find(net);
  if (owner == allowedIPOwners_.end() || owner->second != siteId) return std::nullopt;
  allowedIPOwners_.erase(owner);
  auto rest = allowedIPClaims_.find(net);
  if (rest == allowedIPClaims_.end()) return std::nullopt;
  // The earliest remaining claimant takes over.
  int64_t next = rest->second.front();
  allowedIPOwners_[net] = next;
  return next;
}

PeerManager::ClaimTables PeerManager::claimTablesLocked() const {
  return ClaimTables{allowedIPOwners_, allowedIPClaims_, lastOwnerChange_};
}

void PeerManager::restoreClaimTablesLocked(const ClaimTables& tables) {
  allowedIPOwners_ = tables.owners;
  allowedIPClaims_ = tables.claims;
  lastOwnerChange_ = tables.ownerChanges;
}

std::vector<std::string> PeerManager::ownedRangesLocked(int64_t siteId) {
  std::vector<std::string> out;
  for (const auto& [net, owner] : allowedIPOwners_) {
    if (owner == siteId) out.push_back(net);
  }
  return out;
}

std::vector<std::string> PeerManager::getWireGuardAllowedIPs(int64_t siteId) {
  auto it = peers_.find(siteId);
  if (it == peers_.end()) return {};
  std::vector<std::string> out;
  std::set<std::string> seen;
  if (!serverHost(it->second.ServerIP).empty()) {
    std::string server = serverAllowedIP(it->second.ServerIP);
    out.push_back(server);
    seen.insert(CanonicalRange(server));
  }
  for (auto& net : ownedRangesLocked(siteId)) {
    if (seen.insert(net).second) out.push_back(net);
  }
  return out;
}

std::vector<int64_t> PeerManager::reclaimLocked(int64_t siteId, const std::vector<std::string>& oldRanges,
                                                const std::vector<std::string>& newRanges) {
  std::set<std::string> oldNets, newNets;
  for (const auto& r : oldRanges) oldNets.insert(CanonicalRange(r));
  for (const auto& r : newRanges) newNets.insert(CanonicalRange(r));
  std::vector<int64_t> promoted;
  for (const auto& net : oldNets) {
    if (newNets.count(net)) continue;
    if (auto p = releaseAllowedIP(siteId, net)) {
      logger::Info("Promoted peer %d to owner of IP %s", *p, net);
      promoted.push_back(*p);
    }
  }
  for (const auto& net : newNets) {
    if (!oldNets.count(net)) claimAllowedIP(siteId, net);
  }
  return promoted;
}

Error PeerManager::addSubnetRouteLocked(int64_t siteId, const std::string& range) {
  std::string net = CanonicalRange(range);
  if (net.empty()) return {};
  auto it = subnetRefCount_.find(net);
  if (it != subnetRefCount_.end()) {
    auto& holders = it->second;
    if (std::find(holders.begin(), holders.end(), siteId) == holders.end()) holders.push_back(siteId);
    return {};
  }
  // First reference: the route must exist before it is counted, so a failure is tried again by
  // the next reference instead of being counted as present.
  if (routeManager_) {
    if (auto err = routeManager_->AddRoutesWithSource({net}, interfaceName_, localIP_)) return err;
  }
  subnetRefCount_[net] = {siteId};
  return {};
}

Error PeerManager::removeSubnetRouteLocked(int64_t siteId, const std::string& range) {
  std::string net = CanonicalRange(range);
  if (net.empty()) return {};
  auto it = subnetRefCount_.find(net);
  if (it == subnetRefCount_.end()) return {};
  auto& holders = it->second;
  auto pos = std::find(holders.begin(), holders.end(), siteId);
  if (pos == holders.end()) return {};
  if (holders.size() > 1) {
    holders.erase(pos);
    return {};
  }
  // Last reference: a route that could not be withdrawn stays counted, so Close (or the next
  // removal) withdraws it rather than leaving it in the system untracked.
  if (routeManager_) {
    if (Error err = routeManager_->RemoveRoutes({net}, interfaceName_)) return err;
  }
  subnetRefCount_.erase(it);
  return {};
}

}  // namespace tavren::peers
