// Checks of the site values the control server sends that the peer manager does not judge itself:
// endpoints (which reach the WireGuard driver and the resolver), alias names (which become DNS
// records) and relay keys. The peer manager already refuses bad server addresses, public keys,
// remote subnets and alias addresses; together the two cover every value that reaches the driver, a
// route or a DNS record.
//
// An endpoint is "host" or "host:port" (IPv6 in brackets when a port follows): the host an IP address
// of the one strict parser or a DNS name (labels of letters, digits, '-' and '_', 1 to 63 characters,
// 253 at most in all), the port decimal 1..65535. An alias name is a DNS name that may hold the
// record store's wildcards '*' and '?'. No control character, blank or newline passes either check.
//
// Pure functions; the ones that drop items log one ERROR line naming the field of each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/internal/peers/types.h"
#include "platform/base/error.h"

namespace tavren::client {

Error CheckEndpoint(std::string_view endpoint);
Error CheckAliasName(std::string_view name);

// Judges one site of a message before it reaches the peer manager. A bad "endpoint" or
// "relayEndpoint" refuses the whole site (the error names the field); a bad LAN endpoint or alias
// name is dropped alone with an ERROR line, the rest of the site goes on.
Error CheckSiteValues(peers::SiteConfig& site);

}  // namespace tavren::client
