// The orchestrator's side of the diagnostics and routing-rules reports: consistent copies of its
// state, read under the locks their writers take.
#include "daemon/client/client.h"

namespace tavren::client {

// A nested class, so it may read the client's private state. It holds a plain reference and lives
// on the stack of RunDiagnostics, within the client's lifetime.
class Client::DiagnosticsAdapter : public DiagnosticsSource {
 public:
  explicit DiagnosticsAdapter(Client& c) : c_(c) {}

  bool TunnelRunning() override { return c_.tunnelRunning_.load(); }
  std::string Endpoint() override { return config().Endpoint; }
  std::string InterfaceName() override { return config().InterfaceName; }

  // Takes the locks one after the other, never nested, so the facts are each consistent but not
  // one common snapshot.
  TunnelFacts Tunnel() override {
    TunnelFacts f;
    {
      std::shared_lock lk(c_.tunnelConfigMu_);
      f.MTU = c_.tunnelConfig_.MTU;
      f.HasTunDescriptor = c_.tunnelConfig_.FileDescriptorTun != 0;
    }
    f.SkipPermissionCheck = c_.clientConfig_.SkipPermissionCheck;
    std::shared_ptr<tunnel::TunnelEngine> engine;
    {
      // The copied pointer keeps the engine alive while Driver() is called outside the lock. The
      // scope must end before primaryTunnelIP(), which locks tunnelMu_ itself.
      std::lock_guard t(c_.tunnelMu_);
      engine = c_.tunnelEngine_;
    }
    f.HasDriver = engine && engine->Driver() != nullptr;
    f.PrimaryTunnelIP = c_.primaryTunnelIP();
    return f;
  }

  void TriggerProbe(const async::Context& ctx) override {
    auto pm = c_.getPeerManager();
    // A probe on demand only brings the next round forward; the regular rounds run whatever it reports.
    if (pm && pm->GetPeerMonitor()) (void)pm->TriggerProbe(ctx);
  }

  api::StatusResponse Status() override { return c_.localAPI_ ? c_.localAPI_->GetStatus() : api::StatusResponse{}; }

  std::vector<RelayHost> HolePunchRelays() override {
    std::vector<RelayHost> out;
    if (auto hp = c_.getHolePunchManager())
      for (const auto& r : hp->GetRelays()) out.push_back({r.Endpoint, r.RelayPort});
    return out;
  }

  DNSFacts DNS() override {
    DNSFacts d;
    {
      std::shared_lock lk(c_.tunnelConfigMu_);
      d.Address = c_.tunnelConfig_.DNS;
      d.MatchDomains = c_.tunnelConfig_.MatchDomains;
    }
    // A DNS proxy that exists takes precedence over the configured server; an empty string means
    // there is none.
    if (std::string proxy = c_.dnsProxyAddress(); !proxy.empty()) d.Address = proxy;
    return d;
  }

 private:
  // Returns a clone, so callers read its strings after the lock is gone.
  TunnelConfig config() {
    std::shared_lock lk(c_.tunnelConfigMu_);
    return c_.tunnelConfig_.Clone();
  }
  Client& c_;
};

std::string Client::dnsProxyAddress() {
  std::lock_guard d(dnsProxyMu_);
  return dnsProxy_ ? dnsProxy_->GetProxyIP().String() : std::string();
}

std::string Client::primaryTunnelIP() {
  std::lock_guard t(tunnelMu_);
  // The bare address ("100.96.0.2"), not the connect message's text with its prefix length.
  return primaryTunnelAddr_.IsValid() ? primaryTunnelAddr_.String() : std::string();
}

// The report is computed before this returns, because Diagnostics works on the local adapter and
// network object. An injected network replaces the real one.
DiagnosticReport Client::RunDiagnostics(const async::Context& ctx) {
  DiagnosticsAdapter source(*this);
  std::shared_ptr<DiagnosticsNet> net = deps_.diagnosticsNet ? deps_.diagnosticsNet : NewRealDiagnosticsNet();
  Diagnostics diag(source, *net, clock_, deps_.diagnostics);
  return diag.Run(ctx);
}

// Copies the configuration first and releases its lock before the helpers take theirs. Without a
// route manager the rules are built from empty settings.
RoutingRulesReport Client::GetRoutingRules() {
  TunnelConfig config;
  {
    std::shared_lock lk(tunnelConfigMu_);
    config = tunnelConfig_.Clone();
  }
  network::NetworkSettings settings = routeManager_ ? routeManager_->GetSettings() : network::NetworkSettings{};
  return BuildRoutingRules(config, settings, dnsProxyAddress(), primaryTunnelIP());
}

}  // namespace tavren::client
