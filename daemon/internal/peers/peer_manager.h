// The peer manager: the table of sites of one tunnel run (each a WireGuard peer) mirrored onto the
// WireGuard driver, the route manager, the DNS registry, the peer monitor and the status model.
//
// Address ranges that several sites announce are claimed by each of them; one claimant owns a
// range and carries it in its WireGuard peer, and when the owner gives it up the earliest remaining
// claimant takes over. The system route of a remote subnet is shared: it exists while at least one
// site holds a reference to it. Ranges are compared as networks ("10.0.0.1/24" is "10.0.0.0/24").
//
// Locking: `mu` guards everything below it and is held for each whole table operation, taken before
// the monitor's own lock. Endpoint names are resolved through the public DNS servers before the
// write lock is taken, so a slow DNS server never stalls the table; the choice of endpoint is checked
// again under the lock and the resolution repeated if it changed meanwhile.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/internal/peers/peer_monitor_like.h"
#include "daemon/internal/peers/ranges.h"
#include "daemon/internal/peers/route_optimizer.h"
#include "daemon/internal/peers/types.h"
#include "daemon/internal/tunnel/contracts.h"
#include "platform/async/clock.h"
#include "platform/async/context.h"
#include "platform/async/tasks.h"
#include "platform/async/gate.h"
#include "platform/async/worker_pool.h"
#include "platform/base/error.h"

namespace tavren::peers {

// Lock ranks: the manager's lock ranks below every lock of the peer monitor.
inline constexpr int kRankManagerMu = 500;

// Resolves the host of an endpoint through the given DNS servers, keeping its port.
using Resolver =
    std::function<Result<std::string>(const std::string& endpoint, const std::vector<std::string>& servers)>;
// ResolveDomainUpstream.
Result<std::string> DefaultResolver(const std::string& endpoint, const std::vector<std::string>& servers);

struct PeerManagerConfig {
  std::shared_ptr<tunnel::WgDriver> WgDriver;
  std::shared_ptr<tunnel::RouteManager> RouteManager;  // null: no routes are touched
  std::shared_ptr<tunnel::DNSRegistry> DNSRegistry;    // null: no DNS records are touched
  std::string InterfaceName;
  tunnel::Key PrivateKey{};
  std::shared_ptr<device::MiddleDevice> MiddleDevice;
  std::string LocalIP;  // the tunnel address without prefix length
  std::shared_ptr<bind::SharedBind> SharedBind;
  std::shared_ptr<tunnel::Signaler> Signaler;
  std::shared_ptr<tunnel::PeerStatusReporter> StatusReporter;
  std::vector<std::string> PublicDNS;
  bool ForceRelay = false;

  // How long the first reachability test of a site may take.
  tunnel::Duration RapidTestBudget = std::chrono::seconds(10);

  // Collaborators tests replace; empty means the real one (the peer monitor, DefaultResolver, the
  // real clock).
  MonitorFactory NewMonitor;
  Resolver Resolve;
  async::Clock* Clock = nullptr;
  OptimizerTiming Optimizer;
};

// The endpoint a site's WireGuard peer is to use and whether it is a name to resolve first.
struct EndpointPlan {
  std::string endpoint;  // host:port; empty: no endpoint
  bool resolve = false;  // a LAN endpoint is used as it stands
  bool operator==(const EndpointPlan&) const = default;
};
// The LAN endpoint in use, else the relay endpoint when relayed (default port 21820), else the
// direct endpoint (default port 51820), else none.
EndpointPlan ChooseEndpoint(const SiteConfig& site, bool relayed);

// Builds one WireGuard peer from a site record and configures it: the chosen endpoint resolved
// through the public DNS servers, the server address as a host range first, then the record's
// AllowedIps (trimmed, blanks skipped).
Error ConfigurePeer(tunnel::WgDriver& driver, bool relayed, int keepaliveSeconds,
                    const std::vector<std::string>& publicDNS, const SiteConfig& site, const tunnel::Key& privateKey,
                    const Resolver& resolve = DefaultResolver);

class PeerManager : public std::enable_shared_from_this<PeerManager> {
 public:
  static std::shared_ptr<PeerManager> NewPeerManager(PeerManagerConfig config);
  ~PeerManager();
  PeerManager(const PeerManager&) = delete;
  PeerManager& operator=(const PeerManager&) = delete;

  // Starts the peer monitor and the route optimizer.
  void Start();
  // Stops the route optimizer, withdraws the server-address routes, the DNS records and the subnet
  // routes, empties the tables and closes the monitor. WireGuard peers stay: the device goes with
  // the run.
  void Close();

  // One pass of the route optimizer over the ranges with several claimants (takes the write lock).
  void optimizeRoutes();
  // The monitor; null after Close (and for a fake monitor).
  std::shared_ptr<monitor::PeerMonitor> GetPeerMonitor();

  Error AddPeer(SiteConfig site);
  Error UpdatePeer(SiteConfig site);
  Error RemovePeer(int64_t siteId);
  std::optional<SiteConfig> GetPeer(int64_t siteId);
  std::vector<SiteConfig> GetAllPeers();

  Error AddRemoteSubnet(int64_t siteId, const std::string& subnet);
  Error RemoveRemoteSubnet(int64_t siteId, const std::string& subnet);
  Error AddAlias(int64_t siteId, const std::string& alias, const std::string& address);
  Error RemoveAlias(int64_t siteId, const std::string& alias);

  // Sets the keep-alive of every peer and of peers configured from now on; the failures by site,
  // empty when every update succeeded.
  std::map<int64_t, Error> UpdateAllPeersPersistentKeepalive(int seconds);
  int PersistentKeepalive();

  // Path switches (failover.cpp). Each changes the site record under the write lock, then calls the
  // driver, the monitor and the status reporter after releasing it. After a driver failure the record
  // is put back, so that it always names the path WireGuard uses.
  //
  // The server's relay answer: the site's WireGuard peer goes to address:port (port 0: 21820) and the
  // site is marked relayed. Ignored while a LAN endpoint is in use.
  void RelayPeer(int64_t siteId, const std::string& relayAddress, uint16_t relayPort);
  // The server's unrelay answer: the site goes back to the given direct endpoint (an address:port)
  // and its relayed mark is cleared. An empty endpoint returns it to its stored direct endpoint.
  // Only the driver's error is returned.
  Error UnRelayPeer(int64_t siteId, const std::string& endpoint);
  // The monitor's LAN switch and fallback.
  void LocalPeer(int64_t siteId, const std::string& localEndpoint);
  void UnLocalPeer(int64_t siteId);

  void SetRelay(const std::string& relayServerIP, const std::string& relayTunnelIP);
  void ClearRelay();
  void SetPublicDNS(std::vector<std::string> servers);
  Error TriggerProbe(const async::Context& ctx);

  // Ownership of address ranges, for diagnostics and tests.
  std::optional<int64_t> AllowedIPOwner(const std::string& range);
  std::vector<int64_t> AllowedIPClaimants(const std::string& range);  // in claim order
  int SubnetRefCount(const std::string& range);

 private:
  explicit PeerManager(PeerManagerConfig config);

  // The first reachability test of an added site, on a task of its own.
  // Starts the first test of an added site (its LAN endpoints and its public endpoint side by side);
  // endRapidInitialTest takes the decision when both are in.
  void performRapidInitialTest(int64_t siteId, std::string endpoint, std::vector<std::string> localEndpoints);
  void endRapidInitialTest(int64_t siteId, const std::string& lan, bool direct);

  struct Resolved {
    EndpointPlan plan;
    Result<std::string> endpoint;
  };
  // Plans under the read lock, resolves unlocked, then runs apply under the write lock with the
  // resolution (null when plan gave none). plan runs under either lock.
  Error withResolvedEndpoint(int64_t siteId, const std::function<std::optional<EndpointPlan>()>& plan,
                             const std::function<Error(const Resolved*)>& apply);
  std::optional<EndpointPlan> planAddLocked(const SiteConfig& site);
  std::optional<EndpointPlan> planUpdateLocked(const SiteConfig& site);
  SiteConfig mergeForUpdateLocked(SiteConfig site, const SiteConfig& stored);

  // Refuses a site whose server address or key cannot be used (ERROR line, error returned) and
  // drops, each with an ERROR line, the subnets and aliases that cannot be used.
  Error checkSite(SiteConfig& site);
  Error addPeerLocked(SiteConfig site, const Resolved* resolved);
  Error updatePeerLocked(SiteConfig site, const Resolved* resolved);
  Error configureLocked(const SiteConfig& site, const Resolved* resolved);
  // After a failed update: removes the half-configured peer of another key and gives the stored
  // peer back its allowed IPs.
  void restoreStoredPeerLocked(const SiteConfig& stored, const std::string& failedKey);
  // Reconfigures a site that just became owner of ranges: its owned ranges are added to its
  // WireGuard peer, its endpoint is left as it is.
  void reconfigurePromotedLocked(int64_t siteId);
  bool isRelayedLocked(int64_t siteId);

  // Range claims. A copy of the claim tables puts them back exactly after a change that failed.
  struct ClaimTables {
    std::map<std::string, int64_t> owners;
    std::map<std::string, std::vector<int64_t>> claims;
    std::map<std::string, async::TimePoint> ownerChanges;
  };
  ClaimTables claimTablesLocked() const;
  void restoreClaimTablesLocked(const ClaimTables& tables);
  void claimAllowedIP(int64_t siteId, const std::string& range);
  // The new owner when the release handed the range to another claimant.
  std::optional<int64_t> releaseAllowedIP(int64_t siteId, const std::string& range);
  std::vector<std::string> ownedRangesLocked(int64_t siteId);
  std::vector<std::string> getWireGuardAllowedIPs(int64_t siteId);
  // Brings a stored site's claims from the networks of oldRanges to those of newRanges; returns the
  // sites promoted by the releases.
  std::vector<int64_t> reclaimLocked(int64_t siteId, const std::vector<std::string>& oldRanges,
                                     const std::vector<std::string>& newRanges);
  // Changes the ranges of a stored site (subnets, aliases): claims, WireGuard and promotions. A
  // change WireGuard refuses leaves record, claims and WireGuard as they were.
  Error applyRangeChangeLocked(const SiteConfig& before, SiteConfig after);

  // The route optimizer's task (route_optimizer.cpp): a pass per tick and per wake-up of the
  // monitor's status-change callback, until stopped. Start and stop never hold `mu`.
  void startRouteOptimizer();
  void stopRouteOptimizer();
  void runRouteOptimizer();
  void triggerRouteOptimizer();
  // Hands a range to another claimant. The new owner's peer takes the range first (WireGuard moves
  // it from the old peer in the same step), then the old peer's list is rewritten without it; when
  // the new peer refuses the range, the old owner keeps it, so a range never has no owner or two.
  Error transferOwnership(const std::string& range, int64_t oldOwner, int64_t newOwner);

  // Subnet route references, one per site and network.
  Error addSubnetRouteLocked(int64_t siteId, const std::string& range);
  Error removeSubnetRouteLocked(int64_t siteId, const std::string& range);

  void addDNSRecordsLocked(const SiteConfig& site);
  void removeDNSRecordsLocked(const SiteConfig& site);

  const std::shared_ptr<tunnel::WgDriver> wgDriver_;
  const std::shared_ptr<tunnel::RouteManager> routeManager_;
  const std::shared_ptr<tunnel::DNSRegistry> dnsRegistry_;
  const std::shared_ptr<tunnel::PeerStatusReporter> statusReporter_;
  const std::string interfaceName_;
  const std::string localIP_;
  const bool forceRelay_;
  const tunnel::Key privateKey_;
  const Resolver resolve_;
  const tunnel::Duration rapidTestBudget_;

  async::RankedSharedMutex mu_{kRankManagerMu, "mu"};
  std::map<int64_t, SiteConfig> peers_;
  std::shared_ptr<PeerMonitorLike> peerMonitor_;
  // Network -> the site carrying it in WireGuard; always one of its claimants.
  std::map<std::string, int64_t> allowedIPOwners_;
  // Network -> the sites claiming it, in claim order; never empty.
  std::map<std::string, std::vector<int64_t>> allowedIPClaims_;
  // Network -> the sites holding a reference to its system route; the count is the set's size.
  std::map<std::string, std::vector<int64_t>> subnetRefCount_;
  // Network -> when ownership was last assigned by choice rather than by claim order.
  std::map<std::string, async::TimePoint> lastOwnerChange_;
  std::vector<std::string> publicDNS_;
  int persistentKeepalive_ = 0;

  async::Clock& clock_;
  const OptimizerTiming optimizerTiming_;
  // The optimizer task's wake-ups; `optimizerMu_` is a leaf lock, never held with `mu`.
  std::mutex optimizerMu_;
  std::condition_variable_any optimizerCv_;
  bool optimizerRunning_ = false;
  bool optimizerStop_ = false;
  bool optimizerTrigger_ = false;  // one pending wake-up at most
  std::thread optimizerThread_;

  // The first tests end with Close (their context); their results come back through the gate, which
  // the destructor shuts before it joins the workers that take the decisions.
  async::Context rapidCtx_;
  async::CancelFunc rapidCancel_;
  const std::shared_ptr<async::Gate> rapidGate_ = std::make_shared<async::Gate>();
  // The rapid tests that follow a site's arrival: a connect message with a thousand sites queues a
  // thousand of them, which share these workers instead of taking a thread or two each.
  static constexpr size_t kRapidTestWorkers = 16;
  static constexpr size_t kRapidTestQueue = 16384;
  async::WorkerPool rapidTests_{kRapidTestWorkers, kRapidTestQueue, /*keepIdle=*/false};  // last: stopped first
};

}  // namespace tavren::peers
