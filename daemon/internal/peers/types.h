// The site records of the peer mesh as the control server sends them and the peer manager stores
// them, and the payloads of the site messages, with their JSON codecs.
//
// Decoding is lenient as the server expects: a missing key or a null value gives the zero value.
// A value of the wrong type (also a port outside 0..65535, or a site id that is not a signed 64-bit
// integer) throws nlohmann::json::type_error / out_of_range, which the orchestrator's decoder turns
// into its "Error unmarshaling ..." line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavren::peers {

// A DNS name of a host behind a site.
struct Alias {
  std::string Alias;         // "alias"
  std::string AliasAddress;  // "aliasAddress": an IPv4 address
  bool operator==(const struct Alias&) const = default;
};

// One site (a WireGuard peer) of a tunnel run.
struct SiteConfig {
  int64_t SiteId = 0;                           // "siteId" (always encoded)
  std::string Name;                         // "name"
  std::string Endpoint;                     // "endpoint": host or host:port
  std::vector<std::string> LocalEndpoints;  // "localEndpoints": host:port, in trial order
  std::string RelayEndpoint;                // "relayEndpoint": host or host:port
  std::string PublicKey;                    // "publicKey": standard Base64; empty: not a peer (yet)
  std::string ServerIP;                     // "serverIP": plain or with a prefix length
  uint16_t ServerPort = 0;                  // "serverPort"
  std::vector<std::string> RemoteSubnets;   // "remoteSubnets" (CIDR)
  // "allowedIps": ignored on receipt; once stored, the ranges the site claims.
  std::vector<std::string> AllowedIps;
  std::vector<Alias> Aliases;  // "aliases"
  // The LAN endpoint in use; empty when none. Never encoded or decoded.
  std::string ActiveLocalEndpoint;
  bool operator==(const SiteConfig&) const = default;
};

// "client/wg/peer/data/add".
struct PeerAdd {
  int64_t SiteId = 0;
  std::vector<std::string> RemoteSubnets;
  std::vector<Alias> Aliases;  // left out when empty
};

// "client/wg/peer/data/remove".
struct RemovePeerData {
  int64_t SiteId = 0;
  std::vector<std::string> RemoteSubnets;
  std::vector<Alias> Aliases;  // left out when empty
};

// "client/wg/peer/data/update".
struct UpdatePeerData {
  int64_t SiteId = 0;
  std::vector<std::string> OldRemoteSubnets;
  std::vector<std::string> NewRemoteSubnets;
  std::vector<Alias> OldAliases;  // left out when empty
  std::vector<Alias> NewAliases;  // left out when empty
};

// "client/wg/peer/remove".
struct PeerRemove {
  int64_t SiteId = 0;
};

// "client/wg/peer/relay".
struct RelayPeerData {
  int64_t SiteId = 0;
  std::string RelayEndpoint;  // host
  uint16_t RelayPort = 0;     // 0 stands for 21820
};

// "client/wg/peer/unrelay".
struct UnRelayPeerData {
  int64_t SiteId = 0;
  std::string Endpoint;  // the direct endpoint to return to
};

// "client/wg/peer/local" and "client/wg/peer/unlocal".
struct LocalPeerAckData {
  int64_t SiteId = 0;
};

void to_json(nlohmann::json& j, const Alias& v);
void from_json(const nlohmann::json& j, Alias& v);
void to_json(nlohmann::json& j, const SiteConfig& v);
void from_json(const nlohmann::json& j, SiteConfig& v);
void to_json(nlohmann::json& j, const PeerAdd& v);
void from_json(const nlohmann::json& j, PeerAdd& v);
void to_json(nlohmann::json& j, const RemovePeerData& v);
void from_json(const nlohmann::json& j, RemovePeerData& v);
void to_json(nlohmann::json& j, const UpdatePeerData& v);
void from_json(const nlohmann::json& j, UpdatePeerData& v);
void to_json(nlohmann::json& j, const PeerRemove& v);
void from_json(const nlohmann::json& j, PeerRemove& v);
void to_json(nlohmann::json& j, const RelayPeerData& v);
void from_json(const nlohmann::json& j, RelayPeerData& v);
void to_json(nlohmann::json& j, const UnRelayPeerData& v);
void from_json(const nlohmann::json& j, UnRelayPeerData& v);
void to_json(nlohmann::json& j, const LocalPeerAckData& v);
void from_json(const nlohmann::json& j, LocalPeerAckData& v);

}  // namespace tavren::peers
