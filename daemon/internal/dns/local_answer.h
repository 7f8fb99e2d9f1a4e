// The proxy's fast path for the common query: an A or AAAA question for a name the record store knows,
// answered straight from the packet the host sent to the proxy address, on the middle device's read
// task, into a buffer on the stack. No private IP stack, no message parser, no allocation. Anything
// unusual (other types or classes, several questions, EDNS options beyond a bare OPT record, escapes in
// the name, fragments) is left to the general path, which handles every message; both give the same
// answer: id, opcode, RD and CD copied, QR and AA set, the question echoed, one record per address with
// the local TTL, no additional section.
//
// Thread safety: pure functions on their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "daemon/internal/dns/ip.h"
#include "platform/netaddr/addr.h"

namespace tavren::dns {

// Enough for a normalised name (at most 255 bytes on the wire).
inline constexpr size_t kMaxNameText = 256;
// More addresses than this for one name go through the general path.
inline constexpr size_t kMaxLocalAnswers = 16;
// A reply that would not fit a plain (non-EDNS) UDP message goes through the general path too.
inline constexpr size_t kMaxPlainReply = 512;

struct SimpleQuery {
  netaddr::AddrPort client;          // where the query came from
  netaddr::AddrPort server;          // the proxy address and port it was sent to
  std::span<const uint8_t> message;  // the DNS message
  size_t questionEnd = 0;            // offset in message just past the question
  uint16_t qtype = 0;
  char name[kMaxNameText];  // lower-case, ending in a dot
  size_t nameLen = 0;
  std::string_view Name() const { return {name, nameLen}; }
};

// A valid UDP packet (IPv4 or IPv6, checksum checked) holding a standard query with exactly one
// question of class IN whose name is plain (letters, digits, '-', '_'), no answer or authority
// records and at most a bare OPT record. False leaves the packet to the general path.
bool ParseSimpleQuery(std::span<const uint8_t> packet, SimpleQuery& q);

// The reply packet (IP + UDP + DNS, checksums filled in) into out; its length, or 0 when it does not
// fit out or a plain UDP message, or an address does not suit qtype.
size_t BuildLocalReply(const SimpleQuery& q, std::span<const IP> ips, uint32_t ttl, std::span<uint8_t> out);

}  // namespace tavren::dns
