/*
 * Decodes the site messages and compares or merges a sent site with the stored one. Decoding
 * records whether the two list fields were present, and both MergeSiteUpdate and SiteDiffers rely
 * on that to tell "not sent" from "sent empty". For the other fields they compare or copy, an
 * empty text or a zero port means "not sent".
 */
#include "daemon/client/site_messages.h"

#include <algorithm>

namespace tavren::client {

void DecodeFields(base::JSONFields& f, ExpectedSite& v) {
  DecodeFields(f, v.Site);
  // The decoded vectors look the same for a missing key and for [], so presence is kept
  // separately.
  v.HasRemoteSubnets = f.Has("remoteSubnets");
  v.HasAliases = f.Has("aliases");
}

// The keys of the site sit at the same level as "chainId".
void DecodeFields(base::JSONFields& f, siteConfigWithChain& v) {
  DecodeFields(f, v.Site);
  f.Read("chainId", v.ChainId);
}

void DecodeFields(base::JSONFields& f, localPeerAckWithChain& v) {
  f.Read("siteId", v.SiteId).Read("chainId", v.ChainId);
}

void DecodeFields(base::JSONFields& f, peerHandshakeRelay& v) {
  f.Read("publicKey", v.PublicKey).Read("endpoint", v.Endpoint).Read("relayPort", v.RelayPort);
}

void DecodeFields(base::JSONFields& f, peerHandshakePayload& v) {
  f.Read("siteId", v.SiteId).Read("chainId", v.ChainId).Read("relay", v.Relay);
}

void DecodeFields(base::JSONFields& f, cancelChainPayload& v) { f.Read("chainId", v.ChainId); }

void DecodeFields(base::JSONFields& f, SyncData& v) {
  f.Read("sites", v.Sites).Read("relays", v.Relays).Read("relay", v.Relay);
}

// Works on its own copy and returns it. An update with only a new endpoint and "aliases": []
// changes the endpoint, clears the aliases and keeps the remote subnets.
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

// Takes copies because it sorts them. Order is ignored but repeats count: {A, B} equals {B, A},
// while {A, A, B} differs from {A, B, B}.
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

// Must cover the same fields, under the same "not sent" rules, as MergeSiteUpdate: once a message
// is merged, comparing it again finds no difference. A field compared here but not merged there
// would be reported as changed every time.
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
