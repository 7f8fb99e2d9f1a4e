// The daemon's route manager: gives the utun interface its addresses, adds and removes host routes
// for server addresses and subnet routes for sites, all through the macOS tools "/sbin/ifconfig" and
// "route" (run through a CommandRunner, which on Linux carries them out natively), and keeps the
// NetworkSettings record that the local API reports.
//
// One Manager lives for the whole daemon; every tunnel run reuses it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/internal/network/ip.h"
#include "daemon/internal/network/settings.h"
#include "daemon/internal/tunnel/contracts.h"
#include "platform/async/tasks.h"
#include "platform/base/error.h"
#include "platform/sys/command_runner.h"

namespace tavren::network {

// "10.0.0.1" -> "10.0.0.1/32", "fd00::1" -> "fd00::1/128", a prefix text unchanged (trimmed).
Result<std::string> NormalizeTunnelIP(const std::string& address);

// The name of the first utunN (N in 0..255) that no interface of this system uses.
Result<std::string> FindUnusedUTUN();
// The same choice over a given list of interface names.
Result<std::string> FindUnusedUTUNAmong(const std::vector<std::string>& interfaceNames);

class Manager final : public tunnel::RouteManager, public tunnel::IncludedRoutesRecorder {
 public:
  static constexpr int kMuRank = 9000;  // a leaf: held only for record changes, never across a command

  explicit Manager(std::shared_ptr<sys::CommandRunner> runner);
  static std::shared_ptr<Manager> NewManager(std::shared_ptr<sys::CommandRunner> runner) {
    return std::make_shared<Manager>(std::move(runner));
  }

  // RouteManager.
  Error ConfigureInterface(const std::string& interfaceName, const std::string& tunnelIP, int mtu) override;
  Error AddSecondaryAddress(const std::string& interfaceName, const std::string& prefix) override;
  Error RemoveSecondaryAddress(const std::string& interfaceName, const std::string& prefix) override;
  Error AddRouteForServerIPWithSource(const std::string& destination, const std::string& interfaceName,
                                      const std::string& source) override;
  Error RemoveRouteForServerIPWithSource(const std::string& destination, const std::string& interfaceName,
                                         const std::string& source) override;
  // Returns the failures of the entries it could not add (the others are added regardless).
  Error AddRoutesWithSource(const std::vector<std::string>& prefixes, const std::string& interfaceName,
                            const std::string& source) override;
  Error RemoveRoutes(const std::vector<std::string>& prefixes, const std::string& interfaceName) override;
  Result<std::string> NormalizeTunnelIP(const std::string& address) override;
  void SetPreferLocalRoutes(bool prefer) override;
  void SetNativeConfigDisabled(bool disabled) override;
  bool NativeConfigDisabled();
  bool PreferLocalRoutes();

  // Record operations.
  void SetMTU(int mtu);
  void SetDNSServers(const std::vector<std::string>& servers) override;
  void SetIPv4Settings(std::vector<std::string> addresses, std::vector<std::string> masks);
  Error AddIPv4Address(const std::string& address, const std::string& mask);
  void RemoveIPv4Address(const std::string& address);
  void AddIPv4IncludedRoute(const IPv4Route& route) override;
  void RemoveIPv4IncludedRoute(const IPv4Route& route);
  void SetIPv4ExcludedRoutes(const std::vector<IPv4Route>& routes) override;
  void ClearNetworkSettings() override;
  NetworkSettings GetSettings() override;

 private:
  struct CommandResult {
    Error err;
    std::string output;
  };
  CommandResult run(const std::vector<std::string>& argv, bool logIt);
  Error configureAddress(const std::string& interfaceName, const IPPrefix& prefix);
  Error addRouteRecord(const std::string& destination, const std::string& gateway);
  Error removeRouteRecord(const std::string& destination, const std::string& gateway);
  Error routeAdd(const std::string& destination, const std::string& interfaceName, const std::string& source);
  // True when a route of ours was deleted; false when the prefix was not ours to delete.
  Result<bool> routeDelete(const std::string& destination);

  std::shared_ptr<sys::CommandRunner> runner_;

  async::RankedSharedMutex mu_{kMuRank, "network.Manager.mu"};
  bool preferLocalRoutes_ = false;
  bool nativeConfigDisabled_ = false;
  NetworkSettings settings_;
  // Routes this manager put into the system, by network prefix ("10.1.0.0/24"), with the interface
  // each went to. Only these are ever deleted, and only on that interface: a prefix that the add
  // could not install (the LAN already routes it, say) belongs to someone else.
  std::map<std::string, std::string> installedRoutes_;
};

}  // namespace tavren::network
