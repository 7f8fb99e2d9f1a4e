/*
 * Derives from a site's text fields the ranges it claims, the address its WireGuard peer carries,
 * and its link-test and endpoint addresses. Nothing here reports an error: text that does not
 * parse is passed on or used as it stands, so callers that need a real address must check for
 * themselves. No state is kept.
 */
#include "daemon/internal/peers/ranges.h"

#include "platform/base/strings.h"
#include "platform/netaddr/hostport.h"
#include "platform/netaddr/prefix.h"

namespace tavren::peers {
namespace {

std::string trimmed(std::string_view s) { return base::TrimSpace(std::string(s)); }

std::string withDefaultPort(std::string_view endpoint, int port) {
  std::string e = trimmed(endpoint);
  // An empty endpoint stays empty; otherwise a missing one would turn into ":51820" and look set.
  if (e.empty()) return e;
  // Any colon counts as a port being present, so the default goes to bare names and IPv4
  // addresses.
  if (e.find(':') == std::string::npos) e += ":" + std::to_string(port);
  return e;
}

}  // namespace

std::string CanonicalRange(std::string_view range) {
  auto prefix = netaddr::Prefix::ParseRange(range);
  if (!prefix.ok()) return std::string(range);
  return prefix->String();
}

bool SameRange(std::string_view a, std::string_view b) { return CanonicalRange(a) == CanonicalRange(b); }

bool IsIPAddress(std::string_view text) { return netaddr::Addr::Parse(text).ok(); }

std::string normalizeServerRouteDestination(const std::string& serverIP) {
  if (serverIP.find('/') != std::string::npos) return serverIP;
  auto addr = netaddr::Addr::Parse(serverIP);
  if (addr.ok() && addr->Is4()) return addr->String() + "/32";
  return serverIP;
}

std::vector<std::string> buildSiteAllowedIPs(const SiteConfig& site) {
  std::vector<std::string> out;
  std::string dest = normalizeServerRouteDestination(site.ServerIP);
  if (!dest.empty()) out.push_back(dest);
  for (const auto& s : site.RemoteSubnets) out.push_back(s);
  for (const auto& a : site.Aliases) out.push_back(a.AliasAddress + "/32");
  return out;
}

// Without a "/", find gives npos and substr returns the whole text.
std::string serverHost(const std::string& serverIP) { return serverIP.substr(0, serverIP.find('/')); }

std::string serverAllowedIP(const std::string& serverIP) {
  std::string host = serverHost(serverIP);
  auto addr = netaddr::Addr::Parse(host);
  // An IPv6 server address is one host too; "/32" would hand the peer a whole IPv6 block.
  if (addr.ok() && addr->Is6()) return host + "/128";
  return host + "/32";
}

std::string linkTestAddress(const SiteConfig& site) {
  const auto port = static_cast<uint16_t>(site.ServerPort + 1);  // 65535 wraps to 0
  return netaddr::JoinHostPort(serverHost(site.ServerIP), port);
}

std::string formatEndpoint(std::string_view endpoint) { return withDefaultPort(endpoint, kDefaultDirectPort); }

std::string formatRelayEndpoint(std::string_view endpoint) { return withDefaultPort(endpoint, kDefaultRelayPort); }

}  // namespace tavren::peers
