// Stateless helpers shared by several daemon packages: name resolution through given DNS servers,
// the log-level setting, a free UDP port for the shared socket, WireGuard key conversion and the
// destination port of a raw IP packet.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/internal/logger/logger.h"
#include "platform/base/error.h"

namespace tavren::util {

struct ResolveOptions {
  // Per query and attempt, as a stub resolver does by default.
  std::chrono::milliseconds timeout{5000};
  int attempts = 2;
};

// Resolves the host of an endpoint ("https://host:port/", "host:port", "host", "[v6]:port") to an
// address, keeping the port when there was one ("1.2.3.4:51820", "[2001:db8::1]:443").
//   - An IP address is returned in canonical form without any query.
//   - With servers, each is asked in order over UDP (port 53 when none is given) for the A and AAAA
//     records; the first server that answers with addresses ends the search. When all fail:
//     "DNS lookup failed using all upstream servers: %v" with the last server's error.
//   - Without servers the system resolver answers ("DNS lookup failed: %v").
// The first IPv4 address is preferred, else the first address.
Result<std::string> ResolveDomainUpstream(std::string_view endpoint, const std::vector<std::string>& servers,
                                          const ResolveOptions& opts = {});

// Whether the endpoint's host is an IP address, which ResolveDomainUpstream returns without a query.
bool EndpointIsAddress(std::string_view endpoint);

// "DEBUG", "WARN", "ERROR", "FATAL" (any case) give those levels; everything else gives INFO.
logger::LogLevel ParseLogLevel(std::string_view name);

// A UDP port in [min, max) that 127.0.0.1 can bind right now, tried in random order.
Result<uint16_t> FindAvailableUDPPort(uint16_t min, uint16_t max);

// A standard Base64 WireGuard key (with padding) as lower-case hex, the form of the UAPI.
Result<std::string> FixKey(std::string_view key);

// The destination port (bytes 2-3 of the transport header) of an IPv4 or IPv6 packet; IPv6
// extension headers are not followed.
std::optional<uint16_t> GetDestPort(std::span<const uint8_t> packet);

namespace detail {
// The canonical text of an IP address (IPv4-mapped IPv6 as dotted IPv4); nullopt when not an IP.
std::optional<std::string> CanonicalIP(std::string_view text);
// A DNS server text with port 53 added when it has none.
std::string ServerAddress(std::string_view server);
}  // namespace detail

}  // namespace tavren::util
