// The daemon and the system's DNS settings: the run's system DNS monitor (its changes become the
// run's public DNS servers and, unless they are configured statically, the DNS proxy's upstream
// servers), the DNS override of a tunnel set-up with its watchdog process, and their release.
#include <cstdlib>

#include "daemon/client/client.h"
#include "daemon/client/system_dns.h"
#include "daemon/internal/logger/logger.h"
#include "platform/flag/duration.h"
#include "platform/sys/spawn.h"

namespace tavren::client {

namespace {

constexpr const char* kDefaultDNS = "8.8.8.8:53";

// The upstream servers count as static when configured with anything but exactly the default.
bool IsStaticUpstream(const std::vector<std::string>& upstream) {
  return !upstream.empty() && !(upstream.size() == 1 && upstream[0] == kDefaultDNS);
}

}  // namespace

void Client::startSystemDNSMonitor(const async::Context& ctx, const TunnelConfig& settings) {
  const TunnelConfig copy = settings.Clone();
  // Decided once from the configuration as given. applySystemDNS later writes detected servers
  // into UpstreamDNS, and testing that field again would take them for a static setting.
  const bool staticUpstream = IsStaticUpstream(copy.UpstreamDNS);
  if (staticUpstream) {
    logger::Info(
        "UpstreamDNS is statically configured (%v); automatic system DNS detection will only update PublicDNS, DNS "
        "forwarding will keep using the configured value even if it becomes unreachable on a new network",
        copy.UpstreamDNS);
  }
  std::shared_ptr<dns::SystemDNSMonitor> monitor;
  if (deps_.newSystemDNSMonitor) {
    monitor = deps_.newSystemDNSMonitor(
        deps_.timing.SystemDNSInterval, [this, staticUpstream, upstream = copy.UpstreamDNS](
                                            const std::vector<std::string>& servers) {
          applySystemDNS(servers, staticUpstream, upstream);
        });
  }
  if (monitor) {
    {
      // The monitor is stored before it starts, so stopSystemDNSMonitor can find it from then on.
      // The lock ends before Start, which leaves dnsMonitorMu_ free for whatever Start sets off.
      std::unique_lock w(dnsMonitorMu_);
      dnsMonitor_ = monitor;
    }
    monitor->Start(ctx);
    // Servers that were put aside earlier are taken only once a monitor exists to receive them;
    // without one they stay pending.
    if (auto pending = takePendingSystemDNS(); !pending.empty()) monitor->ReportExternal(pending);
  }
  fillDNSDefaults();
}

void Client::applySystemDNS(const std::vector<std::string>& servers, bool staticUpstream,
                            const std::vector<std::string>& configuredUpstream) {
  // An empty list changes nothing, so the servers applied last stay in use.
  if (servers.empty()) return;
  logger::Info("Applying system DNS: %v", servers);
  {
    std::unique_lock w(tunnelConfigMu_);
    tunnelConfig_.PublicDNS = servers;
    if (!staticUpstream) tunnelConfig_.UpstreamDNS = servers;
  }
  setHolePunchPublicDNS(servers);
  if (auto pm = getPeerManager()) pm->SetPublicDNS(servers);
  std::shared_ptr<dns::DNSProxy> proxy;
  {
    // Only the pointer is copied under the lock. The copy keeps the proxy alive for the calls
    // below, which then run without holding dnsProxyMu_.
    std::lock_guard d(dnsProxyMu_);
    proxy = dnsProxy_;
  }
  // The local servers follow the system even when the upstream is static; only the upstream update
  // below depends on that choice.
  if (proxy) proxy->SetLocalDNS(servers);
  if (staticUpstream) {
    logger::Debug("Not updating UpstreamDNS: statically configured to %v", configuredUpstream);
  } else if (proxy) {
    proxy->SetUpstreamDNS(servers);
  }
}

// The hole-punch manager resolves relay names through the public DNS servers too.
void Client::setHolePunchPublicDNS(const std::vector<std::string>& servers) {
  if (auto hp = getHolePunchManager()) hp->SetPublicDNS(servers);
}

std::vector<std::string> Client::takePendingSystemDNS() {
  std::lock_guard g(pendingSystemDNSMu_);
  // The exchange leaves the list empty, so each pending report is handed out once and a second
  // call returns nothing.
  return std::exchange(pendingSystemDNS_, {});
}

void Client::stopSystemDNSMonitor() {
  std::shared_ptr<dns::SystemDNSMonitor> monitor;
  {
    std::unique_lock w(dnsMonitorMu_);
    // Moving the pointer out makes a repeated stop do nothing, and lets Stop run without blocking
    // others that need the lock.
    monitor = std::move(dnsMonitor_);
  }
  if (monitor) monitor->Stop();
}

void Client::excludeProxyFromSystemDNS(const std::shared_ptr<dns::DNSProxy>& proxy) {
  if (!proxy) return;
  // A shared lock is enough because the pointer is only read. Holding it through the call keeps
  // stopSystemDNSMonitor from taking the monitor away meanwhile.
  std::shared_lock r(dnsMonitorMu_);
  if (dnsMonitor_) dnsMonitor_->SetExcludeIP(proxy->GetProxyIP());
}

void Client::setupDNSOverride(const std::string& interfaceName, const std::shared_ptr<dns::DNSProxy>& proxy) {
  if (!dnsOverride_ || !proxy) return;
  if (Error err = dnsOverride_->Setup(interfaceName, proxy->GetProxyIP())) {
    logger::Error("Failed to setup DNS override: %v", err);
    return;
  }
  // Reached only when Setup succeeded, so a failed override starts no watchdog.
  startDNSWatchdog(interfaceName);
}

Error Client::restoreDNSOverride() {
  Error err;
  // Restoring comes first, so a running watchdog stays up until the attempt is over. It is then
  // stopped whatever the result, and the caller gets the error of Restore.
  if (dnsOverride_) err = dnsOverride_->Restore();
  stopDNSWatchdog();
  return err;
}

void Client::startDNSWatchdog(const std::string& interfaceName) {
  std::lock_guard g(dnsWatchdogMu_);
  // A stored process means a watchdog was already started; holding the lock through the spawn
  // keeps two callers from both starting one.
  if (dnsWatchdogCmd_) return;
  if (clientConfig_.WatchdogSubcommand.empty()) {
    logger::Debug("DNS watchdog disabled (no WatchdogSubcommand configured)");
    return;
  }
  std::string exe = clientConfig_.WatchdogExecutable;
  if (exe.empty()) {
    exe = sys::SelfExecutable();
    // Only a path found here must be absolute; a configured WatchdogExecutable is used as it
    // stands.
    if (exe.empty() || exe[0] != '/') {
      logger::Warn("DNS watchdog: failed to resolve executable: %v",
                   Error::New("the path of the running executable is unknown"));
      return;
    }
  }
  auto spawned = dns::override::SpawnWatchdog(exe, clientConfig_.WatchdogSubcommand, interfaceName,
                                              clientConfig_.SocketPath, clientConfig_.WatchdogLogFile);
  if (!spawned.ok()) {
    logger::Warn("DNS watchdog: spawn failed: %v", spawned.error());
    // Nothing is stored on failure, so a later set-up tries again, and the DNS override stays in
    // place without a watchdog.
    return;
  }
  dnsWatchdogCmd_ = *spawned;
}

void Client::stopDNSWatchdog() {
  std::shared_ptr<dns::override::WatchdogProcess> w;
  {
    std::lock_guard g(dnsWatchdogMu_);
    w = std::move(dnsWatchdogCmd_);
  }
  dns::override::StopWatchdog(w);
}

}  // namespace tavren::client

namespace tavren::client {

void UseSystemDNS(Deps& deps) {
  deps.dnsOverride = std::make_shared<dns::override::Manager>();
  // The interval arrives as an argument when the monitor is created, so the value set further down
  // still takes effect.
  deps.newSystemDNSMonitor = [](Duration interval, dns::SystemDNSMonitor::ChangeFunc onChange) {
    return dns::SystemDNSMonitor::NewSystemDNSMonitor(interval, std::move(onChange));
  };
  if (const char* v = std::getenv("TAVREN_TEST_DNS_MONITOR_INTERVAL"); v && *v) {
    auto d = flag::ParseDuration(v);
    // Text that does not parse, zero and negative durations leave the interval as it was.
    if (d.ok() && d->count() > 0) {
      deps.timing.SystemDNSInterval = *d;
      logger::Debug("System DNS polling interval set to %v for tests", *d);
    }
  }
}

}  // namespace tavren::client
