// The routing-rules report: split or full tunnel, the routes sent into and kept out of the tunnel,
// the DNS proxy's address with the match domains, the run's tunnel address and DNS servers, and
// whether LAN traffic bypasses the tunnel. Built from copies; it changes nothing and never fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/client/tunnel_config.h"
#include "daemon/internal/network/settings.h"

namespace tavren::client {

struct RoutingRulesReport {
  std::string Mode;  // "split" or "full"
  std::optional<std::vector<std::string>> MatchDomains;
  std::vector<std::string> IncludedRoutes;
  std::vector<std::string> ExcludedRoutes;
  std::string DNSProxyIP;
  std::string PrimaryTunnelIP;
  std::optional<std::vector<std::string>> DNSServers;
  bool BypassLAN = true;
};

nlohmann::ordered_json ToJSON(const RoutingRulesReport& r);

// One route as text: the bare destination without a mask, "dest/len" for an IPv4 mask (0 when its
// one bits are not contiguous), "dest / mask" for any other mask text.
std::string FormatRoute(const network::IPv4Route& r);

// dnsProxyIP: the proxy's address, empty when no proxy exists; primaryTunnelIP: empty while none is
// recorded.
RoutingRulesReport BuildRoutingRules(const TunnelConfig& config, const network::NetworkSettings& settings,
                                     const std::string& dnsProxyIP, const std::string& primaryTunnelIP);

}  // namespace tavren::client
