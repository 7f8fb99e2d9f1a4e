/*
 * Points the system's DNS at the proxy and puts the earlier settings back. Setup clears leftovers,
 * makes a configurator through the factory, stores it and sets the DNS server; Restore takes the
 * stored configurator out and has it undo the change. The mutex guards just that stored pointer,
 * and calls on the configurator run outside the lock. The free functions need no Manager and work
 * from an Env.
 */
#include "daemon/internal/dns/override/manager.h"

#include "daemon/internal/logger/logger.h"
#include "platform/base/format.h"

namespace tavren::dns::override {

Manager::Manager(platform::Env env, ConfiguratorFactory factory) : env_(std::move(env)), factory_(std::move(factory)) {
  if (!factory_) {
    // Captures this and reads env_ when called, so the Manager must stay at the same address while
    // the factory is in use.
    factory_ = [this]() -> Result<std::shared_ptr<platform::DNSConfigurator>> {
      auto c = platform::DarwinDNSConfigurator::NewDarwinDNSConfigurator(env_);
      if (!c.ok()) return c.error();
      return std::shared_ptr<platform::DNSConfigurator>(*c);
    };
  }
}

Error Manager::Setup(const std::string& interfaceName, const netaddr::Addr& proxyIP) {
  if (Error err = CleanupStaleState(interfaceName, env_)) {
    logger::Warn("Pre-setup stale DNS cleanup failed (continuing): %v", err);
  }
  // A failure here returns before configurator_ is touched, so one held from an earlier Setup
  // stays.
  auto created = factory_();
  if (!created.ok()) return Errorf("failed to set DNS: %w", created.error());
  std::shared_ptr<platform::DNSConfigurator> c = *created;
  {
    // A configurator held before is dropped without a restore: the clean-up above removed its key.
    std::lock_guard g(mu_);
    configurator_ = c;
  }
  logger::Info("Using Darwin scutil DNS configurator");
  // Read for the log alone; a failure does not stop the setup.
  if (auto current = c->GetCurrentDNS(); !current.ok()) {
    logger::Warn("Could not get current DNS: %v", current.error());
  } else {
    logger::Info("Current DNS servers: %v", *current);
  }
  const std::vector<netaddr::Addr> servers = {proxyIP};
  logger::Info("Setting DNS servers to: %v", servers);
  auto before = c->SetDNS(servers);
  // On failure the configurator stays held, so that Restore still cleans up what it may have left.
  if (!before.ok()) return Errorf("failed to set DNS: %w", before.error());
  logger::Info("Original DNS servers backed up: %v", *before);
  return {};
}

Error Manager::Restore() {
  std::shared_ptr<platform::DNSConfigurator> c;
  {
    std::lock_guard g(mu_);
    // Taken out before the restore, so a second call, even after a failed one, finds nothing held
    // and returns success.
    c = std::move(configurator_);
    configurator_.reset();
  }
  if (!c) {
    logger::Debug("No DNS configurator to restore");
    return {};
  }
  logger::Info("Restoring original DNS configuration");
  if (Error err = c->RestoreDNS()) return Errorf("failed to restore DNS: %w", err);
  logger::Info("DNS configuration restored successfully");
  return {};
}

Error CleanupStaleState(const std::string& interfaceName, const platform::Env& env) {
  (void)interfaceName;  // nothing here is selected by interface
  if (Error err = platform::CleanupStaleDarwinDNS(env)) {
    logger::Warn("Failed to cleanup stale Darwin DNS config: %v", err);
    return Errorf("Darwin DNS cleanup: %w", err);
  }
  logger::Info("Stale DNS state cleanup completed successfully");
  return {};
}

Error ForceResetDNS(const std::string& interfaceName, const platform::Env& env) {
  logger::Info("Forcing DNS reset on Darwin (interface=%s)", interfaceName);
  Error err = CleanupStaleState(interfaceName, env);
  // The sweep runs even when the clean-up failed; its own error is logged, and the clean-up's is
  // the one returned.
  if (Error sweep = platform::SweepTavrenScutilKeys(env)) logger::Warn("ForceResetDNS: scutil sweep failed: %v", sweep);
  return err;
}

}  // namespace tavren::dns::override
