#include "daemon/internal/peers/peer_manager.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/site_check.h"
#include "daemon/internal/util/util.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::peers {
namespace {

// How often a table operation re-plans when the endpoint choice moved while it was resolving.
constexpr int kMaxPlanAttempts = 3;

std::set<std::string> networksOf(const std::vector<std::string>& ranges) {
  std::set<std::string> out;
  for (const auto& r : ranges) {
    std::string n = CanonicalRange(r);
    if (!n.empty()) out.insert(n);
  }
  return out;
}

bool containsRange(const std::vector<std::string>& ranges, const std::string& range) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const std::string& r) { return SameRange(r, range); });
}

// The allowed list of a WireGuard peer: server host range first, then the ranges, blanks and
// repeated networks dropped.
std::vector<std::string> wireGuardList(const std::string& serverIP, const std::vector<std::string>& ranges) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& r) {
    std::string t = base::TrimSpace(r);
    if (t.empty()) return;
    if (seen.insert(CanonicalRange(t)).second) out.push_back(t);
  };
  if (!serverHost(serverIP).empty()) add(serverAllowedIP(serverIP));
  for (const auto& r : ranges) add(r);
  return out;
}

Error configureWithEndpoint(tunnel::WgDriver& driver, const std::string& endpoint, int keepaliveSeconds,
                            const SiteConfig& site, const tunnel::Key& privateKey) {
  tunnel::WgPeerConfig peer;
  peer.PublicKey = site.PublicKey;
  peer.Endpoint = endpoint;
  peer.AllowedIPs = wireGuardList(site.ServerIP, site.AllowedIps);
  peer.PersistentKeepalive = keepaliveSeconds;
  return driver.ConfigurePeer(peer, privateKey);
}

Result<std::string> resolvePlan(const EndpointPlan& plan, const std::vector<std::string>& servers,
                                const Resolver& resolve) {
  if (!plan.resolve || plan.endpoint.empty()) return plan.endpoint;
  return resolve(plan.endpoint, servers);
}

}  // namespace

Result<std::string> DefaultResolver(const std::string& endpoint, const std::vector<std::string>& servers) {
  return util::ResolveDomainUpstream(endpoint, servers);
}

EndpointPlan ChooseEndpoint(const SiteConfig& site, bool relayed) {
  if (!site.ActiveLocalEndpoint.empty()) return {site.ActiveLocalEndpoint, false};
  if (relayed && !site.RelayEndpoint.empty()) return {formatRelayEndpoint(site.RelayEndpoint), true};
  if (!site.Endpoint.empty()) return {formatEndpoint(site.Endpoint), true};
  return {};
}

Error ConfigurePeer(tunnel::WgDriver& driver, bool relayed, int keepaliveSeconds,
                    const std::vector<std::string>& publicDNS, const SiteConfig& site, const tunnel::Key& privateKey,
                    const Resolver& resolve) {
  auto endpoint = resolvePlan(ChooseEndpoint(site, relayed), publicDNS, resolve ? resolve : DefaultResolver);
  if (!endpoint.ok()) return Errorf("failed to resolve endpoint for site %d: %v", site.SiteId, endpoint.error());
  return configureWithEndpoint(driver, *endpoint, keepaliveSeconds, site, privateKey);
}

// ---- construction and life ----

PeerManager::PeerManager(PeerManagerConfig config)
    : wgDriver_(std::move(config.WgDriver)),
      routeManager_(std::move(config.RouteManager)),
      dnsRegistry_(std::move(config.DNSRegistry)),
      statusReporter_(std::move(config.StatusReporter)),
      interfaceName_(std::move(config.InterfaceName)),
      localIP_(std::move(config.LocalIP)),
      forceRelay_(config.ForceRelay),
      privateKey_(config.PrivateKey),
      resolve_(config.Resolve ? std::move(config.Resolve) : Resolver(DefaultResolver)),
      rapidTestBudget_(config.RapidTestBudget),
      publicDNS_(std::move(config.PublicDNS)),
      clock_(config.Clock ? *config.Clock : async::RealClock()),
      optimizerTiming_(config.Optimizer),
      rapidCtx_(async::Context::Background()) {
  std::tie(rapidCtx_, rapidCancel_) = async::WithCancel(async::Context::Background());
}

PeerManager::~PeerManager() {
  stopRouteOptimizer();
  rapidCancel_();
  rapidTests_.WaitIdle();  // the tests queued start (and end at once, cancelled)
  rapidGate_->CloseAndWait();
  rapidTests_.WaitIdle();  // the decisions already queued are taken too
  rapidTests_.Stop();
}

std::shared_ptr<PeerManager> PeerManager::NewPeerManager(PeerManagerConfig config) {
  MonitorParams params{config.Signaler,   config.MiddleDevice,   config.LocalIP,
                       config.SharedBind, config.StatusReporter, config.PublicDNS};
  MonitorFactory factory = config.NewMonitor
                               ? config.NewMonitor
                               : MonitorFactory([](const MonitorParams& p) { return NewMonitorAdapter(p); });
  bool forceRelay = config.ForceRelay;
  std::shared_ptr<PeerManager> pm(new PeerManager(std::move(config)));
  pm->peerMonitor_ = factory(params);
  if (pm->peerMonitor_) {
    // The monitor outlives no run, but its tasks may still call once the manager is gone.
    std::weak_ptr<PeerManager> weak = pm;
    pm->peerMonitor_->SetLocalConnectionCallbacks(
        [weak](int64_t siteId, const std::string& endpoint) {
          if (auto self = weak.lock()) self->LocalPeer(static_cast<int>(siteId), endpoint);
        },
        [weak](int64_t siteId) {
          if (auto self = weak.lock()) self->UnLocalPeer(static_cast<int>(siteId));
        });
    if (forceRelay) pm->peerMonitor_->SetForceRelay(true);
  }
  return pm;
}

void PeerManager::Start() {
  std::shared_ptr<PeerMonitorLike> m;
  {
    std::shared_lock lk(mu_);
    m = peerMonitor_;
  }
  if (m) m->Start();
  startRouteOptimizer();
}

void PeerManager::Close() {
  stopRouteOptimizer();
  rapidCancel_();
  std::shared_ptr<PeerMonitorLike> m;
  {
    std::unique_lock lk(mu_);
    m = std::move(peerMonitor_);
    peerMonitor_.reset();
    for (const auto& [id, site] : peers_) {
      if (routeManager_ && !site.ServerIP.empty()) {
        std::string dest = normalizeServerRouteDestination(site.ServerIP);
        if (auto err = routeManager_->RemoveRouteForServerIPWithSource(dest, interfaceName_, localIP_)) {
          logger::Warn("PeerManager.Close: failed to remove server IP route %s: %v", dest, err);
        }
      }
      removeDNSRecordsLocked(site);
    }
    if (routeManager_ && !subnetRefCount_.empty()) {
      std::vector<std::string> ranges;
      for (const auto& [net, holders] : subnetRefCount_) ranges.push_back(net);
      if (auto err = routeManager_->RemoveRoutes(ranges, interfaceName_)) {
        logger::Warn("PeerManager.Close: failed to remove remote subnet routes: %v", err);
      }
    }
    peers_.clear();
    subnetRefCount_.clear();
    allowedIPOwners_.clear();
    allowedIPClaims_.clear();
    lastOwnerChange_.clear();
  }
  if (m) m->Close();
}

std::shared_ptr<monitor::PeerMonitor> PeerManager::GetPeerMonitor() {
  std::shared_lock lk(mu_);
  return peerMonitor_ ? peerMonitor_->Monitor() : nullptr;
}

// ---- endpoint resolution outside the write lock ----

Error PeerManager::withResolvedEndpoint(int64_t siteId, const std::function<std::optional<EndpointPlan>()>& plan,
                                        const std::function<Error(const Resolved*)>& apply) {
  for (int attempt = 1;; ++attempt) {
    std::optional<EndpointPlan> planned;
    std::vector<std::string> servers;
    {
      std::shared_lock lk(mu_);
      planned = plan();
      servers = publicDNS_;
    }
    std::optional<Resolved> resolved;
    if (planned) resolved = Resolved{*planned, resolvePlan(*planned, servers, resolve_)};

    std::unique_lock lk(mu_);
    auto now = plan();
    if (now == planned) return apply(resolved ? &*resolved : nullptr);
    if (attempt >= kMaxPlanAttempts) {
      // The site's path keeps moving under us; configure nothing rather than a stale endpoint.
      if (!now) return apply(nullptr);
      Resolved stale{*now, Errorf("endpoint of site %d changed while it was being resolved", siteId)};
      return apply(&stale);
    }
  }
}

bool PeerManager::isRelayedLocked(int64_t siteId) { return peerMonitor_ && peerMonitor_->IsPeerRelayed(siteId); }

SiteConfig PeerManager::mergeForUpdateLocked(SiteConfig site, const SiteConfig& stored) {
  site.ActiveLocalEndpoint = stored.ActiveLocalEndpoint;
  if (site.RelayEndpoint.empty()) site.RelayEndpoint = stored.RelayEndpoint;
  return site;
}

std::optional<EndpointPlan> PeerManager::planAddLocked(const SiteConfig& site) {
  if (site.PublicKey.empty()) return std::nullopt;
  if (peers_.count(site.SiteId)) return planUpdateLocked(site);
  return ChooseEndpoint(site, forceRelay_ || isRelayedLocked(site.SiteId));
}

std::optional<EndpointPlan> PeerManager::planUpdateLocked(const SiteConfig& site) {
  auto it = peers_.find(site.SiteId);
  if (it == peers_.end() || site.PublicKey.empty()) return std::nullopt;
  // Force relay is not consulted on update: the relayed mark is what the site uses now.
  return ChooseEndpoint(mergeForUpdateLocked(site, it->second), isRelayedLocked(site.SiteId));
}

Error PeerManager::configureLocked(const SiteConfig& site, const Resolved* resolved) {
  if (!resolved) return Errorf("failed to resolve endpoint for site %d: %v", site.SiteId, "no endpoint plan");
  if (!resolved->endpoint.ok()) {
    return Errorf("failed to resolve endpoint for site %d: %v", site.SiteId, resolved->endpoint.error());
  }
  return configureWithEndpoint(*wgDriver_, *resolved->endpoint, persistentKeepalive_, site, privateKey_);
}

void PeerManager::reconfigurePromotedLocked(int64_t siteId) {
  auto it = peers_.find(siteId);
  if (it == peers_.end()) return;
  tunnel::WgPeerConfig peer;
  peer.PublicKey = it->second.PublicKey;
  peer.AllowedIPs = getWireGuardAllowedIPs(siteId);
  peer.PersistentKeepalive = persistentKeepalive_;
  // No endpoint: the promoted site stays on whichever path (direct, relay, LAN) it uses now.
  if (auto err = wgDriver_->ConfigurePeer(peer, privateKey_)) {
    logger::Error("Failed to update promoted peer %d: %v", siteId, err);
  }
}

// ---- the site table ----

Error PeerManager::checkSite(SiteConfig& site) {
  // The whole site is refused when its server address or key cannot be used; nothing changes.
  Error err = CheckServerIP(site.ServerIP);
  if (!err && !site.PublicKey.empty()) err = CheckPublicKey(site.PublicKey);
  if (err) {
    logger::Error("Refusing site %d: %v", site.SiteId, err);
    return Errorf("invalid site %d: %w", site.SiteId, err);
  }
  // A bad subnet or alias is refused alone; the rest of the site goes on.
  DropRefusedItems(site);
  return {};
}

Error PeerManager::AddPeer(SiteConfig site) {
  if (Error err = checkSite(site)) return err;
  return withResolvedEndpoint(
      site.SiteId, [&] { return planAddLocked(site); }, [&](const Resolved* r) { return addPeerLocked(site, r); });
}

Error PeerManager::addPeerLocked(SiteConfig site, const Resolved* resolved) {
  const int64_t id = site.SiteId;
  // A site added again (the server repeats its messages) is brought to the new record as an
  // update, so that its claims and route references are not counted twice.
  if (peers_.count(id)) return updatePeerLocked(std::move(site), resolved);

  if (site.PublicKey.empty()) {
    // Names resolve even for a site without key, so that a query for one can ask the server to
    // connect the site.
    addDNSRecordsLocked(site);
    logger::Debug("Skip adding site %d because no pub key", id);
    return {};
  }
  if (resolved && !resolved->endpoint.ok()) return configureLocked(site, resolved);

  site.AllowedIps = buildSiteAllowedIPs(site);
  for (const auto& r : site.AllowedIps) claimAllowedIP(id, r);

  SiteConfig owned = site;
  owned.AllowedIps = ownedRangesLocked(id);
  if (auto err = configureLocked(owned, resolved)) {
    // The site is not stored, so it must not keep ranges from the sites that are.
    std::vector<int64_t> promoted;
    for (const auto& r : site.AllowedIps) {
      if (auto p = releaseAllowedIP(id, r)) promoted.push_back(*p);
    }
    for (int64_t p : promoted) reconfigurePromotedLocked(p);
    return err;
  }
  // A site that failed leaves no names behind, so they are added once it is configured.
  addDNSRecordsLocked(site);

  if (routeManager_) {
    std::string dest = normalizeServerRouteDestination(site.ServerIP);
    if (!dest.empty()) {
      if (auto err = routeManager_->AddRouteForServerIPWithSource(dest, interfaceName_, localIP_)) {
        logger::Error("Failed to add route for server IP: %v", err);
      }
    }
  }
  for (const auto& subnet : site.RemoteSubnets) {
    if (auto err = addSubnetRouteLocked(id, subnet)) {
      logger::Error("Failed to add route for remote subnet %s: %v", subnet, err);
    }
  }

  if (peerMonitor_) {
    std::string linkAddr = linkTestAddress(site);
    if (auto err =
            peerMonitor_->AddPeer(id, linkAddr, site.Endpoint, site.LocalEndpoints, {serverHost(site.ServerIP)})) {
      logger::Warn("Failed to setup monitoring for site %d: %v", id, err);
    } else {
      logger::Info("Started monitoring for site %d at %s", id, linkAddr);
    }
  }

  peers_[id] = site;
  if (statusReporter_)
    statusReporter_->AddPeerStatus(id, site.Name, false, tunnel::Duration(0), site.Endpoint, false, false);
  if (peerMonitor_) {
    // The destructor cancels these tests and waits for them, so `this` outlives them.
    if (!rapidTests_.TrySubmit([this, id, endpoint = site.Endpoint, lans = site.LocalEndpoints](std::stop_token) {
          performRapidInitialTest(id, endpoint, lans);
        }))
      logger::Warn("Rapid test for site %d not run: too many queued", id);
  }
  return {};
}

Error PeerManager::UpdatePeer(SiteConfig site) {
  if (Error err = checkSite(site)) return err;
  return withResolvedEndpoint(
      site.SiteId, [&] { return planUpdateLocked(site); },
      [&](const Resolved* r) { return updatePeerLocked(site, r); });
}

Error PeerManager::updatePeerLocked(SiteConfig site, const Resolved* resolved) {
  const int64_t id = site.SiteId;
  auto it = peers_.find(id);
  if (it == peers_.end()) return Errorf("peer with site ID %d not found", id);
  const SiteConfig stored = it->second;
  site = mergeForUpdateLocked(std::move(site), stored);

  if (site.PublicKey.empty()) {
    removeDNSRecordsLocked(stored);
    addDNSRecordsLocked(site);
    logger::Debug("Skip updating site %d because no pub key", id);
    return {};
  }
  // An endpoint that cannot be resolved fails the update before anything of the peer changes.
  if (resolved && !resolved->endpoint.ok()) return configureLocked(site, resolved);

  site.AllowedIps = buildSiteAllowedIPs(site);
  const ClaimTables before = claimTablesLocked();
  std::vector<int64_t> promoted = reclaimLocked(id, stored.AllowedIps, site.AllowedIps);

  // The new peer is configured before the old one goes: a failure leaves the working peer as it
  // was (the key was checked already; what is left is the device refusing the configuration).
  SiteConfig owned = site;
  owned.AllowedIps = ownedRangesLocked(id);
  if (auto err = configureLocked(owned, resolved)) {
    // The stored record stays, and with it the claims exactly as they were (claim order included):
    // no promotion took effect.
    restoreClaimTablesLocked(before);
    if (resolved) restoreStoredPeerLocked(stored, site.PublicKey);
    return err;
  }
  if (site.PublicKey != stored.PublicKey) {
    if (auto err = wgDriver_->RemovePeer(stored.PublicKey)) logger::Error("Failed to remove old peer: %v", err);
  }
  for (int64_t p : std::set<int64_t>(promoted.begin(), promoted.end())) {
    if (p != id) reconfigurePromotedLocked(p);
  }
  removeDNSRecordsLocked(stored);
  addDNSRecordsLocked(site);

  if (routeManager_) {
    std::string oldDest = normalizeServerRouteDestination(stored.ServerIP);
    std::string newDest = normalizeServerRouteDestination(site.ServerIP);
    if (!SameRange(oldDest, newDest)) {
      if (!oldDest.empty()) {
        if (auto err = routeManager_->RemoveRouteForServerIPWithSource(oldDest, interfaceName_, localIP_)) {
          logger::Error("Failed to remove route for server IP: %v", err);
        }
      }
      if (!newDest.empty()) {
        if (auto err = routeManager_->AddRouteForServerIPWithSource(newDest, interfaceName_, localIP_)) {
          logger::Error("Failed to add route for server IP: %v", err);
        }
      }
    }
  }
  for (const auto& subnet : stored.RemoteSubnets) {
    if (containsRange(site.RemoteSubnets, subnet)) continue;
    if (auto err = removeSubnetRouteLocked(id, subnet)) {
      logger::Error("Failed to remove route for subnet %s: %v", subnet, err);
    }
  }
  // Every listed subnet, not only new ones: a route that failed earlier is tried again.
  for (const auto& subnet : site.RemoteSubnets) {
    if (auto err = addSubnetRouteLocked(id, subnet))
      logger::Error("Failed to add route for subnet %s: %v", subnet, err);
  }

  if (peerMonitor_) {
    peerMonitor_->UpdateHolepunchEndpoint(id, site.Endpoint);
    peerMonitor_->UpdateLocalEndpoints(id, site.LocalEndpoints);
    peerMonitor_->UpdatePeerEndpoint(id, linkTestAddress(site), {serverHost(site.ServerIP)});
  }
  peers_[id] = site;
  return {};
}

void PeerManager::restoreStoredPeerLocked(const SiteConfig& stored, const std::string& failedKey) {
  if (failedKey != stored.PublicKey) {
    if (auto err = wgDriver_->RemovePeer(failedKey)) {
      logger::Debug("Failed to remove the half-configured peer of site %d: %v", stored.SiteId, err);
    }
  }
  // Whatever the failed configuration moved comes back to the stored peer.
  if (auto err = wgDriver_->ReplaceAllowedIPs(stored.PublicKey, getWireGuardAllowedIPs(stored.SiteId))) {
    logger::Error("Failed to restore the allowed IPs of peer %d: %v", stored.SiteId, err);
  }
}

Error PeerManager::RemovePeer(int64_t siteId) {
  std::unique_lock lk(mu_);
  auto it = peers_.find(siteId);
  if (it == peers_.end()) return Errorf("peer with site ID %d not found", siteId);
  const SiteConfig site = it->second;

  if (auto err = wgDriver_->RemovePeer(site.PublicKey)) return err;

  if (routeManager_) {
    std::string dest = normalizeServerRouteDestination(site.ServerIP);
    if (!dest.empty()) {
      if (auto err = routeManager_->RemoveRouteForServerIPWithSource(dest, interfaceName_, localIP_)) {
        logger::Error("Failed to remove route for server IP: %v", err);
      }
    }
  }
  for (const auto& subnet : site.RemoteSubnets) {
    if (auto err = removeSubnetRouteLocked(siteId, subnet)) {
      logger::Error("Failed to remove route for remote subnet %s: %v", subnet, err);
    }
  }
  removeDNSRecordsLocked(site);

  std::vector<int64_t> promoted;
  for (const auto& r : site.AllowedIps) {
    if (auto p = releaseAllowedIP(siteId, r)) {
      logger::Info("Promoted peer %d to owner of IP %s", *p, CanonicalRange(r));
      promoted.push_back(*p);
    }
  }
  for (int64_t p : std::set<int64_t>(promoted.begin(), promoted.end())) reconfigurePromotedLocked(p);

  if (peerMonitor_) {
    peerMonitor_->RemovePeer(siteId);
    logger::Info("Stopped monitoring for site %d", siteId);
  }
  if (statusReporter_) statusReporter_->RemovePeerStatus(siteId);
  peers_.erase(siteId);
  return {};
}

std::optional<SiteConfig> PeerManager::GetPeer(int64_t siteId) {
  std::shared_lock lk(mu_);
  auto it = peers_.find(siteId);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::vector<SiteConfig> PeerManager::GetAllPeers() {
  std::shared_lock lk(mu_);
  std::vector<SiteConfig> out;
  out.reserve(peers_.size());
  for (const auto& [id, site] : peers_) out.push_back(site);
  return out;
}

// ---- remote subnets and aliases ----
//
// The lists are edited as texts; claims and routes follow the networks the remaining entries
// denote, so renaming "10.0.0.1/24" to "10.0.0.0/24" (add the new text, remove the old) keeps the
// range.

Error PeerManager::AddRemoteSubnet(int64_t siteId, const std::string& subnet) {
  std::unique_lock lk(mu_);
  auto it = peers_.find(siteId);
  if (it == peers_.end()) return Errorf("peer with site ID %d not found", siteId);
  if (Error err = CheckRemoteSubnet(subnet)) {
    logger::Error("Refusing remote subnet %q of site %d: %v", subnet, siteId, err);
    return err;
  }
  const SiteConfig stored = it->second;
  bool listed =
      std::find(stored.RemoteSubnets.begin(), stored.RemoteSubnets.end(), subnet) != stored.RemoteSubnets.end();
  // A listed subnet changes nothing but its route, which may have failed before.
  if (listed) return addSubnetRouteLocked(siteId, subnet);
  SiteConfig after = stored;
  after.RemoteSubnets.push_back(subnet);
  if (Error err = applyRangeChangeLocked(stored, after)) return err;
  if (Error err = addSubnetRouteLocked(siteId, subnet)) {
    // Without its route the subnet is not the site's either.
    if (Error back = applyRangeChangeLocked(SiteConfig(peers_[siteId]), stored)) {
      logger::Error("Failed to withdraw remote subnet %s of site %d after its route failed: %v", subnet, siteId, back);
    }
    return err;
  }
  return {};
}

Error PeerManager::RemoveRemoteSubnet(int64_t siteId, const std::string& subnet) {
  std::unique_lock lk(mu_);
  auto it = peers_.find(siteId);
  if (it == peers_.end()) return Errorf("peer with site ID %d not found", siteId);
  const SiteConfig stored = it->second;
  SiteConfig after = stored;
  auto& list = after.RemoteSubnets;
  auto n = std::erase(list, subnet);
  if (n == 0) n = std::erase_if(list, [&](const std::string& s) { return SameRange(s, subnet); });
  if (n == 0) return {};
  bool stillListed = containsRange(list, subnet);
  if (Error err = applyRangeChangeLocked(stored, after)) return err;
  if (stillListed) return {};
  if (Error err = removeSubnetRouteLocked(siteId, subnet)) {
    // The route is still there (and still counted): the subnet stays the site's.
    if (Error back = applyRangeChangeLocked(SiteConfig(peers_[siteId]), stored)) {
      logger::Error("Failed to restore remote subnet %s of site %d after its route stayed: %v", subnet, siteId, back);
    }
    return err;
  }
  return {};
}

Error PeerManager::AddAlias(int64_t siteId, const std::string& alias, const std::string& address) {
  std::unique_lock lk(mu_);
  auto it = peers_.find(siteId);
  if (it == peers_.end()) return Errorf("peer with site ID %d not found", siteId);
  if (Error err = CheckAliasAddress(address)) {
    logger::Error("Refusing alias %q of site %d: %v", alias, siteId, err);
    return err;
  }
  const SiteConfig stored = it->second;
  SiteConfig after = stored;
  after.Aliases.push_back(Alias{alias, address});
  if (Error err = applyRangeChangeLocked(stored, std::move(after))) return err;
  // Not looked at: the address was checked, and a name that does not resolve is not the site's fault.
  if (dnsRegistry_) (void)dnsRegistry_->AddDNSRecord(alias, address, siteId);
  return {};
}

Error PeerManager::RemoveAlias(int64_t siteId, const std::string& alias) {
  std::unique_lock lk(mu_);
  auto it = peers_.find(siteId);
  if (it == peers_.end()) return Errorf("peer with site ID %d not found", siteId);
  const SiteConfig stored = it->second;
  SiteConfig after = stored;
  std::vector<Alias> dropped;
  std::erase_if(after.Aliases, [&](const Alias& a) {
    if (a.Alias != alias) return false;
    dropped.push_back(a);
    return true;
  });
  if (dropped.empty()) return {};
  if (Error err = applyRangeChangeLocked(stored, std::move(after))) return err;
  // Every dropped record of this site goes, not only the last; other sites' records of the same
  // name stay.
  if (dnsRegistry_) {
    std::set<std::string> done;
    for (const auto& a : dropped) {
      if (IsIPAddress(a.AliasAddress) && done.insert(a.AliasAddress).second) {
        dnsRegistry_->RemoveDNSRecordForSite(a.Alias, a.AliasAddress, siteId);
      }
    }
  }
  return {};
}

Error PeerManager::applyRangeChangeLocked(const SiteConfig& before, SiteConfig after) {
  const int64_t id = after.SiteId;
  after.AllowedIps = buildSiteAllowedIPs(after);
  auto oldNets = networksOf(before.AllowedIps);
  auto newNets = networksOf(after.AllowedIps);
  // The tables as they were, so that a refused change leaves them exactly so (claim order included).
  const ClaimTables tables = claimTablesLocked();
  peers_[id] = after;

  Error result;
  for (const auto& net : newNets) {
    if (oldNets.count(net)) continue;
    claimAllowedIP(id, net);
    if (!result && allowedIPOwners_[net] == id) result = wgDriver_->AddAllowedIP(after.PublicKey, net);
  }
  std::vector<std::pair<int64_t, std::string>> promotions;
  bool released = false;
  for (const auto& net : oldNets) {
    if (newNets.count(net)) continue;
    released = true;
    if (auto p = releaseAllowedIP(id, net)) promotions.emplace_back(*p, net);
  }
  if (!result && released) result = wgDriver_->ReplaceAllowedIPs(after.PublicKey, getWireGuardAllowedIPs(id));
  if (result) {
    restoreClaimTablesLocked(tables);
    peers_[id] = before;
    // Whatever reached WireGuard before the failure goes back to the stored peer.
    if (Error err = wgDriver_->ReplaceAllowedIPs(before.PublicKey, getWireGuardAllowedIPs(id))) {
      logger::Error("Failed to restore the allowed IPs of peer %d: %v", id, err);
    }
    return result;
  }
  for (const auto& [p, net] : promotions) {
    auto pit = peers_.find(p);
    if (pit == peers_.end()) continue;
    if (auto err = wgDriver_->AddAllowedIP(pit->second.PublicKey, net)) {
      logger::Error("Failed to promote peer %d for IP %s: %v", p, net, err);
    } else {
      logger::Info("Promoted peer %d to owner of IP %s", p, net);
    }
  }
  return {};
}

// ---- keep-alive and forwarders to the monitor ----

std::map<int64_t, Error> PeerManager::UpdateAllPeersPersistentKeepalive(int seconds) {
  std::unique_lock lk(mu_);
  persistentKeepalive_ = seconds;
  std::map<int64_t, Error> failures;
  for (const auto& [id, site] : peers_) {
    if (auto err = wgDriver_->UpdatePersistentKeepalive(site.PublicKey, seconds)) failures[id] = err;
  }
  return failures;
}

int PeerManager::PersistentKeepalive() {
  std::shared_lock lk(mu_);
  return persistentKeepalive_;
}

void PeerManager::SetRelay(const std::string& relayServerIP, const std::string& relayTunnelIP) {
  std::shared_lock lk(mu_);
  if (peerMonitor_) peerMonitor_->SetRelay(relayServerIP, relayTunnelIP);
}

void PeerManager::ClearRelay() {
  std::shared_lock lk(mu_);
  if (peerMonitor_) peerMonitor_->ClearRelay();
}

void PeerManager::SetPublicDNS(std::vector<std::string> servers) {
  std::shared_ptr<PeerMonitorLike> m;
  {
    std::unique_lock lk(mu_);
    publicDNS_ = servers;
    m = peerMonitor_;
  }
  if (m) m->SetPublicDNS(std::move(servers));
}

Error PeerManager::TriggerProbe(const async::Context& ctx) {
  std::shared_ptr<PeerMonitorLike> m;
  {
    std::shared_lock lk(mu_);
    m = peerMonitor_;
  }
  if (!m) return {};
  return m->TriggerProbe(ctx);
}

// ---- DNS records ----

void PeerManager::addDNSRecordsLocked(const SiteConfig& site) {
  if (!dnsRegistry_) return;
  for (const auto& a : site.Aliases) {
    if (!IsIPAddress(a.AliasAddress)) continue;
    if (Error err = dnsRegistry_->AddDNSRecord(a.Alias, a.AliasAddress, site.SiteId))
      logger::Error("Failed to add DNS record %s for site %d: %v", a.Alias, site.SiteId, err);
  }
}

void PeerManager::removeDNSRecordsLocked(const SiteConfig& site) {
  if (!dnsRegistry_) return;
  // Only this site's records: another site may answer for the same name and address.
  for (const auto& a : site.Aliases) {
    if (IsIPAddress(a.AliasAddress)) dnsRegistry_->RemoveDNSRecordForSite(a.Alias, a.AliasAddress, site.SiteId);
  }
}

// ---- inspection ----

std::optional<int64_t> PeerManager::AllowedIPOwner(const std::string& range) {
  std::shared_lock lk(mu_);
  auto it = allowedIPOwners_.find(CanonicalRange(range));
  if (it == allowedIPOwners_.end()) return std::nullopt;
  return it->second;
}

std::vector<int64_t> PeerManager::AllowedIPClaimants(const std::string& range) {
  std::shared_lock lk(mu_);
  auto it = allowedIPClaims_.find(CanonicalRange(range));
  if (it == allowedIPClaims_.end()) return {};
  return it->second;
}

int PeerManager::SubnetRefCount(const std::string& range) {
  std::shared_lock lk(mu_);
  auto it = subnetRefCount_.find(CanonicalRange(range));
  return it == subnetRefCount_.end() ? 0 : static_cast<int>(it->second.size());
}

}  // namespace tavren::peers
