// The site records of the peer mesh as the control server sends them and the peer manager stores
// them, and the payloads of the site messages, with their JSON codecs.
//
// Decoding follows the field reader's rules (platform/base/json_fields.h): a missing key or a null
// value gives the zero value; a value of the wrong type, a port outside 0..65535 or a site id that is
// not a signed 64-bit integer is the reader's error, which the orchestrator's handlers log in their
// "Error unmarshaling ..." lines. Site ids are signed 64-bit integers everywhere (records, tables,
// DNS owners, status, callbacks), so two sites whose ids differ only above bit 31 never collide.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/json_fields.h"

namespace tavren::peers {

// A DNS name of a host behind a site.
struct Alias {
  std::string Alias;         // "alias"
  std::string AliasAddress;  // "aliasAddress": an IPv4 address
  bool operator==(const struct Alias&) const = default;
};

// One site (a WireGuard peer) of a tunnel run.
struct SiteConfig {
  int64_t SiteId = 0;                       // "siteId" (always encoded)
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
void DecodeFields(base::JSONFields& f, Alias& v);
void to_json(nlohmann::json& j, const SiteConfig& v);
void DecodeFields(base::JSONFields& f, SiteConfig& v);
void to_json(nlohmann::json& j, const PeerAdd& v);
void DecodeFields(base::JSONFields& f, PeerAdd& v);
void to_json(nlohmann::json& j, const RemovePeerData& v);
void DecodeFields(base::JSONFields& f, RemovePeerData& v);
void to_json(nlohmann::json& j, const UpdatePeerData& v);
void DecodeFields(base::JSONFields& f, UpdatePeerData& v);
void to_json(nlohmann::json& j, const PeerRemove& v);
void DecodeFields(base::JSONFields& f, PeerRemove& v);
void to_json(nlohmann::json& j, const RelayPeerData& v);
void DecodeFields(base::JSONFields& f, RelayPeerData& v);
void to_json(nlohmann::json& j, const UnRelayPeerData& v);
void DecodeFields(base::JSONFields& f, UnRelayPeerData& v);
void to_json(nlohmann::json& j, const LocalPeerAckData& v);
void DecodeFields(base::JSONFields& f, LocalPeerAckData& v);

}  // namespace tavren::peers
