// Texts of DNS server addresses and the choice of the proxy's own address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/internal/dns/ip.h"
#include "platform/base/error.h"

namespace tavren::dns {

// host:port with port 53 when none is given and an IPv6 host in square brackets; the empty text for
// a blank entry or one without a host ("8.8.8.8" -> "8.8.8.8:53", "::1" -> "[::1]:53").
std::string NormalizeDNSServerAddr(std::string_view addr);
// Normalises each entry in order, dropping empty results and later duplicates.
std::vector<std::string> NormalizeDNSServerAddrs(const std::vector<std::string>& addrs);

// The proxy's address inside the utility subnet: the address after the written one ("100.90.128.0/24"
// -> 100.90.128.1, "100.90.128.5/24" -> 100.90.128.6). When that would leave the subnet or hit its
// IPv4 broadcast address, the subnet's first host is taken instead, so the proxy always sits where the
// subnet route sends traffic into the tunnel.
Result<IP> PickIPFromSubnet(std::string_view subnet);

}  // namespace tavren::dns
