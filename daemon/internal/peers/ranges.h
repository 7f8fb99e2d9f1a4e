// Values derived from a site record: its address ranges, its route destination, its link-test
// address and its endpoints. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/internal/peers/types.h"

namespace tavren::peers {

inline constexpr int kDefaultDirectPort = 51820;
inline constexpr int kDefaultRelayPort = 21820;

// The network a range denotes, as one text (netaddr::Prefix::ParseRange, strict): "10.0.0.1/24" gives
// "10.0.0.0/24"; a plain address gives it with /32 (IPv4) or /128 (IPv6). A text that is not an
// address range (" 10.0.0.0/24", "10.0.0.0/08") is returned unchanged, so it still compares with itself.
std::string CanonicalRange(std::string_view range);
// Whether two range texts denote the same network.
bool SameRange(std::string_view a, std::string_view b);

// The system-route destination of a site's server address: unchanged when it has a "/", an IPv4
// address with "/32", anything else (IPv6, a name, empty) unchanged.
std::string normalizeServerRouteDestination(const std::string& serverIP);

// The ranges a site claims: its server route destination (when not empty), its remote subnets in
// order, then each alias address with "/32".
std::vector<std::string> buildSiteAllowedIPs(const SiteConfig& site);

// The host part of ServerIP (before the first "/").
std::string serverHost(const std::string& serverIP);
// The server address as the WireGuard peer carries it: the host with a host-length prefix.
std::string serverAllowedIP(const std::string& serverIP);

// "host:port+1" (brackets around an IPv6 host), the port taken modulo 65536.
std::string linkTestAddress(const SiteConfig& site);

// The trimmed endpoint with ":51820" (direct) or ":21820" (relay) appended when it has no port.
std::string formatEndpoint(std::string_view endpoint);
std::string formatRelayEndpoint(std::string_view endpoint);

// Whether text parses as an IPv4 or IPv6 address.
bool IsIPAddress(std::string_view text);

}  // namespace tavren::peers
