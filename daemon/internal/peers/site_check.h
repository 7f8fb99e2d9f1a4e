// Checks of the values a site record brings from the control server, made before the peer manager
// changes anything: each alias and remote subnet is judged alone (a bad one is refused with an ERROR
// line naming it, the rest of the site goes on), the server address and the public key decide for
// the whole site. One strict parser (platform/netaddr) judges every address and range, so a range
// accepted here is a range the WireGuard driver and the route manager accept too.
//
// Refused ranges: unparseable texts, the default ranges (0.0.0.0/0, ::/0) and every range that
// touches loopback, link-local or multicast space (0.0.0.0/1 touches 127.0.0.0/8): routing them
// through the tunnel would loop the tunnel's own datagrams and the control connection into it.
// Alias addresses are plain IPv4 addresses (the site claims each as "/32").
//
// Pure functions; the logging ones write through the daemon logger.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/internal/peers/types.h"
#include "platform/base/error.h"

namespace tavren::peers {

// Why a remote subnet from the server cannot be used; nil when it can.
Error CheckRemoteSubnet(const std::string& subnet);
// Why an alias address cannot be used; nil when it can.
Error CheckAliasAddress(const std::string& address);
// Why the server address (plain or with a prefix length; empty is allowed) cannot be used.
Error CheckServerIP(const std::string& serverIP);
// Why a public key cannot reach the WireGuard driver: it must be standard Base64 of 32 bytes.
Error CheckPublicKey(const std::string& publicKey);

// Drops every remote subnet and alias the checks refuse, logging one ERROR line naming each.
void DropRefusedItems(SiteConfig& site);
// The subnets of `subnets` that pass CheckRemoteSubnet; one ERROR line for each refused one.
std::vector<std::string> AcceptedSubnets(int64_t siteId, const std::vector<std::string>& subnets);

}  // namespace tavren::peers
