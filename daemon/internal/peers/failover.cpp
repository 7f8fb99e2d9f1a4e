// Moving a site's WireGuard peer between its direct endpoint, a relay and a LAN endpoint, and the
// first reachability test of every added site.
//
// Who decides: the server relays and unrelays (its answers reach RelayPeer and UnRelayPeer through
// the orchestrator); the monitor's path checks move a site onto and off a LAN endpoint (LocalPeer,
// UnLocalPeer); the first test chooses once between LAN, direct and asking for a relay.
//
// Every switch changes the record under the write lock and calls the driver, the monitor and the
// reporter after releasing it, so a slow driver never blocks readers of the table and the monitor may
// call back in. When the driver refuses, the field the switch changed is put back (unless another
// switch changed it meanwhile): the record names the path WireGuard uses. The one exception is the
// LAN fallback: the monitor has already given the LAN endpoint up and no longer tests it, so a record
// that kept it would make the manager ignore every later relay and unrelay answer for the site; the
// fallback clears it whatever the driver says and only logs a refusal.
#include <mutex>
#include <shared_mutex>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/peer_manager.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/netaddr/hostport.h"

namespace tavren::peers {

namespace {

// Puts a field back after a refused switch, unless another switch has changed it since.
void restoreField(std::map<int64_t, SiteConfig>& peers, int64_t siteId, std::string SiteConfig::*field,
                  const std::string& switchedTo, const std::string& previous) {
  auto it = peers.find(siteId);
  if (it != peers.end() && it->second.*field == switchedTo) it->second.*field = previous;
}

}  // namespace

void PeerManager::RelayPeer(int64_t siteId, const std::string& relayAddress, uint16_t relayPort) {
  if (relayPort == 0) relayPort = kDefaultRelayPort;
  const std::string endpoint = netaddr::JoinHostPort(relayAddress, relayPort);
  std::string key, previous;
  std::shared_ptr<PeerMonitorLike> m;
  {
    std::unique_lock lk(mu_);
    auto it = peers_.find(siteId);
    if (it == peers_.end()) {
      lk.unlock();
      logger::Error("Cannot handle failover: peer with site ID %d not found", siteId);
      return;
    }
    if (!it->second.ActiveLocalEndpoint.empty()) {
      lk.unlock();
      logger::Info("Ignoring relay request for site %d: local connection is active", siteId);
      return;
    }
    previous = it->second.RelayEndpoint;
    it->second.RelayEndpoint = endpoint;
    key = it->second.PublicKey;
    m = peerMonitor_;
  }
  if (auto err = wgDriver_->UpdatePeerEndpoint(key, endpoint)) {
    logger::Error("Failed to configure WireGuard device: %v\n", err);
    std::unique_lock lk(mu_);
    restoreField(peers_, siteId, &SiteConfig::RelayEndpoint, endpoint, previous);
    return;
  }
  if (m) m->MarkPeerRelayed(siteId, true);
  logger::Info("Adjusted peer %d to point to relay!\n", siteId);
}

Error PeerManager::UnRelayPeer(int64_t siteId, const std::string& endpoint) {
  std::string key, previous, target = endpoint;
  std::vector<std::string> servers;
  std::shared_ptr<PeerMonitorLike> m;
  {
    std::unique_lock lk(mu_);
    auto it = peers_.find(siteId);
    if (it == peers_.end()) {
      lk.unlock();
      logger::Error("Cannot handle failover: peer with site ID %d not found", siteId);
      return {};
    }
    if (!it->second.ActiveLocalEndpoint.empty()) {
      lk.unlock();
      logger::Info("Ignoring unrelay request for site %d: local connection is active", siteId);
      return {};
    }
    previous = it->second.Endpoint;
    key = it->second.PublicKey;
    servers = publicDNS_;
    m = peerMonitor_;
    // An answer without endpoint keeps the site's own direct endpoint: the driver is never handed an
    // empty one, and the record keeps naming where the peer goes.
    if (!target.empty()) it->second.Endpoint = target;
  }
  if (target.empty()) {
    const std::string direct = formatEndpoint(previous);
    if (direct.empty()) {
      Error err = base::Errorf("site %d has no direct endpoint to return to", siteId);
      logger::Error("Failed to switch peer %d to direct connection: %v", siteId, err);
      return err;
    }
    auto resolved = resolve_(direct, servers);
    if (!resolved.ok()) {
      logger::Error("Failed to switch peer %d to direct connection: %v", siteId, resolved.error());
      return resolved.error();
    }
    target = *resolved;
  }
  if (auto err = wgDriver_->UpdatePeerEndpoint(key, target)) {
    logger::Error("Failed to switch peer %d to direct connection: %v", siteId, err);
    if (!endpoint.empty()) {
      std::unique_lock lk(mu_);
      restoreField(peers_, siteId, &SiteConfig::Endpoint, endpoint, previous);
    }
    return err;
  }
  if (m) m->MarkPeerRelayed(siteId, false);
  logger::Info("Switched peer %d back to direct connection at %s", siteId, target);
  return {};
}

void PeerManager::LocalPeer(int64_t siteId, const std::string& localEndpoint) {
  std::string key, previous;
  {
    std::unique_lock lk(mu_);
    auto it = peers_.find(siteId);
    if (it == peers_.end()) {
      lk.unlock();
      logger::Error("Cannot switch to local connection: peer with site ID %d not found", siteId);
      return;
    }
    previous = it->second.ActiveLocalEndpoint;
    it->second.ActiveLocalEndpoint = localEndpoint;
    key = it->second.PublicKey;
  }
  if (auto err = wgDriver_->UpdatePeerEndpoint(key, localEndpoint)) {
    logger::Error("Failed to switch peer %d to local connection: %v", siteId, err);
    std::unique_lock lk(mu_);
    restoreField(peers_, siteId, &SiteConfig::ActiveLocalEndpoint, localEndpoint, previous);
    return;
  }
  if (statusReporter_) statusReporter_->UpdatePeerLocalStatus(siteId, localEndpoint, true);
  logger::Info("Switched peer %d to local connection at %s", siteId, localEndpoint);
}

void PeerManager::UnLocalPeer(int64_t siteId) {
  std::string direct;
  std::vector<std::string> servers;
  {
    std::unique_lock lk(mu_);
    auto it = peers_.find(siteId);
    if (it == peers_.end()) {
      lk.unlock();
      logger::Error("Cannot fall back from local connection: peer with site ID %d not found", siteId);
      return;
    }
    servers = publicDNS_;
    it->second.ActiveLocalEndpoint.clear();
    direct = it->second.Endpoint.empty() ? "" : formatEndpoint(it->second.Endpoint);
  }
  auto resolved =
      direct.empty() ? Result<std::string>(Error::New("site has no direct endpoint")) : resolve_(direct, servers);
  if (!resolved.ok()) {
    logger::Error("Failed to resolve fallback endpoint for peer %d: %v", siteId, resolved.error());
    return;
  }
  // Lands on the direct path whatever the site used before its LAN switch.
  if (auto err = UnRelayPeer(siteId, *resolved)) {
    // The LAN endpoint stays cleared (see the top of this file), so the relay answer that the
    // monitor's failing checks bring about moves the peer.
    logger::Error("Failed to fall back peer %d from local connection: %v", siteId, err);
    return;
  }
  if (statusReporter_) statusReporter_->UpdatePeerLocalStatus(siteId, *resolved, false);
}

void PeerManager::performRapidInitialTest(int64_t siteId, std::string endpoint,
                                          std::vector<std::string> localEndpoints) {
  std::shared_ptr<PeerMonitorLike> m;
  {
    std::shared_lock lk(mu_);
    m = peerMonitor_;
  }
  if (!m) return;
  if (forceRelay_) {
    logger::Info("Rapid test: ForceRelay is enabled for site %d, requesting relay immediately", siteId);
    if (auto err = m->RequestRelay(siteId)) logger::Error("Failed to request relay for site %d: %v", siteId, err);
    return;
  }
  // The LAN and the direct test run side by side and hold no thread while they wait; the decision is
  // taken on these workers once both are in.
  // Not a structured binding: clang 14 (which parses the tree for the static checks) cannot capture one.
  auto timed = async::WithTimeout(rapidCtx_, rapidTestBudget_);
  const async::Context& ctx = timed.first;
  const async::CancelFunc& cancel = timed.second;
  const std::string direct = base::TrimSpace(endpoint).empty() ? "" : endpoint;
  m->RapidTestPaths(ctx, siteId, direct, localEndpoints,
                    [this, gate = rapidGate_, siteId, cancel = cancel](std::string lan, bool answered) {
                      cancel();
                      // Through the gate: the manager may be gone. The destructor waits for the workers,
                      // so `this` outlives a job submitted here.
                      async::Gate::Pass pass(*gate);
                      if (!pass) return;
                      if (!rapidTests_.TrySubmit([this, siteId, lan, answered](std::stop_token) {
                            endRapidInitialTest(siteId, lan, answered);
                          }))
                        logger::Warn("Rapid test for site %d not run: too many queued", siteId);
                    });
}

void PeerManager::endRapidInitialTest(int64_t siteId, const std::string& lan, bool direct) {
  if (!lan.empty()) {
    logger::Info("Rapid test: local connection viable for site %d, switching to %s", siteId, lan);
    LocalPeer(siteId, lan);
    return;
  }
  if (direct) {
    logger::Info("Rapid test passed for site %d, using direct connection", siteId);
    return;
  }
  std::shared_ptr<PeerMonitorLike> m;
  {
    std::shared_lock lk(mu_);
    m = peerMonitor_;
  }
  if (!m) return;
  logger::Info("Rapid test failed for site %d, requesting relay", siteId);
  if (auto err = m->RequestRelay(siteId)) logger::Error("Failed to request relay for site %d: %v", siteId, err);
}

}  // namespace tavren::peers
