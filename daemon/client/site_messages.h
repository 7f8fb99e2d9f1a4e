// The payloads of the site messages that the peer mesh's own records do not cover, and the two rules
// that compare and merge a site the server sends with the one the run holds.
//
// Decoding follows the field reader's rules (platform/base/json_fields.h): absent or null keys keep
// the zero value, a wrong type is a decode error that DecodeWSData returns with the part decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/client/relay_config.h"
#include "daemon/internal/peers/types.h"
#include "daemon/internal/websocket/message.h"

namespace tavren::client {

// One site as the server sends it, remembering which lists it carried: a list that is present (even
// empty) replaces the stored one, an absent or null one keeps it.
struct ExpectedSite {
  peers::SiteConfig Site;
  bool HasRemoteSubnets = false;
  bool HasAliases = false;
};
void DecodeFields(base::JSONFields& f, ExpectedSite& v);

// "client/wg/peer/add": a site and the chain it answers.
struct siteConfigWithChain {
  ExpectedSite Site;
  std::string ChainId;
};
void DecodeFields(base::JSONFields& f, siteConfigWithChain& v);

// "client/wg/peer/local" and "client/wg/peer/unlocal".
struct localPeerAckWithChain {
  int64_t SiteId = 0;
  std::string ChainId;
};
void DecodeFields(base::JSONFields& f, localPeerAckWithChain& v);

// "client/wg/peer/holepunch/site/add".
struct peerHandshakeRelay {
  std::string PublicKey;
  std::string Endpoint;
  uint16_t RelayPort = 0;
};
void DecodeFields(base::JSONFields& f, peerHandshakeRelay& v);
struct peerHandshakePayload {
  int64_t SiteId = 0;
  std::string ChainId;
  peerHandshakeRelay Relay;
};
void DecodeFields(base::JSONFields& f, peerHandshakePayload& v);

// "client/wg/peer/chain/cancel".
struct cancelChainPayload {
  std::string ChainId;
};
void DecodeFields(base::JSONFields& f, cancelChainPayload& v);

// "client/sync". The hole-punch relays are records of the same kind as the token reply's, decoded by
// the same rules; the relay gateway is kept as sent (null when absent); its connection decodes it.
struct SyncData {
  std::vector<ExpectedSite> Sites;
  std::vector<tunnel::Relay> Relays;
  std::optional<RelayConfig> Relay;  // the relay gateway; absent: none
};
void DecodeFields(base::JSONFields& f, SyncData& v);

// The partial-update rule: non-empty texts ("endpoint", "relayEndpoint", "publicKey", "serverIP"),
// a non-zero "serverPort" and present lists ("remoteSubnets", "aliases") replace the stored values;
// everything else (name, LAN endpoints, allowed IPs, the active LAN endpoint) stays.
peers::SiteConfig MergeSiteUpdate(peers::SiteConfig stored, const ExpectedSite& update);

// Whether the sync's view of a site differs from the stored one in a field the merge would change:
// the fields of the merge rule, lists compared as multisets (order ignored, repeats counted), aliases
// as pairs of name and address.
bool SiteDiffers(const peers::SiteConfig& stored, const ExpectedSite& expected);

}  // namespace tavren::client
