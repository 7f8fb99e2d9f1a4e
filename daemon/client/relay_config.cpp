/*
 * Turns a gateway offer received as JSON into values the connection steps can use. DecodeFields
 * reads the keys within their limits; CheckRelayConfig then judges the public key, the endpoint
 * and the two tunnel addresses in that order and derives the texts of a RelayPlan. The first
 * refused value ends the check with an error, while a bad alias name is merely left out.
 * SameGateway and SameAliases compare two offers, so that a repeated one can be told from a
 * changed one.
 */
#include "daemon/client/relay_config.h"

#include <algorithm>
#include <limits>
#include <set>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/peers/site_check.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/netaddr/hostport.h"
#include "platform/netaddr/prefix.h"

namespace tavren::client {
namespace {

using nlohmann::json;

constexpr size_t kMaxDNSNameLength = 253;
constexpr size_t kMaxDNSLabelLength = 63;

// Dot-separated labels of 1-63 letters, digits and "-" (and, for alias names, "_", "*" and "?"),
// 1-253 characters in all, an optional final dot.
bool isDNSName(const std::string& name, bool aliasChars) {
  if (name.empty() || name.size() > kMaxDNSNameLength || name == ".") return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      // label counts the characters since the last dot, so 0 at a dot means an empty label: ".a"
      // and "a..b" fail here, while "a." passes because nothing follows its final dot.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              (aliasChars && (c == '_' || c == '*' || c == '?'));
    if (!ok || ++label > kMaxDNSLabelLength) return false;
  }
  return true;
}

// The address before "/" of a server or tunnel address, refused when it is no address, when the whole
// text is no range, or when it is a range that must never go through the tunnel.
Result<netaddr::Addr> checkTunnelAddress(const char* what, const std::string& text) {
  if (Error err = peers::CheckServerIP(text)) return Errorf("%s: %v", what, err);
  auto addr = netaddr::Addr::Parse(HostPart(text));
  if (!addr.ok()) return Errorf("%s %q is not an IP address", what, text);
  if (addr->IsUnspecified()) return Errorf("%s %q is the unspecified address", what, text);
  return *addr;
}

}  // namespace

void DecodeFields(base::JSONFields& f, RelayConfig& r) {
  f.Read("connect", r.Connect)
      .Read("endpoint", r.Endpoint)
      .Read("wgPort", r.WgPort)
      .Read("relayPort", r.RelayPort)
      .Read("publicKey", r.PublicKey)
      .Read("serverIP", r.ServerIP)
      .Read("tunnelIP", r.TunnelIP)
      .ReadAtMost("aliases", r.Aliases, kMaxRelayAliases);
}

void to_json(json& j, const RelayConfig& r) {
  j = json{{"connect", r.Connect},     {"endpoint", r.Endpoint}, {"relayPort", r.RelayPort},
           {"publicKey", r.PublicKey}, {"serverIP", r.ServerIP}, {"tunnelIP", r.TunnelIP}};
  if (r.WgPort != 0) j["wgPort"] = r.WgPort;
  if (!r.Aliases.empty()) j["aliases"] = r.Aliases;
}

void DecodeFields(base::JSONFields& f, RelayUpdateData& d) {
  f.ReadAtMost("oldAliases", d.OldAliases, kMaxRelayAliases).ReadAtMost("newAliases", d.NewAliases, kMaxRelayAliases);
}

std::string HostPart(const std::string& text) { return text.substr(0, text.find('/')); }

Result<std::string> RelayWgEndpoint(const RelayConfig& relay) {
  const std::string trimmed = base::TrimSpace(relay.Endpoint);
  std::string host, port, endpoint;
  if (auto hp = netaddr::SplitHostPort(trimmed); hp.ok()) {
    host = std::move(hp->host);
    port = std::move(hp->port);
    endpoint = trimmed;
  } else {
    // No port could be split off. "[fd00::1]" with WgPort 0 becomes host "fd00::1" and port
    // "51820", joined to "[fd00::1]:51820". The brackets are stripped because the address check
    // below needs the bare host and JoinHostPort adds its own.
    host = trimmed;
    while (!host.empty() && host.front() == '[') host.erase(host.begin());
    while (!host.empty() && host.back() == ']') host.pop_back();
    port = std::to_string(relay.WgPort == 0 ? kDefaultRelayWgPort : relay.WgPort);
    endpoint = netaddr::JoinHostPort(host, port);
  }
  // The result must be above 0, so an endpoint such as "host:0" is refused although 0 fits into 16
  // bits.
  if (netaddr::ParseSmallDecimal(port, std::numeric_limits<uint16_t>::max()) <= 0) {
    return Errorf("relay endpoint %q has no usable port", relay.Endpoint);
  }
  auto addr = netaddr::Addr::Parse(host);
  if (addr.ok() ? (addr->IsUnspecified() || addr->IsMulticast()) : !isDNSName(host, false)) {
    return Errorf("relay endpoint %q is not a host name or usable address", relay.Endpoint);
  }
  return endpoint;
}

// The offer is changed only at the end, when its alias list is replaced; on an error the caller's
// copy is as it was.
Result<RelayPlan> CheckRelayConfig(RelayConfig& relay) {
  RelayPlan plan;
  if (Error err = peers::CheckPublicKey(relay.PublicKey)) return Errorf("relay public key: %v", err);
  auto endpoint = RelayWgEndpoint(relay);
  if (!endpoint.ok()) return endpoint.error();
  plan.endpoint = *endpoint;
  auto server = checkTunnelAddress("relay server IP", relay.ServerIP);
  if (!server.ok()) return server.error();
  auto tunnel = checkTunnelAddress("relay tunnel IP", relay.TunnelIP);
  if (!tunnel.ok()) return tunnel.error();
  plan.server = *server;
  plan.serverHost = server->String();
  // A host range of the address's own family: "/32" after an IPv6 address would be a wide range.
  plan.peerRange = plan.serverHost + "/" + std::to_string(server->BitLen());
  plan.tunnel = *tunnel;
  plan.tunnelHost = tunnel->String();
  plan.aliasesUsable = netaddr::Addr::Parse(relay.ServerIP).ok();
  relay.Aliases = UsableAliases(relay.Aliases);
  return plan;
}

bool IsAliasName(const std::string& name) { return isDNSName(name, true); }

std::vector<std::string> UsableAliases(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& name : list) {
    if (!IsAliasName(name)) {
      logger::Error("Refusing relay alias %q: not a DNS name", name);
      continue;
    }
    // insert reports false for a name already seen, so the first occurrence keeps its place. Names
    // are compared as exact text, so "A" and "a" are two names.
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

// Connect, RelayPort and Aliases are left out because connectRelay can take them over without
// rebuilding the peer. Endpoints are compared as written: "host" and "host:51820" count as
// different gateways even if both lead to the same port.
bool SameGateway(const RelayConfig& a, const RelayConfig& b) {
  return a.PublicKey == b.PublicKey && a.Endpoint == b.Endpoint && a.WgPort == b.WgPort && a.ServerIP == b.ServerIP &&
         a.TunnelIP == b.TunnelIP;
}

bool SameAliases(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // {"a","b","a"} equals {"b","a","a"} but not {"a","b"}.
  return std::multiset<std::string>(a.begin(), a.end()) == std::multiset<std::string>(b.begin(), b.end());
}

}  // namespace tavren::client
