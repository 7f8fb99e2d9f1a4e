// The DNS override: points the system DNS at the daemon's DNS proxy while a tunnel runs (through the
// macOS DNS configurator) and gives it back when the tunnel goes. The client keeps one Manager for
// the daemon's life. Because a crashed daemon restores nothing, the daemon also runs a watchdog
// process (watchdog.h) that resets the system DNS when the daemon stops answering.
//
// Thread-safety: `mu_` guards only the held configurator; the configurator's work (scutil runs) is
// done outside it. Setup and Restore are called by the orchestrator's set-up and tear-down, which
// serialise them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/internal/dns/platform/darwin_dns_configurator.h"
#include "platform/base/error.h"
#include "platform/netaddr/addr.h"

namespace tavren::dns::override {

// Creates a configurator (default: DarwinDNSConfigurator over the Env); tests substitute fakes.
using ConfiguratorFactory = std::function<Result<std::shared_ptr<platform::DNSConfigurator>>()>;

class Manager {
 public:
  explicit Manager(platform::Env env = {}, ConfiguratorFactory factory = nullptr);

  // Takes over the system DNS for the proxy address; the interface name is for the log only.
  Error Setup(const std::string& interfaceName, const netaddr::Addr& proxyIP);
  // Gives the system DNS back; nil when nothing was taken over.
  Error Restore();

 private:
  platform::Env env_;
  ConfiguratorFactory factory_;
  std::mutex mu_;
  std::shared_ptr<platform::DNSConfigurator> configurator_;
};

// The state file's keys, the state file, every key of this program and the caches.
Error CleanupStaleState(const std::string& interfaceName, const platform::Env& env = {});
// What the watchdog and "reset-dns" run: CleanupStaleState, then one more sweep.
Error ForceResetDNS(const std::string& interfaceName, const platform::Env& env = {});

}  // namespace tavren::dns::override
