/*
 * Condenses a tunnel's configuration and its recorded network settings into one report and renders
 * that as JSON. BuildRoutingRules starts from the configuration, lets the settings override or
 * fill it, and passes each route through FormatRoute, so the report holds only finished text.
 * ToJSON then keeps the difference between a list that is absent and one that is empty.
 */
#include "daemon/client/routing_rules.h"

#include <algorithm>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/netaddr/prefix.h"

namespace tavren::client {

namespace {

const std::vector<std::string>& DefaultExcluded() {
  static const std::vector<std::string> list = {"192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "127.0.0.0/8"};
  return list;
}

}  // namespace

std::string FormatRoute(const network::IPv4Route& r) {
  if (r.SubnetMask.empty()) return r.DestinationAddress;
  // An IPv4 mask, also in its IPv4-mapped form, prints as a length; one whose ones are not
  // contiguous has no length and prints as /0.
  if (auto mask = netaddr::Addr::Parse(r.SubnetMask); mask.ok() && mask->Unmap().Is4()) {
    return base::Sprintf("%s/%d", r.DestinationAddress, std::max(netaddr::IPv4MaskBits(mask->Unmap()), 0));
  }
  return base::Sprintf("%s / %s", r.DestinationAddress, r.SubnetMask);
}

RoutingRulesReport BuildRoutingRules(const TunnelConfig& config, const network::NetworkSettings& settings,
                                     const std::string& dnsProxyIP, const std::string& primaryTunnelIP) {
  RoutingRulesReport r;
  r.Mode = config.IsSplitTunnel() ? "split" : "full";
  for (const auto& route : settings.IPv4IncludedRoutes) {
    r.IncludedRoutes.push_back(FormatRoute(route));
    // One default route is enough to turn a split configuration into "full"; no route turns "full"
    // back into "split".
    if (route.IsDefault || route.DestinationAddress == "0.0.0.0") r.Mode = "full";
  }
  r.BypassLAN = config.IsBypassLan();
  for (const auto& route : settings.IPv4ExcludedRoutes) r.ExcludedRoutes.push_back(FormatRoute(route));
  // The built-in ranges stand in only when the settings exclude nothing. With LAN bypass off the
  // list stays empty.
  if (r.ExcludedRoutes.empty() && r.BypassLAN) r.ExcludedRoutes = DefaultExcluded();
  r.DNSProxyIP = dnsProxyIP.empty() ? config.DNS : dnsProxyIP;
  r.PrimaryTunnelIP = primaryTunnelIP;
  // Left unset when empty, so that ToJSON writes null; the route lists are written as [] instead.
  if (!config.MatchDomains.empty()) r.MatchDomains = config.MatchDomains;
  if (!settings.DNSServers.empty()) r.DNSServers = settings.DNSServers;
  return r;
}

nlohmann::ordered_json ToJSON(const RoutingRulesReport& r) {
  auto list = [](const std::optional<std::vector<std::string>>& l) {
    return l ? nlohmann::ordered_json(*l) : nlohmann::ordered_json(nullptr);
  };
  // ordered_json keeps the keys in the order written here, which the tests compare; the plain json
  // type would sort them.
  return nlohmann::ordered_json{{"mode", r.Mode},
                                {"matchDomains", list(r.MatchDomains)},
                                {"includedRoutes", nlohmann::ordered_json(r.IncludedRoutes)},
                                {"excludedRoutes", nlohmann::ordered_json(r.ExcludedRoutes)},
                                {"dnsProxyIP", r.DNSProxyIP},
                                {"primaryTunnelIP", r.PrimaryTunnelIP},
                                {"dnsServers", list(r.DNSServers)},
                                {"bypassLAN", r.BypassLAN}};
}

}  // namespace tavren::client
