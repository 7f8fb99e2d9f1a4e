// The daemon and the system's DNS settings during a run: the run's system DNS monitor (the resolvers it
// finds become the run's public DNS servers and, unless the upstream servers are configured statically,
// the DNS proxy's upstream servers), and the DNS override of a tunnel set-up with its watchdog process,
// which resets the system DNS should the daemon die while it holds the override.
//
// Owned by Client, one per process: one monitor per run (StartMonitor at the run's start, StopMonitor at
// its close), at most one watchdog process at a time. The run's settings and components are reached
// through Env on each change, so a change always reaches the components that are current.
//
// Locking: `dnsMonitorMu` (read-write) guards the monitor handle, `pendingSystemDNSMu` the pending list
// and `dnsWatchdogMu` the watchdog handle; each is held only while its handle is read or replaced (the
// watchdog's spawn included, so that one is started at most; the monitor's SetExcludeIP, which returns
// at once, under the read side), never across Start or Stop of the monitor, a call into the override
// manager or Env, and never two at once. The change callback runs on the monitor's polling task (and
// once on the task of StartMonitor); Env functions take their own Client locks briefly. Failures of the
// override and the watchdog are logged; the run goes on without them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/internal/dns/dns_proxy.h"
#include "daemon/internal/dns/override/manager.h"
#include "daemon/internal/dns/override/watchdog.h"
#include "daemon/internal/dns/system_dns_monitor.h"
#include "platform/async/context.h"
#include "platform/async/tasks.h"
#include "platform/base/error.h"
#include "platform/netaddr/addr.h"

namespace tavren::client {

class SystemDnsController {
 public:
  struct Env {
    // Builds a run's monitor polling every `interval`; empty: no monitor.
    std::function<std::shared_ptr<dns::SystemDNSMonitor>(async::Duration, dns::SystemDNSMonitor::ChangeFunc)>
        newMonitor;
    async::Duration interval{0};
    // Takes over and gives back the system DNS; null: the system DNS is never taken over (no watchdog).
    std::shared_ptr<dns::override::Manager> dnsOverride;
    // The watchdog: its executable (empty: the daemon's own), the words that select its role (empty: no
    // watchdog), the local API socket it checks and its output file.
    std::string watchdogExecutable;
    std::vector<std::string> watchdogSubcommand;
    std::string socketPath;
    std::string watchdogLogFile;
    // The run's settings take the servers as PublicDNS, and as UpstreamDNS too when `upstreamToo`.
    std::function<void(const std::vector<std::string>& servers, bool upstreamToo)> storeServers;
    // The run's resolvers that follow the public servers (hole punching, the peer mesh), when present.
    std::function<void(const std::vector<std::string>& servers)> publicDNSChanged;
    // The run's DNS proxy; null while there is none.
    std::function<std::shared_ptr<dns::DNSProxy>()> proxy;
  };

  explicit SystemDnsController(Env env);
  SystemDnsController(const SystemDnsController&) = delete;
  SystemDnsController& operator=(const SystemDnsController&) = delete;

  // Creates and starts the run's monitor (its first reading is applied before this returns). The
  // upstream servers count as static when `configuredUpstream` is anything but exactly the default
  // "8.8.8.8:53"; the decision holds for the whole run.
  void StartMonitor(const async::Context& ctx, const std::vector<std::string>& configuredUpstream);
  // Takes the monitor out and stops it; nothing without one.
  void StopMonitor();
  // The monitor skips the DNS proxy's own address when it reads the system's resolvers.
  void ExcludeProxy(const netaddr::Addr& proxyIP);

  // Points the system DNS at the proxy and starts the watchdog; a failure is logged and leaves the
  // system DNS as it was.
  void SetupOverride(const std::string& interfaceName, const netaddr::Addr& proxyIP);
  // Gives the system DNS back and stops the watchdog; the override manager's error, if any.
  Error RestoreOverride();

 private:
  void applySystemDNS(const std::vector<std::string>& servers, bool staticUpstream,
                      const std::vector<std::string>& configuredUpstream);
  std::vector<std::string> takePendingSystemDNS();
  void startDNSWatchdog(const std::string& interfaceName);
  void stopDNSWatchdog();

  const Env env_;
  async::RankedSharedMutex dnsMonitorMu_;
  std::shared_ptr<dns::SystemDNSMonitor> dnsMonitor_;
  async::RankedMutex pendingSystemDNSMu_;
  // Servers reported from outside before the monitor existed; nothing of this daemon fills it yet.
  std::vector<std::string> pendingSystemDNS_;
  async::RankedMutex dnsWatchdogMu_;
  std::shared_ptr<dns::override::WatchdogProcess> dnsWatchdogCmd_;
};

}  // namespace tavren::client
