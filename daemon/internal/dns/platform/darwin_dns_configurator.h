// DarwinDNSConfigurator takes over the system DNS of macOS without touching any network service's
// own settings: it publishes one resolver entry under a key of its own in the system configuration
// dynamic store (every domain, one server, port 53) and gives the DNS back by removing that key.
// Every key it creates is listed in the state file, so that a later run, the watchdog or "reset-dns"
// can remove it after a crash. All access goes through "/usr/sbin/scutil" via the Env's runner.
//
// Not thread-safe: the override manager serialises its calls. The free functions may run in another
// process (the watchdog) at the same time; they touch only the dynamic store and the state file.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/internal/dns/platform/dns_configurator.h"
#include "daemon/internal/dns/platform/scutil.h"

namespace tavren::dns::platform {

class DarwinDNSConfigurator final : public DNSConfigurator {
 public:
  // Never fails: a failed clean-up of the previous session is logged.
  static Result<std::shared_ptr<DarwinDNSConfigurator>> NewDarwinDNSConfigurator(Env env = {});

  Error CleanupUncleanShutdown() override;
  Result<std::vector<netaddr::Addr>> GetCurrentDNS() override;
  std::string Name() const override { return "darwin-scutil"; }
  Error RestoreDNS() override;
  Result<std::vector<netaddr::Addr>> SetDNS(const std::vector<netaddr::Addr>& servers) override;

  const std::set<std::string>& createdKeys() const { return createdKeys_; }
  const std::string& stateFilePath() const { return stateFilePath_; }

 private:
  explicit DarwinDNSConfigurator(Env env);
  Result<std::string> getPrimaryService();
  Error applyDNSServers(const std::vector<netaddr::Addr>& servers);
  void saveState();
  void clearState();
  void flushOrWarn();

  Env env_;
  std::set<std::string> createdKeys_;
  std::string stateFilePath_;
};

// Removes the keys listed in the state file and the file, sweeps every key of this program and
// flushes the caches, without a configurator (the watchdog and "reset-dns").
Error CleanupStaleDarwinDNS(Env env = {});
// Removes every key of this program from the dynamic store.
Error SweepTavrenScutilKeys(Env env = {});

// The parsers of scutil's "show" output.
Result<std::string> ParsePrimaryService(const std::string& output);
std::vector<netaddr::Addr> ParseServerAddresses(const std::string& output);

}  // namespace tavren::dns::platform
