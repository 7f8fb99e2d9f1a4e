#include "daemon/internal/peers/types.h"

#include <limits>

#include "daemon/internal/tunnel/site_id.h"

namespace tavren::peers {
namespace {

using nlohmann::json;

// A key that is missing or null leaves the value at its zero value.
template <typename T>
void getOptional(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

// A port must fit in 16 bits; nlohmann would silently truncate.
void getPort(const json& j, const char* key, uint16_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_number_integer()) {
    throw json::type_error::create(302, std::string("type must be an unsigned 16-bit number for key ") + key,
                                   &*it);
  }
  auto v = it->get<int64_t>();
  if (v < 0 || v > std::numeric_limits<uint16_t>::max()) {
    throw json::out_of_range::create(406, std::string("number out of range for key ") + key, &*it);
  }
  out = static_cast<uint16_t>(v);
}

// A site id is a signed 64-bit integer; anything else is a decode error.
void getSiteId(const json& j, int64_t& out) {
  auto it = j.find("siteId");
  if (it == j.end() || it->is_null()) return;
  out = tunnel::DecodeSiteID(*it);
}

void requireObject(const json& j) {
  if (!j.is_object()) throw json::type_error::create(302, "type must be object, but is " + std::string(j.type_name()), &j);
}

template <typename T>
void putIfNotEmpty(json& j, const char* key, const T& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

void to_json(json& j, const Alias& v) { j = json{{"alias", v.Alias}, {"aliasAddress", v.AliasAddress}}; }

void from_json(const json& j, Alias& v) {
  requireObject(j);
  v = {};
  getOptional(j, "alias", v.Alias);
  getOptional(j, "aliasAddress", v.AliasAddress);
}

void to_json(json& j, const SiteConfig& v) {
  j = json::object();
  j["siteId"] = v.SiteId;
  putIfNotEmpty(j, "name", v.Name);
  putIfNotEmpty(j, "endpoint", v.Endpoint);
  putIfNotEmpty(j, "localEndpoints", v.LocalEndpoints);
  putIfNotEmpty(j, "relayEndpoint", v.RelayEndpoint);
  putIfNotEmpty(j, "publicKey", v.PublicKey);
  putIfNotEmpty(j, "serverIP", v.ServerIP);
  if (v.ServerPort != 0) j["serverPort"] = v.ServerPort;
  putIfNotEmpty(j, "remoteSubnets", v.RemoteSubnets);
  putIfNotEmpty(j, "allowedIps", v.AllowedIps);
  putIfNotEmpty(j, "aliases", v.Aliases);
}

void from_json(const json& j, SiteConfig& v) {
  requireObject(j);
  v = {};
  getSiteId(j, v.SiteId);
  getOptional(j, "name", v.Name);
  getOptional(j, "endpoint", v.Endpoint);
  getOptional(j, "localEndpoints", v.LocalEndpoints);
  getOptional(j, "relayEndpoint", v.RelayEndpoint);
  getOptional(j, "publicKey", v.PublicKey);
  getOptional(j, "serverIP", v.ServerIP);
  getPort(j, "serverPort", v.ServerPort);
  getOptional(j, "remoteSubnets", v.RemoteSubnets);
  getOptional(j, "allowedIps", v.AllowedIps);
  getOptional(j, "aliases", v.Aliases);
}

void to_json(json& j, const PeerAdd& v) {
  j = json{{"siteId", v.SiteId}, {"remoteSubnets", v.RemoteSubnets}};
  putIfNotEmpty(j, "aliases", v.Aliases);
}

void from_json(const json& j, PeerAdd& v) {
  requireObject(j);
  v = {};
  getSiteId(j, v.SiteId);
  getOptional(j, "remoteSubnets", v.RemoteSubnets);
  getOptional(j, "aliases", v.Aliases);
}

void to_json(json& j, const RemovePeerData& v) {
  j = json{{"siteId", v.SiteId}, {"remoteSubnets", v.RemoteSubnets}};
  putIfNotEmpty(j, "aliases", v.Aliases);
}

void from_json(const json& j, RemovePeerData& v) {
  requireObject(j);
  v = {};
  getSiteId(j, v.SiteId);
  getOptional(j, "remoteSubnets", v.RemoteSubnets);
  getOptional(j, "aliases", v.Aliases);
}

void to_json(json& j, const UpdatePeerData& v) {
  j = json{{"siteId", v.SiteId}, {"oldRemoteSubnets", v.OldRemoteSubnets}, {"newRemoteSubnets", v.NewRemoteSubnets}};
  putIfNotEmpty(j, "oldAliases", v.OldAliases);
  putIfNotEmpty(j, "newAliases", v.NewAliases);
}

void from_json(const json& j, UpdatePeerData& v) {
  requireObject(j);
  v = {};
  getSiteId(j, v.SiteId);
  getOptional(j, "oldRemoteSubnets", v.OldRemoteSubnets);
  getOptional(j, "newRemoteSubnets", v.NewRemoteSubnets);
  getOptional(j, "oldAliases", v.OldAliases);
  getOptional(j, "newAliases", v.NewAliases);
}

void to_json(json& j, const PeerRemove& v) { j = json{{"siteId", v.SiteId}}; }

void from_json(const json& j, PeerRemove& v) {
  requireObject(j);
  v = {};
  getSiteId(j, v.SiteId);
}

void to_json(json& j, const RelayPeerData& v) {
  j = json{{"siteId", v.SiteId}, {"relayEndpoint", v.RelayEndpoint}, {"relayPort", v.RelayPort}};
}

void from_json(const json& j, RelayPeerData& v) {
  requireObject(j);
  v = {};
  getSiteId(j, v.SiteId);
  getOptional(j, "relayEndpoint", v.RelayEndpoint);
  getPort(j, "relayPort", v.RelayPort);
}

void to_json(json& j, const UnRelayPeerData& v) { j = json{{"siteId", v.SiteId}, {"endpoint", v.Endpoint}}; }

void from_json(const json& j, UnRelayPeerData& v) {
  requireObject(j);
  v = {};
  getSiteId(j, v.SiteId);
  getOptional(j, "endpoint", v.Endpoint);
}

void to_json(json& j, const LocalPeerAckData& v) { j = json{{"siteId", v.SiteId}}; }

void from_json(const json& j, LocalPeerAckData& v) {
  requireObject(j);
  v = {};
  getSiteId(j, v.SiteId);
}

}  // namespace tavren::peers
