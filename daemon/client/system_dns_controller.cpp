/*
 * Feeds changes of the system's resolvers into the run and keeps a watchdog process beside the DNS
 * override. StartMonitor gives the monitor a callback, and each non-empty list it delivers passes
 * through applySystemDNS to the stored settings, the followers of the public servers and the DNS
 * proxy. Whether the upstream servers follow too is decided once, from the configured list.
 * SetupOverride and RestoreOverride form a separate pair: the watchdog is spawned after a
 * successful set-up and stopped after the restore attempt.
 */
#include "daemon/client/system_dns_controller.h"

#include <utility>

#include "daemon/client/lock_ranks.h"
#include "daemon/internal/tunnel/defaults.h"
#include "daemon/internal/logger/logger.h"
#include "platform/sys/process.h"

namespace tavren::client {

namespace {

// The upstream servers count as static when configured with anything but exactly the default.
bool IsStaticUpstream(const std::vector<std::string>& upstream) {
  return !upstream.empty() && !(upstream.size() == 1 && upstream[0] == tunnel::kDefaultUpstreamDNS);
}

}  // namespace

SystemDnsController::SystemDnsController(Env env)
    : env_(std::move(env)),
      dnsMonitorMu_(rank::kDnsMonitorMu, "dnsMonitorMu"),
      pendingSystemDNSMu_(rank::kPendingSystemDNSMu, "pendingSystemDNSMu"),
      dnsWatchdogMu_(rank::kDnsWatchdogMu, "dnsWatchdogMu") {}

void SystemDnsController::StartMonitor(const async::Context& ctx, const std::vector<std::string>& configuredUpstream) {
  const bool staticUpstream = IsStaticUpstream(configuredUpstream);
  if (staticUpstream) {
    logger::Info(
        "UpstreamDNS is statically configured (%v); automatic system DNS detection will only update PublicDNS, DNS "
        "forwarding will keep using the configured value even if it becomes unreachable on a new network",
        configuredUpstream);
  }
  if (!env_.newMonitor) return;
  // The callback holds a bare `this`, so the controller must outlive the monitor's callbacks; the
  // flag and the list are copied because the caller's vector may be gone by then.
  auto monitor = env_.newMonitor(
      env_.interval, [this, staticUpstream, upstream = configuredUpstream](const std::vector<std::string>& servers) {
        applySystemDNS(servers, staticUpstream, upstream);
      });
  if (!monitor) return;
  {
    // Published before Start, so that StopMonitor and ExcludeProxy can already reach it; the local
    // pointer keeps the monitor alive for the calls below.
    std::unique_lock w(dnsMonitorMu_);
    dnsMonitor_ = monitor;
  }
  monitor->Start(ctx);
  if (auto pending = takePendingSystemDNS(); !pending.empty()) monitor->ReportExternal(pending);
}

void SystemDnsController::applySystemDNS(const std::vector<std::string>& servers, bool staticUpstream,
                                         const std::vector<std::string>& configuredUpstream) {
  // An empty reading keeps the servers last applied instead of wiping them.
  if (servers.empty()) return;
  logger::Info("Applying system DNS: %v", servers);
  if (env_.storeServers) env_.storeServers(servers, !staticUpstream);
  if (env_.publicDNSChanged) env_.publicDNSChanged(servers);
  // Fetched anew on each change and held until the end of the call; without a proxy the settings
  // above are still updated.
  auto proxy = env_.proxy ? env_.proxy() : nullptr;
  if (proxy) proxy->SetLocalDNS(servers);
  if (staticUpstream) {
    logger::Debug("Not updating UpstreamDNS: statically configured to %v", configuredUpstream);
  } else if (proxy) {
    proxy->SetUpstreamDNS(servers);
  }
}

std::vector<std::string> SystemDnsController::takePendingSystemDNS() {
  std::lock_guard g(pendingSystemDNSMu_);
  return std::exchange(pendingSystemDNS_, {});
}

void SystemDnsController::StopMonitor() {
  std::shared_ptr<dns::SystemDNSMonitor> monitor;
  {
    std::unique_lock w(dnsMonitorMu_);
    // Moving the handle out leaves null behind, so a repeated call stops nothing twice.
    monitor = std::move(dnsMonitor_);
  }
  if (monitor) monitor->Stop();
}

void SystemDnsController::ExcludeProxy(const netaddr::Addr& proxyIP) {
  std::shared_lock r(dnsMonitorMu_);
  if (dnsMonitor_) dnsMonitor_->SetExcludeIP(proxyIP);
}

void SystemDnsController::SetupOverride(const std::string& interfaceName, const netaddr::Addr& proxyIP) {
  if (!env_.dnsOverride) return;
  if (Error err = env_.dnsOverride->Setup(interfaceName, proxyIP)) {
    logger::Error("Failed to setup DNS override: %v", err);
    return;
  }
  startDNSWatchdog(interfaceName);
}

Error SystemDnsController::RestoreOverride() {
  Error err;
  if (env_.dnsOverride) err = env_.dnsOverride->Restore();
  // Comes after Restore, so the watchdog still covers a daemon that dies while restoring.
  stopDNSWatchdog();
  return err;
}

void SystemDnsController::startDNSWatchdog(const std::string& interfaceName) {
  std::lock_guard g(dnsWatchdogMu_);
  if (dnsWatchdogCmd_) return;
  if (env_.watchdogSubcommand.empty()) {
    logger::Debug("DNS watchdog disabled (no WatchdogSubcommand configured)");
    return;
  }
  std::string exe = env_.watchdogExecutable;
  if (exe.empty()) {
    exe = sys::SelfExecutable();
    // Only the looked-up path must be absolute; a configured executable is used as given.
    if (exe.empty() || exe[0] != '/') {
      logger::Warn("DNS watchdog: failed to resolve executable: %v",
                   Error::New("the path of the running executable is unknown"));
      return;
    }
  }
  auto spawned =
      dns::override::SpawnWatchdog(exe, env_.watchdogSubcommand, interfaceName, env_.socketPath, env_.watchdogLogFile);
  if (!spawned.ok()) {
    logger::Warn("DNS watchdog: spawn failed: %v", spawned.error());
    return;
  }
  // Stored only on success, so after a failed spawn the next SetupOverride tries again.
  dnsWatchdogCmd_ = *spawned;
}

void SystemDnsController::stopDNSWatchdog() {
  std::shared_ptr<dns::override::WatchdogProcess> w;
  {
    std::lock_guard g(dnsWatchdogMu_);
    w = std::move(dnsWatchdogCmd_);
  }
  dns::override::StopWatchdog(w);
}

}  // namespace tavren::client
