// The server's changes to the remote subnets and DNS aliases of one site ("client/wg/peer/data/add",
// "/remove", "/update"). They act while the tunnel runs, registered or not, and apply each item on its
// own: a failing or refused item is logged at ERROR and the next one follows. They run on the control
// channel's read task.
#include <algorithm>

#include "daemon/client/site_message_handlers.h"
#include "daemon/client/payload_decode.h"
#include "daemon/client/site_values.h"
#include "daemon/internal/logger/logger.h"
#include "platform/netaddr/prefix.h"

namespace tavren::client {

// The log texts of one data handler; `what` names the message in the admission's lines.
struct SiteMessageHandlers::DataTexts {
  const char* what;
  const char* received;
  const char* decodeError;
  const char* notFound;
};

namespace {

// Ranges are compared as networks, as the peer manager does ("10.0.0.1/24" is "10.0.0.0/24").
std::string Network(const std::string& subnet) {
  auto p = netaddr::Prefix::Parse(subnet);
  return p.ok() ? p->Masked().String() : subnet;
}

bool ListsNetwork(const std::vector<std::string>& subnets, const std::string& subnet) {
  const std::string net = Network(subnet);
  return std::any_of(subnets.begin(), subnets.end(), [&](const std::string& s) { return Network(s) == net; });
}

bool HasPair(const std::vector<peers::Alias>& aliases, const peers::Alias& a) {
  return std::find(aliases.begin(), aliases.end(), a) != aliases.end();
}

void AddSubnets(peers::PeerManager& pm, int64_t siteId, const std::vector<std::string>& subnets) {
  for (const auto& s : subnets) {
    if (Error e = pm.AddRemoteSubnet(siteId, s)) logger::Error("Failed to add allowed IP %s: %v", s, e);
  }
}

void AddAliases(peers::PeerManager& pm, int64_t siteId, const std::vector<peers::Alias>& aliases) {
  for (const auto& a : aliases) {
    Error e = CheckAliasName(a.Alias);
    if (!e) e = pm.AddAlias(siteId, a.Alias, a.AliasAddress);
    if (e) logger::Error("Failed to add alias %s: %v", a.Alias, e);
  }
}

void RemoveSubnet(peers::PeerManager& pm, int64_t siteId, const std::string& s) {
  if (Error e = pm.RemoveRemoteSubnet(siteId, s)) logger::Error("Failed to remove allowed IP %s: %v", s, e);
}

void RemoveAlias(peers::PeerManager& pm, int64_t siteId, const std::string& name) {
  if (Error e = pm.RemoveAlias(siteId, name)) logger::Error("Failed to remove alias %s: %v", name, e);
}

}  // namespace

// The shared shape: DEBUG line, admission (running), decoding, admission (peer manager), site
// lookup; then apply.
template <typename T, typename Apply>
void SiteMessageHandlers::handleSiteData(const websocket::WSMessage& msg, const DataTexts& texts, Apply apply) {
  decode::LogReceived(texts.received, msg.Data);
  if (!admit(texts.what, kRunning)) return;
  auto [data, err] = websocket::DecodeWSData<T>(msg);
  if (err) {
    logger::Error(texts.decodeError, err);
    return;
  }
  auto admitted = admit(texts.what, kPeerManager);
  if (!admitted) return;
  if (!admitted.pm->GetPeer(data.SiteId)) {
    logger::Debug(texts.notFound, data.SiteId);
    return;
  }
  apply(*admitted.pm, data);
}

void SiteMessageHandlers::handleWgPeerAddData(const websocket::WSMessage& msg) {
  static const DataTexts texts{"add-remote-subnets-aliases message", "Received add-remote-subnets-aliases message: %s",
                               "Error unmarshaling add-remote-subnets data: %v",
                               "Peer %d not found for adding remote subnets and aliases"};
  handleSiteData<peers::PeerAdd>(msg, texts, [](peers::PeerManager& pm, const peers::PeerAdd& d) {
    AddSubnets(pm, d.SiteId, d.RemoteSubnets);
    AddAliases(pm, d.SiteId, d.Aliases);
  });
}

void SiteMessageHandlers::handleWgPeerRemoveData(const websocket::WSMessage& msg) {
  static const DataTexts texts{
      "remove-remote-subnets-aliases message", "Received remove-remote-subnets-aliases message: %v",
      "Error unmarshaling remove-remote-subnets data: %v", "Peer %d not found for removing remote subnets and aliases"};
  handleSiteData<peers::RemovePeerData>(msg, texts, [](peers::PeerManager& pm, const peers::RemovePeerData& d) {
    for (const auto& s : d.RemoteSubnets) RemoveSubnet(pm, d.SiteId, s);
    for (const auto& a : d.Aliases) RemoveAlias(pm, d.SiteId, a.Alias);
  });
}

void SiteMessageHandlers::handleWgPeerUpdateData(const websocket::WSMessage& msg) {
  static const DataTexts texts{
      "update-remote-subnets-aliases message", "Received update-remote-subnets-aliases message: %v",
      "Error unmarshaling update-remote-subnets data: %v", "Peer %d not found for updating remote subnets and aliases"};
  handleSiteData<peers::UpdatePeerData>(msg, texts, [](peers::PeerManager& pm, const peers::UpdatePeerData& d) {
    // An item named in both lists stays: only what the new lists no longer hold goes.
    AddSubnets(pm, d.SiteId, d.NewRemoteSubnets);
    for (const auto& s : d.OldRemoteSubnets) {
      if (!ListsNetwork(d.NewRemoteSubnets, s)) RemoveSubnet(pm, d.SiteId, s);
    }
    // Aliases are removed by name, so the old ones go first and the new ones are added after:
    // a name that moves to another address ends with the new address only.
    for (const auto& a : d.OldAliases) {
      if (!HasPair(d.NewAliases, a)) RemoveAlias(pm, d.SiteId, a.Alias);
    }
    const auto now = pm.GetPeer(d.SiteId);
    std::vector<peers::Alias> missing;
    for (const auto& a : d.NewAliases) {
      if (!now || !HasPair(now->Aliases, a)) missing.push_back(a);
    }
    AddAliases(pm, d.SiteId, missing);
    logger::Info("Successfully updated remote subnets and aliases for peer %d", d.SiteId);
  });
}

}  // namespace tavren::client
