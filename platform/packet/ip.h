// IP packets as every part of the packet path reads and writes them: header views parsed with full
// bounds checks, and builders for UDP and ICMP packets (used by the stack, the DNS answers built on
// the device, and tests that hand-craft traffic). The checksums are in checksum.h. Addresses are the
// program's one address type (netaddr::Addr; family kept, Unmap() folds a mapped address).
// Pure functions; no state, no threading concerns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/netaddr/addr.h"
#include "platform/packet/checksum.h"

namespace tavren::packet {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;
inline constexpr uint8_t kDefaultTTL = 64;
inline constexpr size_t kIPv4MinHeader = 20;
inline constexpr size_t kIPv6Header = 40;
inline constexpr size_t kUDPHeader = 8;
inline constexpr size_t kICMPHeader = 8;
inline constexpr uint8_t kICMPEchoReply = 0;
inline constexpr uint8_t kICMPEchoRequest = 8;

using IPAddr = netaddr::Addr;
using AddrPort = netaddr::AddrPort;

// ---- parsing ----

// The network header of one IP packet, validated against the bytes it came from: for IPv4 the
// version, header length (>= 20, within the packet), total length (within the packet; bytes past it
// are link padding and ignored) and, when `verify` is set, the header checksum; for IPv6 the fixed
// header and payload length. Extension headers of IPv6 are not followed: `proto` is the next-header
// byte of the fixed header.
struct IPHeader {
  int version = 0;
  IPAddr src;
  IPAddr dst;
  uint8_t proto = 0;
  uint8_t ttl = 0;
  size_t header_len = 0;
  size_t total_len = 0;  // header + payload, <= the bytes given
  bool more_fragments = false;
  uint16_t fragment_offset = 0;  // in 8-byte units
  // A fragment of a larger datagram (first or later): its transport header is incomplete or absent.
  bool IsFragment() const { return more_fragments || fragment_offset != 0; }
};
std::optional<IPHeader> ParseIPHeader(std::span<const uint8_t> packet, bool verify_checksum = true);

// The destination address of a packet from its fixed offsets only (IPv4: >= 20 bytes; IPv6: >= 40
// bytes); no address for anything else. Cheap enough for every packet of the data path.
std::optional<IPAddr> PacketDestination(std::span<const uint8_t> packet);

struct UDPDatagram {
  AddrPort src;
  AddrPort dst;
  std::span<const uint8_t> payload;
};
// A whole, valid UDP datagram: not a fragment, length field consistent, checksum valid (IPv4 may
// carry none; IPv6 must).
std::optional<UDPDatagram> ParseUDP(std::span<const uint8_t> packet);

struct ICMPEcho {
  uint8_t type = 0;  // kICMPEchoRequest or kICMPEchoReply
  uint8_t code = 0;
  uint16_t ident = 0;
  uint16_t seq = 0;
  std::span<const uint8_t> payload;
};
// An ICMPv4 message (header first, no IP header) that is an echo request or reply. The checksum is
// checked when `verify` is set.
std::optional<ICMPEcho> ParseICMPEcho(std::span<const uint8_t> message, bool verify_checksum = true);

// ---- building ----

// IPv4 header (20 bytes, no options, DF clear) + payload, TTL 64 unless given, checksum filled in.
std::vector<uint8_t> BuildIPv4(const IPAddr& src, const IPAddr& dst, uint8_t proto, std::span<const uint8_t> payload,
                               uint16_t id = 0, uint8_t ttl = kDefaultTTL);
// IPv6 fixed header + payload, hop limit 64.
std::vector<uint8_t> BuildIPv6(const IPAddr& src, const IPAddr& dst, uint8_t next_header,
                               std::span<const uint8_t> payload, uint8_t hop_limit = kDefaultTTL);
// A UDP datagram in an IPv4 or IPv6 packet (the family of src; src and dst must agree) with a valid
// checksum.
std::vector<uint8_t> BuildUDP(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> payload,
                              uint16_t id = 0);
// An ICMPv4 echo message (no IP header) with its checksum.
std::vector<uint8_t> BuildICMPEcho(uint8_t type, uint16_t ident, uint16_t seq, std::span<const uint8_t> payload);

}  // namespace tavren::packet
