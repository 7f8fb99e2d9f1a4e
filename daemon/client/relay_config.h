// The relay gateway offered to a run ("relay" of "client/wg/connect" and "client/sync", the whole data
// of "client/wg/relay/connect") and the checks its values pass before any of them reaches the
// WireGuard driver, the route manager's command lines, the exit-node NAT or the DNS records.
//
// Decoding follows the field reader's rules (platform/base/json_fields.h): a key of the wrong type, a
// port outside 16 bits or more than 256 alias names is a decode error. The checks (CheckRelayConfig) refuse the whole
// gateway for a bad key, endpoint, server or tunnel address; a bad alias name is dropped alone with an ERROR line, and
// repeated names are kept once.
//
// Pure values and functions; no locking concerns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/base/json_fields.h"
#include "platform/netaddr/addr.h"

namespace tavren::client {

inline constexpr uint16_t kDefaultRelayWgPort = 51820;
// More names than any gateway needs; a longer list is refused instead of filling the DNS store.
inline constexpr size_t kMaxRelayAliases = 256;

struct RelayConfig {
  bool Connect = false;
  std::string Endpoint;    // host, or host and port
  uint16_t WgPort = 0;     // used when Endpoint has no port; 0 stands for 51820
  uint16_t RelayPort = 0;  // stored only
  std::string PublicKey;   // standard Base64
  std::string ServerIP;    // the gateway's tunnel address; the text before "/" is used
  std::string TunnelIP;    // the daemon's second tunnel address; the text before "/" is used
  std::vector<std::string> Aliases;
};
void DecodeFields(base::JSONFields& f, RelayConfig& r);
void to_json(nlohmann::json& j, const RelayConfig& r);

struct RelayUpdateData {
  std::vector<std::string> OldAliases;
  std::vector<std::string> NewAliases;
};
void DecodeFields(base::JSONFields& f, RelayUpdateData& d);

// What a checked gateway gives the connection steps.
struct RelayPlan {
  std::string endpoint;        // host:port to resolve (IPv6 host in brackets)
  netaddr::Addr server;        // the gateway's tunnel address
  std::string serverHost;      // its text ("10.0.0.1")
  std::string peerRange;       // its host range ("10.0.0.1/32", "fd00::1/128")
  netaddr::Addr tunnel;        // the daemon's second tunnel address
  std::string tunnelHost;      // its text
  bool aliasesUsable = false;  // "serverIP" is a bare address: alias names may point at it
};

// The text before the first "/".
std::string HostPart(const std::string& text);

// The WireGuard endpoint of the gateway: the trimmed endpoint when it carries a port, else its host
// (brackets stripped) joined with WgPort (51820 when 0), in brackets when it holds a colon. The host
// must be an IP address or a DNS host name and the port 1-65535.
Result<std::string> RelayWgEndpoint(const RelayConfig& relay);

// Checks every value (the four required ones must be non-empty already) and drops the alias names
// that cannot be used, each with an ERROR line, and repeats. Errors name the refused value.
Result<RelayPlan> CheckRelayConfig(RelayConfig& relay);

// Whether a text can be a DNS name of the gateway: 1-253 characters, dot-separated labels of 1-63
// letters, digits, "-", "_" or the wildcards "*" and "?", an optional final dot.
bool IsAliasName(const std::string& name);
// The usable names of list in their order, each once; one ERROR line per refused name.
std::vector<std::string> UsableAliases(const std::vector<std::string>& list);

// The fields that make two offers the same gateway: key, endpoint, WireGuard port, server and tunnel
// address.
bool SameGateway(const RelayConfig& a, const RelayConfig& b);
// Equal as multisets: order ignored, repeats counted.
bool SameAliases(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace tavren::client
