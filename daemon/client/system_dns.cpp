// The system DNS as the orchestrator wires it: the real components the daemon's entry adds to its
// dependencies, and what a change of the system's resolvers reaches in the current run.
#include "daemon/client/system_dns.h"

#include <cstdlib>

#include "daemon/client/client.h"
#include "daemon/internal/logger/logger.h"
#include "platform/flag/duration.h"

namespace tavren::client {

void UseSystemDNS(Deps& deps) {
  deps.dnsOverride = std::make_shared<dns::override::Manager>();
  deps.newSystemDNSMonitor = [](Duration interval, dns::SystemDNSMonitor::ChangeFunc onChange) {
    return dns::SystemDNSMonitor::NewSystemDNSMonitor(interval, std::move(onChange));
  };
  if (const char* v = std::getenv("TAVREN_TEST_DNS_MONITOR_INTERVAL"); v && *v) {
    auto d = flag::ParseDuration(v);
    if (d.ok() && d->count() > 0) {
      deps.timing.SystemDNSInterval = *d;
      logger::Debug("System DNS polling interval set to %v for tests", *d);
    }
  }
}

SystemDnsController::Env Client::systemDnsEnv() {
  SystemDnsController::Env env;
  env.newMonitor = deps_.newSystemDNSMonitor;
  env.interval = deps_.timing.SystemDNSInterval;
  env.dnsOverride = deps_.dnsOverride;
  env.watchdogExecutable = clientConfig_.WatchdogExecutable;
  env.watchdogSubcommand = clientConfig_.WatchdogSubcommand;
  env.socketPath = clientConfig_.SocketPath;
  env.watchdogLogFile = clientConfig_.WatchdogLogFile;
  env.storeServers = [this](const std::vector<std::string>& servers, bool upstreamToo) {
    std::unique_lock w(tunnelConfigMu_);
    tunnelConfig_.PublicDNS = servers;
    if (upstreamToo) tunnelConfig_.UpstreamDNS = servers;
  };
  // The hole-punch manager and the peer mesh resolve relay and site names through the public servers.
  env.publicDNSChanged = [this](const std::vector<std::string>& servers) {
    if (auto hp = getHolePunchManager()) hp->SetPublicDNS(servers);
    if (auto pm = getPeerManager()) pm->SetPublicDNS(servers);
  };
  env.proxy = [this] {
    std::lock_guard d(dnsProxyMu_);
    return dnsProxy_;
  };
  return env;
}

}  // namespace tavren::client
