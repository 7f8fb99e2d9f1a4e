// SystemDNSMonitor follows the DNS servers the system itself uses, so that the daemon resolves relay
// and site names and forwards non-tunnel queries through whatever network the machine is on. Every
// interval it reads the system's resolver list ("scutil --dns", else /etc/resolv.conf), drops its own
// DNS proxy's address and other excluded addresses, and, when the list changed, asks each candidate
// for the root's NS records; the servers that answer become the current list, handed to onChange.
//
// Threads: the polling task (owned, joined by Stop and the destructor), one probe task per candidate
// during a check, and the callers of Start and ReportExternal. `mu_` guards the lists, `excludeMu_`
// the exclusions; neither is held during probes or the callback, never both together. The callback
// runs on whichever task applied the list.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/async/clock.h"
#include "platform/async/context.h"
#include "platform/async/tasks.h"
#include "platform/base/error.h"
#include "platform/netaddr/addr.h"
#include "platform/sys/command_runner.h"

namespace tavren::dns {

// One DNS exchange asking for "." NS over UDP within 2 s; any reply counts, whatever its code.
Error probeDNSServerErr(const std::string& server);

// Server texts ("a.b.c.d:53", "[v6]:53") of the unscoped resolvers of "scutil --dns" output, in
// order of first appearance; loopback and link-local servers are skipped.
std::vector<std::string> parseScutilDNS(const std::string& output);
// The same from a resolv.conf-style file; an unreadable file gives an empty list.
std::vector<std::string> parseMacResolvConf(const std::string& path);

struct SystemDNSMonitorEnv {
  std::shared_ptr<sys::CommandRunner> runner;  // null: the platform runner
  std::string resolvConfPath = "/etc/resolv.conf";
  std::function<Error(const std::string&)> probe;  // null: probeDNSServerErr
  async::Clock* clock = nullptr;                   // null: the real clock
};

class SystemDNSMonitor {
 public:
  using ChangeFunc = std::function<void(const std::vector<std::string>&)>;
  // At most this many candidates are probed (one task each); the rest are ignored.
  static constexpr size_t kMaxCandidates = 16;

  static std::shared_ptr<SystemDNSMonitor> NewSystemDNSMonitor(std::chrono::nanoseconds interval, ChangeFunc onChange,
                                                               SystemDNSMonitorEnv env = {});
  ~SystemDNSMonitor();
  SystemDNSMonitor(const SystemDNSMonitor&) = delete;
  SystemDNSMonitor& operator=(const SystemDNSMonitor&) = delete;

  // Reads and applies the system's list once on the caller's task, then polls until ctx ends or Stop.
  void Start(const async::Context& ctx);
  // Ends polling (waits for the polling task); a second call does nothing. Not from the callback.
  void Stop();
  void SetExcludeIP(const netaddr::Addr& ip);
  // Applies a list obtained elsewhere through the same exclusion, check and callback.
  void ReportExternal(const std::vector<std::string>& servers);

  std::vector<std::string> Current() const;

 private:
  SystemDNSMonitor(std::chrono::nanoseconds interval, ChangeFunc onChange, SystemDNSMonitorEnv env);
  std::vector<std::string> readSystemDNS();
  std::vector<std::string> filterExcluded(const std::vector<std::string>& servers);
  std::vector<std::string> filterUnreachable(const std::vector<std::string>& servers);
  void applyCandidates(const std::vector<std::string>& candidates);
  void tick();

  const std::chrono::nanoseconds interval_;
  const ChangeFunc onChange_;
  SystemDNSMonitorEnv env_;
  async::Clock& clock_;

  mutable std::shared_mutex mu_;
  std::vector<std::string> current_;
  std::vector<std::string> lastRaw_;

  mutable std::shared_mutex excludeMu_;
  std::set<netaddr::Addr> excludeIPs_;

  std::mutex stopMu_;
  async::CancelFunc stopCh_;  // cancels the polling context; null before Start and after Stop
  bool stopped_ = false;
  async::TaskGroup tasks_;
};

}  // namespace tavren::dns
