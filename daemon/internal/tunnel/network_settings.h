// The tunnel's network configuration as the daemon reports it (served under "networkSettings").
// The records live with the contracts (the route manager's contract returns them); the Manager that
// keeps them is in the network package, which names them network::IPv4Route and
// network::NetworkSettings.
//
// The record says what was asked for, not what the system accepted: the route manager updates it
// before (or regardless of) the commands that carry it out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavren::tunnel {

struct IPv4Route {
  std::string DestinationAddress;
  std::string SubnetMask;
  std::string GatewayAddress;
  bool IsDefault = false;
  friend bool operator==(const IPv4Route&, const IPv4Route&) = default;

  // The record with its field names, for log lines ("%+v").
  std::string PlusV() const {
    return "{DestinationAddress:" + DestinationAddress + " SubnetMask:" + SubnetMask +
           " GatewayAddress:" + GatewayAddress + " IsDefault:" + (IsDefault ? "true" : "false") + "}";
  }
  std::string String() const {
    return "{" + DestinationAddress + " " + SubnetMask + " " + GatewayAddress + " " + (IsDefault ? "true" : "false") +
           "}";
  }
};

struct NetworkSettings {
  std::string TunnelRemoteAddress;
  std::optional<int> MTU;
  std::vector<std::string> DNSServers;
  // Interface addresses, the primary first; IPv4SubnetMasks[i] is the mask of IPv4Addresses[i].
  std::vector<std::string> IPv4Addresses;
  std::vector<std::string> IPv4SubnetMasks;
  std::vector<IPv4Route> IPv4IncludedRoutes;
  std::vector<IPv4Route> IPv4ExcludedRoutes;
  friend bool operator==(const NetworkSettings&, const NetworkSettings&) = default;
};

// JSON forms. Key order is part of the output; empty values are left out (an empty record is {}),
// except a route's "destination_address", which is always written.
template <typename BasicJson>
BasicJson RouteToJSON(const IPv4Route& r) {
  BasicJson j = BasicJson::object();
  j["destination_address"] = r.DestinationAddress;
  if (!r.SubnetMask.empty()) j["subnet_mask"] = r.SubnetMask;
  if (!r.GatewayAddress.empty()) j["gateway_address"] = r.GatewayAddress;
  if (r.IsDefault) j["is_default"] = true;
  return j;
}

template <typename BasicJson>
BasicJson SettingsToJSON(const NetworkSettings& s) {
  BasicJson j = BasicJson::object();
  auto routes = [](const std::vector<IPv4Route>& list) {
    BasicJson a = BasicJson::array();
    for (const auto& r : list) a.push_back(RouteToJSON<BasicJson>(r));
    return a;
  };
  if (!s.TunnelRemoteAddress.empty()) j["tunnel_remote_address"] = s.TunnelRemoteAddress;
  if (s.MTU.has_value()) j["mtu"] = *s.MTU;
  if (!s.DNSServers.empty()) j["dns_servers"] = s.DNSServers;
  if (!s.IPv4Addresses.empty()) j["ipv4_addresses"] = s.IPv4Addresses;
  if (!s.IPv4SubnetMasks.empty()) j["ipv4_subnet_masks"] = s.IPv4SubnetMasks;
  if (!s.IPv4IncludedRoutes.empty()) j["ipv4_included_routes"] = routes(s.IPv4IncludedRoutes);
  if (!s.IPv4ExcludedRoutes.empty()) j["ipv4_excluded_routes"] = routes(s.IPv4ExcludedRoutes);
  return j;
}

inline nlohmann::ordered_json ToJSON(const IPv4Route& r) { return RouteToJSON<nlohmann::ordered_json>(r); }
inline nlohmann::ordered_json ToJSON(const NetworkSettings& s) { return SettingsToJSON<nlohmann::ordered_json>(s); }

// So that the records embed directly in either JSON type (j["networkSettings"] = settings).
inline void to_json(nlohmann::ordered_json& j, const IPv4Route& r) { j = RouteToJSON<nlohmann::ordered_json>(r); }
inline void to_json(nlohmann::json& j, const IPv4Route& r) { j = RouteToJSON<nlohmann::json>(r); }
inline void to_json(nlohmann::ordered_json& j, const NetworkSettings& s) {
  j = SettingsToJSON<nlohmann::ordered_json>(s);
}
inline void to_json(nlohmann::json& j, const NetworkSettings& s) { j = SettingsToJSON<nlohmann::json>(s); }

}  // namespace tavren::tunnel
