// The run's relay gateway connection: a server reached as one more WireGuard peer, through which
// traffic for the gateway's own tunnel address leaves with a second tunnel address of the daemon.
// Connecting sets up, in this order: the secondary address on the tunnel interface, the WireGuard
// peer (the gateway's address as its one /32), a host route for that address, the exit-node source
// NAT on the middle device, the DNS names of the gateway's aliases (owned by site 0, which never
// starts an on-demand setup) and the peer monitor's relay watch. At most one gateway is connected.
//
// Owned by Client, one per process; the run's components are reached through Env on each call, so
// the connection follows the run that is current. A connect whose WireGuard step fails takes the
// secondary address off again, so nothing of a gateway that is not stored stays on the interface.
// The route, the NAT and the names are best effort (logged); removal never fails.
//
// Locking: `relayMu` serialises connect, removal and alias changes and is taken first; every Env
// function takes its own Client lock only briefly (tunnelMu, the read side of tunnelConfigMu, the
// peer manager's lock) and is never called with another Client lock held.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/client/relay_config.h"
#include "daemon/internal/tunnel/contracts.h"
#include "platform/async/tasks.h"
#include "platform/base/error.h"
#include "platform/netaddr/addr.h"

namespace tavren::client {

class RelayConnection {
 public:
  struct Env {
    std::function<bool()> tunnelRunning;
    std::function<std::shared_ptr<tunnel::TunnelEngine>()> engine;
    // The interface name and the public DNS servers of the run's settings.
    std::function<std::pair<std::string, std::vector<std::string>>()> interfaceAndDNS;
    std::function<Result<std::string>(const std::string& endpoint, const std::vector<std::string>& servers)> resolve;
    std::shared_ptr<tunnel::RouteManager> routeManager;                 // null: no address or route is touched
    std::function<std::shared_ptr<tunnel::DNSRegistry>()> dnsRegistry;  // may return null
    std::function<netaddr::Addr()> primaryTunnelIP;                     // no address while none is recorded
    std::function<tunnel::Key()> privateKey;
    // The peer manager's keep-alive (0 without one) and its relay watch (nothing without one).
    std::function<int()> keepalive;
    std::function<void(const std::string& serverIP, const std::string& tunnelIP)> watchRelay;
    std::function<void()> unwatchRelay;
  };

  RelayConnection(int lockRank, Env env);

  Error connectRelay(RelayConfig relay);
  // Always nil.
  Error disconnectRelay();
  // The "client/wg/relay/data/update" change: the new names are added (each kept once), then the old
  // ones withdrawn; a name in both lists ends withdrawn. Logs and does nothing without a gateway.
  void updateRelayData(const RelayUpdateData& data);

  // The stored gateway, if any (a copy).
  std::optional<RelayConfig> Relay();

 private:
  Error removeRelayPeerLocked();
  void updateRelayAliasesLocked(const std::vector<std::string>& aliases);
  // The gateway's address for alias records; empty when "serverIP" is not a bare address.
  std::string aliasAddressLocked() const;
  // The daemon's own address is never added or removed as a relay address: it carries the tunnel.
  bool isPrimaryAddress(const netaddr::Addr& tunnel);

  const Env env_;
  async::RankedMutex relayMu_;
  std::optional<RelayConfig> relay_;
};

}  // namespace tavren::client
