/*
 * Translates the site records and message payloads to and from JSON, with one encoder and one
 * decoder for each type. The JSON library finds to_json by argument type, so a list of aliases
 * inside a record is encoded through the Alias overload. Decoders chain their reads on a shared
 * field reader. The key names are written out on both sides, so a changed key must be changed in
 * both.
 */
#include "daemon/internal/peers/types.h"

namespace tavren::peers {
namespace {

using nlohmann::json;

// Takes anything with empty(), here strings and vectors. Leaving a key out loses nothing, since a
// missing key decodes to the same empty value.
template <typename T>
void putIfNotEmpty(json& j, const char* key, const T& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

void to_json(json& j, const Alias& v) { j = json{{"alias", v.Alias}, {"aliasAddress", v.AliasAddress}}; }

void DecodeFields(base::JSONFields& f, Alias& v) { f.Read("alias", v.Alias).Read("aliasAddress", v.AliasAddress); }

void to_json(json& j, const SiteConfig& v) {
  j = json::object();
  j["siteId"] = v.SiteId;
  putIfNotEmpty(j, "name", v.Name);
  putIfNotEmpty(j, "endpoint", v.Endpoint);
  putIfNotEmpty(j, "localEndpoints", v.LocalEndpoints);
  putIfNotEmpty(j, "relayEndpoint", v.RelayEndpoint);
  putIfNotEmpty(j, "publicKey", v.PublicKey);
  putIfNotEmpty(j, "serverIP", v.ServerIP);
  // A number has no empty(), so zero is tested by hand; a missing port reads back as 0.
  if (v.ServerPort != 0) j["serverPort"] = v.ServerPort;
  putIfNotEmpty(j, "remoteSubnets", v.RemoteSubnets);
  putIfNotEmpty(j, "allowedIps", v.AllowedIps);
  putIfNotEmpty(j, "aliases", v.Aliases);
}

// ActiveLocalEndpoint is not read, so a value already in v stays as it was.
void DecodeFields(base::JSONFields& f, SiteConfig& v) {
  f.Read("siteId", v.SiteId)
      .Read("name", v.Name)
      .Read("endpoint", v.Endpoint)
      .Read("localEndpoints", v.LocalEndpoints)
      .Read("relayEndpoint", v.RelayEndpoint)
      .Read("publicKey", v.PublicKey)
      .Read("serverIP", v.ServerIP)
      .Read("serverPort", v.ServerPort)
      .Read("remoteSubnets", v.RemoteSubnets)
      .Read("allowedIps", v.AllowedIps)
      .Read("aliases", v.Aliases);
}

void to_json(json& j, const PeerAdd& v) {
  // The range list is written even when empty, as [], unlike in SiteConfig where the key
  // disappears; only the aliases are optional.
  j = json{{"siteId", v.SiteId}, {"remoteSubnets", v.RemoteSubnets}};
  putIfNotEmpty(j, "aliases", v.Aliases);
}

void DecodeFields(base::JSONFields& f, PeerAdd& v) {
  f.Read("siteId", v.SiteId).Read("remoteSubnets", v.RemoteSubnets).Read("aliases", v.Aliases);
}

void to_json(json& j, const RemovePeerData& v) {
  j = json{{"siteId", v.SiteId}, {"remoteSubnets", v.RemoteSubnets}};
  putIfNotEmpty(j, "aliases", v.Aliases);
}

void DecodeFields(base::JSONFields& f, RemovePeerData& v) {
  f.Read("siteId", v.SiteId).Read("remoteSubnets", v.RemoteSubnets).Read("aliases", v.Aliases);
}

void to_json(json& j, const UpdatePeerData& v) {
  j = json{{"siteId", v.SiteId}, {"oldRemoteSubnets", v.OldRemoteSubnets}, {"newRemoteSubnets", v.NewRemoteSubnets}};
  // The two alias lists are left out independently, so a message may carry just one of them.
  putIfNotEmpty(j, "oldAliases", v.OldAliases);
  putIfNotEmpty(j, "newAliases", v.NewAliases);
}

void DecodeFields(base::JSONFields& f, UpdatePeerData& v) {
  f.Read("siteId", v.SiteId)
      .Read("oldRemoteSubnets", v.OldRemoteSubnets)
      .Read("newRemoteSubnets", v.NewRemoteSubnets)
      .Read("oldAliases", v.OldAliases)
      .Read("newAliases", v.NewAliases);
}

// The inner braces make one key and value of an object; with a single pair the result would be the
// array ["siteId", id].
void to_json(json& j, const PeerRemove& v) { j = json{{"siteId", v.SiteId}}; }

void DecodeFields(base::JSONFields& f, PeerRemove& v) { f.Read("siteId", v.SiteId); }

void to_json(json& j, const RelayPeerData& v) {
  // A relay port of 0 is written too, unlike serverPort in SiteConfig.
  j = json{{"siteId", v.SiteId}, {"relayEndpoint", v.RelayEndpoint}, {"relayPort", v.RelayPort}};
}

void DecodeFields(base::JSONFields& f, RelayPeerData& v) {
  f.Read("siteId", v.SiteId).Read("relayEndpoint", v.RelayEndpoint).Read("relayPort", v.RelayPort);
}

void to_json(json& j, const UnRelayPeerData& v) { j = json{{"siteId", v.SiteId}, {"endpoint", v.Endpoint}}; }

void DecodeFields(base::JSONFields& f, UnRelayPeerData& v) { f.Read("siteId", v.SiteId).Read("endpoint", v.Endpoint); }

void to_json(json& j, const LocalPeerAckData& v) { j = json{{"siteId", v.SiteId}}; }

void DecodeFields(base::JSONFields& f, LocalPeerAckData& v) { f.Read("siteId", v.SiteId); }

}  // namespace tavren::peers
