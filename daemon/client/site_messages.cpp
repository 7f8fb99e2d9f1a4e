#include "daemon/client/site_messages.h"

#include <algorithm>

#include "daemon/client/payload_decode.h"

namespace tavren::client {

void from_json(const nlohmann::json& j, ExpectedSite& v) {
  decode::RequireObject(j, "site");
  v = ExpectedSite{};
  j.get_to(v.Site);
  v.HasRemoteSubnets = decode::Present(j, "remoteSubnets");
  v.HasAliases = decode::Present(j, "aliases");
}

void from_json(const nlohmann::json& j, siteConfigWithChain& v) {
  decode::RequireObject(j);
  v = siteConfigWithChain{};
  j.get_to(v.Site);
  decode::Optional(j, "chainId", v.ChainId);
}

void from_json(const nlohmann::json& j, localPeerAckWithChain& v) {
  decode::RequireObject(j);
  v = localPeerAckWithChain{};
  decode::Optional(j, "siteId", v.SiteId);
  decode::Optional(j, "chainId", v.ChainId);
}

void from_json(const nlohmann::json& j, peerHandshakePayload& v) {
  decode::RequireObject(j);
  v = peerHandshakePayload{};
  decode::Optional(j, "siteId", v.SiteId);
  decode::Optional(j, "chainId", v.ChainId);
  if (decode::Present(j, "relay")) {
    const auto& r = j.at("relay");
    decode::RequireObject(r, "relay");
    decode::Optional(r, "publicKey", v.Relay.PublicKey);
    decode::Optional(r, "endpoint", v.Relay.Endpoint);
    decode::Optional(r, "relayPort", v.Relay.RelayPort);
  }
}

void from_json(const nlohmann::json& j, cancelChainPayload& v) {
  decode::RequireObject(j);
  v = cancelChainPayload{};
  decode::Optional(j, "chainId", v.ChainId);
}

void from_json(const nlohmann::json& j, SyncRelay& v) {
  decode::RequireObject(j, "relay");
  v = SyncRelay{};
  decode::Optional(j, "endpoint", v.Endpoint);
  decode::Optional(j, "relayPort", v.RelayPort);
  decode::Optional(j, "publicKey", v.PublicKey);
  decode::OptionalSiteIds(j, "siteIds", v.SiteIds);
}

void from_json(const nlohmann::json& j, SyncData& v) {
  decode::RequireObject(j);
  v = SyncData{};
  decode::Optional(j, "sites", v.Sites);
  decode::Optional(j, "relays", v.Relays);
  if (decode::Present(j, "relay")) {
    v.Relay = j.at("relay").get<RelayConfig>();
  }
}

peers::SiteConfig MergeSiteUpdate(peers::SiteConfig stored, const ExpectedSite& update) {
  const auto& u = update.Site;
  if (!u.Endpoint.empty()) stored.Endpoint = u.Endpoint;
  if (!u.RelayEndpoint.empty()) stored.RelayEndpoint = u.RelayEndpoint;
  if (!u.PublicKey.empty()) stored.PublicKey = u.PublicKey;
  if (!u.ServerIP.empty()) stored.ServerIP = u.ServerIP;
  if (u.ServerPort != 0) stored.ServerPort = u.ServerPort;
  if (update.HasRemoteSubnets) stored.RemoteSubnets = u.RemoteSubnets;
  if (update.HasAliases) stored.Aliases = u.Aliases;
  return stored;
}

namespace {

template <typename T>
bool SameMultiset(std::vector<T> a, std::vector<T> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

std::vector<std::string> AliasPairs(const std::vector<peers::Alias>& aliases) {
  std::vector<std::string> out;
  out.reserve(aliases.size());
  for (const auto& a : aliases) out.push_back(a.Alias + "|" + a.AliasAddress);
  return out;
}

bool TextDiffers(const std::string& expected, const std::string& stored) {
  return !expected.empty() && expected != stored;
}

}  // namespace

bool SiteDiffers(const peers::SiteConfig& stored, const ExpectedSite& expected) {
  const auto& e = expected.Site;
  if (TextDiffers(e.Endpoint, stored.Endpoint) || TextDiffers(e.RelayEndpoint, stored.RelayEndpoint) ||
      TextDiffers(e.PublicKey, stored.PublicKey) || TextDiffers(e.ServerIP, stored.ServerIP)) {
    return true;
  }
  if (e.ServerPort != 0 && e.ServerPort != stored.ServerPort) return true;
  if (expected.HasRemoteSubnets && !SameMultiset(e.RemoteSubnets, stored.RemoteSubnets)) return true;
  return expected.HasAliases && !SameMultiset(AliasPairs(e.Aliases), AliasPairs(stored.Aliases));
}

}  // namespace tavren::client
