// Building the tunnel from the server's connect message: devices, DNS proxy, interface address and
// utility routes, the peer mesh with every site, the split-tunnel and LAN-bypass records. Also the
// DNS proxy's just-in-time handler, which asks the server for a site when one of its names is resolved.
#include <optional>
#include <set>

#include "daemon/client/client.h"
#include "daemon/client/engine.h"
#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/site_check.h"
#include "daemon/internal/peers/types.h"
#include "platform/base/format.h"
#include "platform/base/json.h"
#include "platform/netaddr/addr.h"

namespace tavren::client {

namespace {

constexpr const char* kExtraUtilityRoute = "100.90.128.0/24";
// The client error code of "/status" when the tunnel could not be built for the server's connect message.
constexpr const char* kTunnelSetupFailed = "TUNNEL_SETUP_FAILED";

// The payload of "client/wg/connect".
struct WgData {
  std::vector<peers::SiteConfig> Sites;
  std::vector<ExpectedSite> Expected;  // the same sites for the reconciliation
  std::string TunnelIP;
  std::string UtilitySubnet;
  std::optional<RelayConfig> Relay;
};

// Decoded whole before anything of the tunnel is touched: a wrong type anywhere, the relay included, is
// a decode error.
void DecodeFields(base::JSONFields& f, WgData& d) {
  f.Read("sites", d.Expected)
      .Read("tunnelIP", d.TunnelIP)
      .Read("utilitySubnet", d.UtilitySubnet)
      .Read("relay", d.Relay);
  for (const auto& e : d.Expected) d.Sites.push_back(e.Site);
}

// The utility subnet is routed through the tunnel: the rule of a site's remote subnets applies (a
// strict range, no default, loopback, link-local or multicast space); empty means none was sent.
Error CheckUtilitySubnet(const std::string& subnet) {
  if (subnet.empty()) return {};
  return peers::CheckRemoteSubnet(subnet);
}

std::string BareAddress(const std::string& tunnelIP) {
  auto slash = tunnelIP.find('/');
  return slash == std::string::npos ? tunnelIP : tunnelIP.substr(0, slash);
}

const std::vector<network::IPv4Route>& LanBypassRoutes() {
  static const std::vector<network::IPv4Route> routes = {
      {"192.168.0.0", "255.255.0.0", "", false},
      {"172.16.0.0", "255.240.0.0", "", false},
      {"169.254.0.0", "255.255.0.0", "", false},
      {"127.0.0.0", "255.0.0.0", "", false},
  };
  return routes;
}

}  // namespace

// A name of a site that is not set up yet was looked up: ask the server for the site.
void Client::handleDNSJIT(int64_t siteId) {
  auto pm = getPeerManager();
  auto ws = getWebsocket();
  if (!pm || !ws || pm->GetPeer(siteId)) return;
  chains_.AskForSite(*ws, siteId);
}

std::shared_ptr<peers::PeerManager> Client::getPeerManager() {
  std::shared_lock r(peerManagerMu_);
  return peerManager_;
}

// Takes the peer manager and the DNS proxy out of the Client under their locks and frees them
// outside, so no Client lock is held while they call the route manager, the status model or the
// monitor.
void Client::releasePeerMesh() {
  std::shared_ptr<peers::PeerManager> pm;
  {
    std::unique_lock w(peerManagerMu_);
    pm = std::move(peerManager_);
  }
  if (pm) pm->Close();
  std::shared_ptr<dns::DNSProxy> proxy;
  {
    std::lock_guard d(dnsProxyMu_);
    proxy = std::move(dnsProxy_);
  }
  if (proxy) {
    logger::Debug("Stopping DNS proxy");
    proxy->Stop();
  }
}

void Client::teardownTunnelComponents(bool nativeDNSManaged) {
  if (Error err = disconnectRelay()) logger::Warn("Failed to disconnect relay during tunnel rebuild: %v", err);
  releasePeerMesh();
  if (!nativeDNSManaged) {
    if (Error err = systemDns_.RestoreOverride())
      logger::Warn("Failed to restore DNS override during tunnel rebuild: %v", err);
  }
  std::shared_ptr<tunnel::TunnelEngine> engine;
  {
    std::lock_guard t(tunnelMu_);
    engine = tunnelEngine_;
  }
  if (engine) {
    if (Error err = engine->CloseTunnel()) logger::Warn("Failed to close tunnel during rebuild: %v", err);
  }
}

bool Client::setupStopped(const std::shared_ptr<Run>& run) {
  std::lock_guard t(tunnelMu_);
  return !runActive(run);
}

void Client::failSetup(const std::string& message) {
  logger::Error("%s", message);
  teardownTunnelComponents(GetTunnelConfig().NativeDNSManaged);
  if (apiServer_) {
    apiServer_->SetRegistered(false);
    apiServer_->SetClientError(kTunnelSetupFailed, message, false);
  }
}

void Client::handleConnect(const websocket::WSMessage& msg, const std::shared_ptr<Run>& run) {
  logger::Debug("Received message: %v", base::EncodeJSON(msg.Data));
  if (!runActive(run)) {
    logger::Debug("Tunnel stopped, ignoring connect message");
    return;
  }
  TunnelConfig config = GetTunnelConfig();
  registration_.Stop();

  auto data = base::DecodeJSON<WgData>(msg.Data, "data");
  if (!data.ok()) {
    logger::Info("Error unmarshaling target data: %v", data.error());
    return;
  }
  if (Error err = CheckUtilitySubnet(data->UtilitySubnet)) {
    // Routed through the tunnel, such a range would loop the tunnel's own traffic into it.
    logger::Error("Refusing connect message: utility subnet %q: %v", data->UtilitySubnet, err);
    return;
  }

  // Held for the whole set-up: a stop marks the run stopped first and then waits here before it frees
  // the components (Close), so it never frees them under a step in progress, and every step below
  // that sees the stop undoes what this handler built instead of going on.
  std::lock_guard setupLock(setupMu_);
  if (setupStopped(run)) {
    logger::Debug("Tunnel stopped, ignoring connect message");
    return;
  }

  if (registered_.load()) {
    std::string oldIP, oldSubnet;
    {
      std::lock_guard t(tunnelMu_);
      oldIP = currentTunnelIP_;
      oldSubnet = currentUtilitySubnet_;
    }
    if (oldIP == data->TunnelIP && oldSubnet == data->UtilitySubnet) {
      logger::Info("Already connected. Reconciling peers and relay from connect message without recreating tunnel.");
      siteHandlers_.Reconcile(data->Expected, data->Relay);
      return;
    }
    logger::Info("TunnelIP or UtilitySubnet changed on reconnect (ip: %s -> %s, utility: %s -> %s); rebuilding tunnel.",
                 oldIP, data->TunnelIP, oldSubnet, data->UtilitySubnet);
    registered_.store(false);
  }

  teardownTunnelComponents(config.NativeDNSManaged);

  // Every way out below that finds the run stopped frees what this set-up made so far.
  auto stoppedDuring = [&](const char* step) {
    if (!setupStopped(run)) return false;
    logger::Info("Tunnel stopped during set-up (%s); undoing the set-up", step);
    teardownTunnelComponents(config.NativeDNSManaged);
    return true;
  };

  std::shared_ptr<tunnel::TunnelEngine> engine;
  {
    std::lock_guard t(tunnelMu_);
    engine = tunnelEngine_;
  }
  if (!engine) {
    logger::Error("Tunnel engine is not initialized");
    return;
  }
  if (routeManager_) routeManager_->SetNativeConfigDisabled(config.FileDescriptorTun != 0);

  tunnel::TunnelSetupConfig setup;
  setup.InterfaceName = config.InterfaceName;
  setup.MTU = config.MTU;
  setup.FileDescriptorTun = config.FileDescriptorTun;
  setup.EnableUAPI = config.EnableUAPI;
  setup.FileDescriptorUAPI = config.FileDescriptorUAPI;
  {
    std::lock_guard k(keyMu_);
    setup.PrivateKey = privateKey_;
  }
  setup.BindPort = 0;
  auto created = engine->SetupTunnel(setup);
  if (stoppedDuring("tunnel devices")) return;
  if (!created.ok()) {
    failSetup(base::Sprintf("Failed to setup tunnel: %v", created.error()));
    return;
  }
  std::string interfaceName = config.InterfaceName;
  if (!created->empty()) {
    interfaceName = *created;
    std::unique_lock w(tunnelConfigMu_);
    tunnelConfig_.InterfaceName = interfaceName;
  }

  std::shared_ptr<device::MiddleDevice> middle;
  std::shared_ptr<bind::SharedBind> sharedBind;
  if (auto provider = std::dynamic_pointer_cast<engineDeviceProvider>(engine)) {
    middle = provider->MiddleDevice();
    sharedBind = provider->SharedBind();
  }

  const std::string bare = BareAddress(data->TunnelIP);
  if (auto parsed = netaddr::Addr::Parse(bare); !parsed.ok()) {
    logger::Warn("Failed to parse tunnel IP %q: %v", bare, parsed.error());
  } else {
    std::lock_guard t(tunnelMu_);
    primaryTunnelAddr_ = *parsed;
  }

  std::shared_ptr<dns::DNSProxy> proxy;
  if (middle) {
    auto p = dns::NewDNSProxy(middle, config.MTU, data->UtilitySubnet, config.UpstreamDNS, config.TunnelDNS, bare,
                              config.MatchDomains, config.PublicDNS);
    if (!p.ok()) {
      logger::Error("Failed to create DNS proxy: %v", p.error());
    } else {
      proxy = *p;
      std::lock_guard d(dnsProxyMu_);
      dnsProxy_ = proxy;
    }
  }
  if (proxy) systemDns_.ExcludeProxy(proxy->GetProxyIP());

  if (routeManager_) {
    Error ifaceErr = routeManager_->ConfigureInterface(interfaceName, data->TunnelIP, config.MTU);
    if (stoppedDuring("interface")) return;
    if (ifaceErr) {
      // Without its address the interface carries no packet: the run must not claim to be connected.
      failSetup(base::Sprintf("Failed to configure interface: %v", ifaceErr));
      return;
    }
    if (Error err =
            routeManager_->AddRoutesWithSource({data->UtilitySubnet, kExtraUtilityRoute}, interfaceName, bare)) {
      logger::Error("Failed to add route for utility subnets: %v", err);
    }
    if (stoppedDuring("utility routes")) return;
  }

  peers::PeerManagerConfig pmc;
  pmc.WgDriver = engine->Driver();
  pmc.RouteManager = routeManager_;
  pmc.DNSRegistry = proxy;
  pmc.InterfaceName = interfaceName;
  pmc.PrivateKey = setup.PrivateKey;
  pmc.MiddleDevice = middle;
  pmc.LocalIP = bare;
  pmc.SharedBind = sharedBind;
  pmc.Signaler = getWebsocket();
  pmc.StatusReporter = peerStatus_;
  pmc.PublicDNS = config.PublicDNS;
  pmc.ForceRelay = config.ForceRelay || !config.Holepunch;
  if (deps_.newMonitor) pmc.NewMonitor = deps_.newMonitor;
  if (deps_.resolve) pmc.Resolve = deps_.resolve;
  auto pm = peers::PeerManager::NewPeerManager(std::move(pmc));
  {
    std::unique_lock w(peerManagerMu_);
    peerManager_ = pm;
  }
  for (const auto& site : data->Sites) {
    if (stoppedDuring("peers")) return;
    addSitePeer(*pm, site, config.ForceRelay);
  }
  if (stoppedDuring("peers")) return;
  pm->Start();

  if (proxy) {
    if (Error err = proxy->Start()) logger::Error("Failed to start DNS proxy: %v", err);
    proxy->SetJITHandler([this](int64_t siteId) { handleDNSJIT(siteId); });
  }

  if (config.OverrideDNS && proxy) {
    if (!config.NativeDNSManaged) systemDns_.SetupOverride(interfaceName, proxy->GetProxyIP());
    if (routeManager_) routeManager_->SetDNSServers({proxy->GetProxyIP().String()});
  }

  if (auto recorder = std::dynamic_pointer_cast<tunnel::IncludedRoutesRecorder>(routeManager_)) {
    if (config.SplitTunnel.has_value() && !*config.SplitTunnel) {
      recorder->AddIPv4IncludedRoute(network::IPv4Route{"0.0.0.0", "0.0.0.0", "", true});
    }
    if (config.IsBypassLan()) {
      recorder->SetIPv4ExcludedRoutes(LanBypassRoutes());
    } else {
      recorder->SetIPv4ExcludedRoutes({});
    }
  }

  if (data->Relay && data->Relay->Connect) {
    if (Error err = connectRelay(*data->Relay)) logger::Error("Failed to connect to relay: %v", err);
    if (stoppedDuring("relay")) return;
  } else {
    logger::Debug("No relay to connect to (not provided, or connect flag is false)");
  }

  {
    // The stop clears `registered` under this lock: the run is marked only while it is still active.
    std::unique_lock t(tunnelMu_);
    if (!runActive(run)) {
      t.unlock();
      stoppedDuring("registration");
      return;
    }
    currentTunnelIP_ = data->TunnelIP;
    currentUtilitySubnet_ = data->UtilitySubnet;
    registered_.store(true);
  }
  if (apiServer_) apiServer_->SetRegistered(true);
  if (auto ws = getWebsocket()) ws->StartPingMonitor();
  if (clientConfig_.OnConnected) goTask(clientConfig_.OnConnected);
  logger::Info("WireGuard device created.");
}

}  // namespace tavren::client
