/*
 * Judges the addresses, ranges and public key of a site record by parsing each text and, for
 * addresses and ranges, passing the result to one shared test for special-use space. A set Error
 * means refused and an empty one accepted. The list functions at the end run these checks item by
 * item, log and leave out what is refused, and keep the rest in order.
 */
#include "daemon/internal/peers/site_check.h"

#include "daemon/internal/logger/logger.h"
#include "platform/base/encoding.h"
#include "platform/base/format.h"
#include "platform/netaddr/prefix.h"

namespace tavren::peers {
namespace {

constexpr size_t kPublicKeyBytes = 32;

// text is the caller's own spelling, so the message quotes the value as received, even where the
// range was built from a bare address.
Error checkRange(const netaddr::Prefix& range, const std::string& text) {
  auto use = netaddr::SpecialUse(range);
  if (!use.empty()) return Errorf("%s is a %s range", text, std::string(use));
  return {};
}

}  // namespace

Error CheckRemoteSubnet(const std::string& subnet) {
  auto range = netaddr::Prefix::Parse(subnet);
  if (!range.ok()) return Errorf("invalid range %q: %v", subnet, range.error());
  return checkRange(*range, subnet);
}

Error CheckAliasAddress(const std::string& address) {
  auto addr = netaddr::Addr::Parse(address);
  if (!addr.ok() || !addr->Is4()) return Errorf("alias address %q is not an IPv4 address", address);
  return checkRange(netaddr::Prefix::Of(*addr, 32), address);
}

Error CheckServerIP(const std::string& serverIP) {
  if (serverIP.empty()) return {};
  auto range = netaddr::Prefix::ParseRange(serverIP);
  if (!range.ok()) return Errorf("invalid server IP %q: %v", serverIP, range.error());
  return checkRange(*range, serverIP);
}

Error CheckPublicKey(const std::string& publicKey) {
  auto raw = base::Base64Decode(publicKey);
  // Decoding alone is not enough: "AAAA" is good Base64 but gives just 3 bytes.
  if (!raw.ok() || raw->size() != kPublicKeyBytes) return Errorf("invalid public key %q", publicKey);
  return {};
}

std::vector<std::string> AcceptedSubnets(int64_t siteId, const std::vector<std::string>& subnets) {
  std::vector<std::string> out;
  for (const auto& s : subnets) {
    if (Error err = CheckRemoteSubnet(s)) {
      logger::Error("Refusing remote subnet %q of site %d: %v", s, siteId, err);
      continue;
    }
    out.push_back(s);
  }
  return out;
}

void DropRefusedItems(SiteConfig& site) {
  site.RemoteSubnets = AcceptedSubnets(site.SiteId, site.RemoteSubnets);
  // The predicate runs once for each alias, so each refused one is logged once.
  std::erase_if(site.Aliases, [&](const Alias& a) {
    Error err = CheckAliasAddress(a.AliasAddress);
    if (err) logger::Error("Refusing alias %q of site %d: %v", a.Alias, site.SiteId, err);
    return static_cast<bool>(err);
  });
}

}  // namespace tavren::peers
