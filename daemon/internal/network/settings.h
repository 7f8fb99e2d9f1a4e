// The tunnel's network configuration as the daemon reports it (served under "networkSettings").
// The records live here; their JSON form and the Manager that keeps them are in this package.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavren::network {

struct IPv4Route {
  std::string DestinationAddress;
  std::string SubnetMask;
  std::string GatewayAddress;
  bool IsDefault = false;
  friend bool operator==(const IPv4Route&, const IPv4Route&) = default;
};

struct NetworkSettings {
  std::string TunnelRemoteAddress;
  std::optional<int> MTU;
  std::vector<std::string> DNSServers;
  std::vector<std::string> IPv4Addresses;
  std::vector<std::string> IPv4SubnetMasks;
  std::vector<IPv4Route> IPv4IncludedRoutes;
  std::vector<IPv4Route> IPv4ExcludedRoutes;
};

}  // namespace tavren::network
