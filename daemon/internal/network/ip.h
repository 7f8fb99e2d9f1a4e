// IP address and prefix texts as the route manager reads them: strict parsing (no blanks, no zones,
// no leading zeros in a prefix length), canonical output, masks as text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace tavren::network {

struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four
  bool is4 = false;                 // written in dotted IPv4 form

  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d).
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address; any other address unchanged.
  IPAddr Unmap() const;
  int BitLen() const { return is4 ? 32 : 128; }
  // Canonical text: dotted quad, or RFC 5952 IPv6.
  std::string String() const;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

struct IPPrefix {
  IPAddr addr;  // the host address as written (host bits kept)
  int bits = 0;

  // The network address (host bits cleared).
  IPAddr Network() const;
  // Dotted quad for IPv4 ("255.255.255.0"); 32 hex digits for IPv6.
  std::string MaskText() const;
  // "network/bits".
  std::string String() const;
};

// "10.0.0.1", "fd00::1", "::ffff:10.0.0.1".
Result<IPAddr> ParseIP(std::string_view text);
// "10.0.0.1/24"; an IPv4-mapped address with a length of 96 or more becomes the IPv4 prefix.
Result<IPPrefix> ParsePrefix(std::string_view text);
// The prefix length of a contiguous dotted IPv4 mask; -1 when the mask is not contiguous or invalid.
int IPv4MaskBits(std::string_view mask);

// Interface names that may reach a command line: a letter, then letters and digits, at most 15
// characters (utun5, en0, bridge100).
bool ValidInterfaceName(std::string_view name);

}  // namespace tavren::network
