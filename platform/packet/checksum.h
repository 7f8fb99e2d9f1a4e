// RFC 1071 checksum arithmetic for IP, UDP, TCP and ICMP headers, and the big-endian 16-bit loads and
// stores that go with it: the one copy every part of the packet path uses (the user-space stack, the
// TUN offload splitting, the DNS answers built on the device, the exit-node translation).
// Pure functions; no state, no threading concerns.
#pragma once

#include <cstdint>
#include <span>

#include "platform/netaddr/addr.h"

namespace tavren::packet {

// Adds the bytes as big-endian 16-bit words (an odd last byte is padded with zero) to a running sum.
uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data);
// Folds the carries and complements: the value to store in a checksum field.
uint16_t ChecksumFinish(uint32_t sum);
uint16_t InternetChecksum(std::span<const uint8_t> data);
// Checksum of a UDP/TCP segment (or ICMPv6 message) with the pseudo-header of src/dst (same family).
// Store it as is, except that UDP stores 0xFFFF for a computed 0.
uint16_t TransportChecksum(const netaddr::Addr& src, const netaddr::Addr& dst, uint8_t proto,
                           std::span<const uint8_t> segment);
// RFC 1624 eqn. 3: the checksum after the 16-bit-aligned bytes `old_bytes` were replaced by
// `new_bytes` (same even length).
uint16_t ChecksumUpdate(uint16_t checksum, std::span<const uint8_t> old_bytes, std::span<const uint8_t> new_bytes);

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace tavren::packet
