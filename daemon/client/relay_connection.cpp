/*
 * Connects the daemon to one relay gateway at a time and takes it down again. connectRelay goes
 * through the secondary address, WireGuard peer, route, source NAT, DNS aliases and watch, and
 * stores the offer in relay_ once the peer is configured; removeRelayPeerLocked works from that
 * stored offer to undo the steps. Errors up to the peer step end the connect, while later ones are
 * logged and the relay stays connected. relayMu_ is held throughout these changes, and methods
 * ending in Locked expect their caller to hold it.
 */
#include "daemon/client/relay_connection.h"

#include <algorithm>
#include <set>

#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"

namespace tavren::client {

RelayConnection::RelayConnection(int lockRank, Env env) : env_(std::move(env)), relayMu_(lockRank, "relayMu") {}

std::optional<RelayConfig> RelayConnection::Relay() {
  std::lock_guard g(relayMu_);
  // Returns a copy, so the caller keeps no reference into state that relayMu_ guards.
  return relay_;
}

bool RelayConnection::isPrimaryAddress(const netaddr::Addr& tunnel) {
  return env_.primaryTunnelIP && env_.primaryTunnelIP() == tunnel;
}

// Takes the offer by value because CheckRelayConfig rewrites its alias list; this cleaned copy is
// what relay_ stores.
Error RelayConnection::connectRelay(RelayConfig relay) {
  if (!env_.tunnelRunning()) return Error::New("tunnel not running");
  if (relay.PublicKey.empty() || relay.Endpoint.empty() || relay.ServerIP.empty() || relay.TunnelIP.empty()) {
    return Error::New("incomplete relay configuration");
  }
  // Every value is judged before any of them reaches the driver, a command line, the NAT or the names.
  auto plan = CheckRelayConfig(relay);
  if (!plan.ok()) return Errorf("invalid relay configuration: %w", plan.error());

  std::lock_guard g(relayMu_);
  auto engine = env_.engine();
  auto driver = engine ? engine->Driver() : nullptr;
  if (!driver) return Error::New("wireguard device not initialized");

  // An unchanged gateway keeps its peer, address, route and NAT, and its endpoint is not resolved
  // again. Only the fields that SameGateway ignores are taken over.
  if (relay_ && SameGateway(*relay_, relay)) {
    relay_->Connect = relay.Connect;
    relay_->RelayPort = relay.RelayPort;
    if (SameAliases(relay_->Aliases, relay.Aliases)) {
      logger::Info("Already connected to relay %s, ignoring duplicate connect message", relay.PublicKey);
    } else {
      logger::Info("Already connected to relay %s, updating aliases", relay.PublicKey);
      updateRelayAliasesLocked(relay.Aliases);
    }
    return {};
  }
  // The old gateway goes before the new one is set up, so an error further down leaves relay_
  // empty and no relay connected.
  if (relay_) {
    logger::Info("Relay configuration changed, removing previous relay peer");
    (void)removeRelayPeerLocked();  // never fails
  }

  auto [interfaceName, publicDNS] = env_.interfaceAndDNS();
  auto resolved = env_.resolve(plan->endpoint, publicDNS);
  if (!resolved.ok()) return Errorf("failed to resolve relay endpoint: %w", resolved.error());
  // The resolver's answer goes to the driver as the peer's endpoint, so it has to be a literal
  // address and port by now.
  if (auto ap = netaddr::AddrPort::Parse(*resolved); !ap.ok()) {
    return Errorf("failed to resolve relay endpoint: %q is not an address and port", *resolved);
  }

  auto& routes = env_.routeManager;
  // When the relay's tunnel address is the daemon's primary one, it is not added here. secondary
  // then stays empty, and the undo after a failed peer step leaves the primary address alone.
  const bool ownAddress = isPrimaryAddress(plan->tunnel);
  std::string secondary;  // added here, so taken off again when a later step fails
  if (routes && !ownAddress) {
    auto normalized = routes->NormalizeTunnelIP(relay.TunnelIP);
    if (!normalized.ok()) return Errorf("invalid relay tunnel IP %q: %w", relay.TunnelIP, normalized.error());
    if (Error err = routes->AddSecondaryAddress(interfaceName, *normalized)) {
      return Errorf("failed to add secondary address %s for relay: %w", *normalized, err);
    }
    secondary = *normalized;
  }

  tunnel::WgPeerConfig peer;
  peer.PublicKey = relay.PublicKey;
  peer.Endpoint = *resolved;
  peer.AllowedIPs = {plan->peerRange};
  peer.PersistentKeepalive = env_.keepalive ? env_.keepalive() : 0;
  if (Error err = driver->ConfigurePeer(peer, env_.privateKey())) {
    // A non-empty secondary implies that routes is set. A failed undo is only logged, so that the
    // caller receives the peer error that caused it.
    if (!secondary.empty()) {
      if (Error undo = routes->RemoveSecondaryAddress(interfaceName, secondary)) {
        logger::Warn("Failed to remove secondary address %s for relay: %v", secondary, undo);
      }
    }
    return Errorf("failed to configure relay peer: %w", err);
  }

  // The peer is in place from here on, so a failing route or DNS record costs a warning and does
  // not end the connect.
  if (routes) {
    if (Error err = routes->AddRouteForServerIPWithSource(plan->peerRange, interfaceName, plan->tunnelHost)) {
      logger::Warn("Failed to add route for relay server IP: %v", err);
    }
  }

  // Source NAT needs IPv4 for the server, tunnel and primary address alike. A gateway at fd00::1
  // keeps its peer and goes on without NAT.
  if (!plan->tunnel.Is4() || !plan->server.Is4()) {
    logger::Warn("Relay NAT: skipping source-NAT setup, invalid address (server=%v tunnel=%v)",
                 plan->server.Is4() ? "" : "not an IPv4 address", plan->tunnel.Is4() ? "" : "not an IPv4 address");
  } else if (auto primary = env_.primaryTunnelIP ? env_.primaryTunnelIP() : netaddr::Addr(); !primary.Is4()) {
    logger::Warn("Relay NAT: skipping source-NAT setup, no primary tunnel IP recorded");
  } else {
    engine->ConfigureExitNodeNAT(plan->serverHost, plan->tunnelHost, primary.String());
  }

  // Stored only after the peer step, so a failed attempt leaves nothing for removeRelayPeerLocked
  // to take down later.
  relay_ = relay;

  if (auto dns = env_.dnsRegistry ? env_.dnsRegistry() : nullptr; dns && plan->aliasesUsable) {
    for (const auto& alias : relay.Aliases) {
      logger::Debug("Adding alias %s to the relay", alias);
      if (Error err = dns->AddDNSRecord(alias, plan->serverHost, 0)) {
        logger::Warn("Failed to add DNS record for relay alias %s: %v", alias, err);
      }
    }
  }
  if (env_.watchRelay) env_.watchRelay(plan->serverHost, plan->tunnelHost);
  logger::Info("Connected to relay at %s", *resolved);
  return {};
}

Error RelayConnection::disconnectRelay() {
  std::lock_guard g(relayMu_);
  return removeRelayPeerLocked();
}

Error RelayConnection::removeRelayPeerLocked() {
  if (!relay_) return {};
  // relay_ is emptied before the teardown. The steps below log their failures and go on, so the
  // relay counts as disconnected however many of them fail.
  const RelayConfig relay = std::move(*relay_);
  relay_.reset();

  if (env_.unwatchRelay) env_.unwatchRelay();
  // Only checked gateways are stored: both addresses parse.
  const auto server = netaddr::Addr::Parse(HostPart(relay.ServerIP));
  const auto tunnelAddr = netaddr::Addr::Parse(HostPart(relay.TunnelIP));
  const std::string serverHost = server.ok() ? server->String() : std::string();
  const std::string tunnelHost = tunnelAddr.ok() ? tunnelAddr->String() : std::string();

  // This is the test that set aliasesUsable on connect: with a "/" in serverIP no alias records
  // were added, so there are none to remove.
  if (auto dns = env_.dnsRegistry ? env_.dnsRegistry() : nullptr; dns && netaddr::Addr::Parse(relay.ServerIP).ok()) {
    for (const auto& alias : relay.Aliases) dns->RemoveDNSRecordForSite(alias, serverHost, 0);
  }
  // Without an engine or driver the peer step is skipped, while the route and address are still
  // removed.
  auto engine = env_.engine();
  if (auto driver = engine ? engine->Driver() : nullptr) {
    if (Error err = driver->RemovePeer(relay.PublicKey)) logger::Warn("Failed to remove relay peer: %v", err);
  }
  const std::string interfaceName = env_.interfaceAndDNS().first;
  if (engine) engine->ClearExitNodeNAT(serverHost, tunnelHost);
  if (auto& routes = env_.routeManager) {
    const std::string range = server.ok() ? serverHost + "/" + std::to_string(server->BitLen()) : relay.ServerIP;
    if (Error err = routes->RemoveRouteForServerIPWithSource(range, interfaceName, tunnelHost)) {
      logger::Warn("Failed to remove route for relay server IP: %v", err);
    }
    // An address that is also the primary one stays on the interface, because the main tunnel uses
    // it.
    if (!(tunnelAddr.ok() && isPrimaryAddress(*tunnelAddr))) {
      auto normalized = routes->NormalizeTunnelIP(relay.TunnelIP);
      // If normalizing fails, the removal is still tried with the text as offered.
      const std::string address = normalized.ok() ? *normalized : relay.TunnelIP;
      if (Error err = routes->RemoveSecondaryAddress(interfaceName, address)) {
        logger::Warn("Failed to remove secondary address %s for relay: %v", address, err);
      }
    }
  }
  logger::Info("Disconnected from relay");
  return {};
}

// Empty without a relay or when serverIP is no bare address. Callers then skip the DNS work but
// still update the stored names.
std::string RelayConnection::aliasAddressLocked() const {
  if (!relay_) return {};
  auto addr = netaddr::Addr::Parse(relay_->ServerIP);
  return addr.ok() ? addr->String() : std::string();
}

// Takes the complete wanted list, unlike updateRelayData, which receives additions and
// withdrawals.
void RelayConnection::updateRelayAliasesLocked(const std::vector<std::string>& aliases) {
  if (!relay_) return;
  const std::vector<std::string> wanted = UsableAliases(aliases);
  const std::set<std::string> stored(relay_->Aliases.begin(), relay_->Aliases.end());
  const std::set<std::string> wantedSet(wanted.begin(), wanted.end());
  // Only the differences touch DNS: with a, b stored and b, c wanted, c is added, a is removed and
  // the record of b is left alone.
  std::vector<std::string> added, removed;
  for (const auto& name : wanted)
    if (!stored.count(name)) added.push_back(name);
  for (const auto& name : relay_->Aliases)
    if (!wantedSet.count(name)) removed.push_back(name);

  const std::string address = aliasAddressLocked();
  if (auto dns = env_.dnsRegistry ? env_.dnsRegistry() : nullptr; dns && !address.empty()) {
    for (const auto& name : added) {
      if (Error err = dns->AddDNSRecord(name, address, 0)) {
        logger::Warn("Failed to add DNS record for relay alias %s: %v", name, err);
      }
    }
    for (const auto& name : removed) dns->RemoveDNSRecordForSite(name, address, 0);
  }
  // Names that stay keep their order and the new ones follow, so a, b with b, c wanted is stored
  // as b, c.
  std::vector<std::string> next;
  for (const auto& name : relay_->Aliases)
    if (wantedSet.count(name)) next.push_back(name);
  next.insert(next.end(), added.begin(), added.end());
  relay_->Aliases = std::move(next);
}

void RelayConnection::updateRelayData(const RelayUpdateData& data) {
  std::lock_guard g(relayMu_);
  if (!relay_) {
    logger::Debug("Ignoring relay update data message: no relay connected");
    return;
  }
  const std::vector<std::string> fresh = UsableAliases(data.NewAliases);
  const std::set<std::string> withdrawn(data.OldAliases.begin(), data.OldAliases.end());
  const std::string address = aliasAddressLocked();
  if (auto dns = env_.dnsRegistry ? env_.dnsRegistry() : nullptr; dns && !address.empty()) {
    for (const auto& name : fresh) {
      if (Error err = dns->AddDNSRecord(name, address, 0)) {
        logger::Warn("Failed to add DNS record for relay alias %s: %v", name, err);
      }
    }
    // Withdrawals come after the additions, and the loop below skips withdrawn names as well. A
    // name in both lists is therefore withdrawn, in DNS and in the stored list alike.
    for (const auto& name : data.OldAliases) dns->RemoveDNSRecordForSite(name, address, 0);
  }
  // Each name once: a name already stored is not appended again.
  std::vector<std::string> next;
  std::set<std::string> kept;
  // With a, b stored, b, c fresh and a withdrawn, the first pass keeps b, the second skips the
  // repeated b and appends c. The braces copy both lists, so the loop does not read
  // relay_->Aliases itself.
  for (const auto& list : {relay_->Aliases, fresh}) {
    for (const auto& name : list) {
      if (withdrawn.count(name) || !kept.insert(name).second) continue;
      next.push_back(name);
    }
  }
  relay_->Aliases = std::move(next);
  logger::Info("Successfully updated relay data");
}

}  // namespace tavren::client
