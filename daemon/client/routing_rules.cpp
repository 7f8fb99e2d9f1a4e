#include "daemon/client/routing_rules.h"

#include <arpa/inet.h>

#include <cstdint>

#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace tavren::client {

namespace {

// The mask as four bytes when it is an IPv4 address, also in its IPv4-mapped IPv6 form.
std::optional<uint32_t> IPv4Mask(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) == 1) return ntohl(a.s_addr);
  in6_addr b{};
  if (::inet_pton(AF_INET6, text.c_str(), &b) == 1 && IN6_IS_ADDR_V4MAPPED(&b)) {
    uint32_t v = 0;
    for (int i = 12; i < 16; ++i) v = v << 8 | b.s6_addr[i];
    return v;
  }
  return std::nullopt;
}

int PrefixLength(uint32_t mask) {
  int ones = __builtin_popcount(mask);
  // Contiguous: the ones fill the top bits exactly.
  const uint32_t canonical = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  return mask == canonical ? ones : 0;
}

const std::vector<std::string>& DefaultExcluded() {
  static const std::vector<std::string> list = {"192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "127.0.0.0/8"};
  return list;
}

}  // namespace

std::string FormatRoute(const network::IPv4Route& r) {
  if (r.SubnetMask.empty()) return r.DestinationAddress;
  if (auto m = IPv4Mask(r.SubnetMask)) return base::Sprintf("%s/%d", r.DestinationAddress, PrefixLength(*m));
  return base::Sprintf("%s / %s", r.DestinationAddress, r.SubnetMask);
}

RoutingRulesReport BuildRoutingRules(const TunnelConfig& config, const network::NetworkSettings& settings,
                                     const std::string& dnsProxyIP, const std::string& primaryTunnelIP) {
  RoutingRulesReport r;
  r.Mode = config.IsSplitTunnel() ? "split" : "full";
  for (const auto& route : settings.IPv4IncludedRoutes) {
    r.IncludedRoutes.push_back(FormatRoute(route));
    if (route.IsDefault || route.DestinationAddress == "0.0.0.0") r.Mode = "full";
  }
  r.BypassLAN = config.IsBypassLan();
  for (const auto& route : settings.IPv4ExcludedRoutes) r.ExcludedRoutes.push_back(FormatRoute(route));
  if (r.ExcludedRoutes.empty() && r.BypassLAN) r.ExcludedRoutes = DefaultExcluded();
  r.DNSProxyIP = dnsProxyIP.empty() ? config.DNS : dnsProxyIP;
  r.PrimaryTunnelIP = primaryTunnelIP;
  if (!config.MatchDomains.empty()) r.MatchDomains = config.MatchDomains;
  if (!settings.DNSServers.empty()) r.DNSServers = settings.DNSServers;
  return r;
}

nlohmann::ordered_json ToJSON(const RoutingRulesReport& r) {
  auto list = [](const std::optional<std::vector<std::string>>& l) {
    return l ? nlohmann::ordered_json(*l) : nlohmann::ordered_json(nullptr);
  };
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
