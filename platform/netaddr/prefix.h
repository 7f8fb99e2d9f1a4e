// The one IP prefix (address range) value of the program and its one text parser, built on `Addr`.
//
// Text rules: "<address>/<length>" with the address rules of `Addr::Parse` and a decimal length of
// 0..32 (IPv4) or 0..128 (IPv6) without sign, blanks or leading zeros ("10.0.0.0/08" is refused).
//
// Masked or not: `Parse` keeps the address as written, host bits included ("10.1.2.3/24" has the
// address 10.1.2.3; the route manager needs that host). `Masked()` is the network (10.1.2.0/24);
// `String()` prints the network, so two texts of the same range print alike. Equality compares the
// address as kept and the length; compare `Masked()` values to ask "same range".
//
// IPv4-mapped IPv6: a prefix whose address is ::ffff:a.b.c.d with a length of 96 or more IS the IPv4
// prefix it maps ("::ffff:10.0.0.1/120" is 10.0.0.1/24), so every consumer (routes, WireGuard allowed
// IPs, range ownership) reads it as the same IPv4 range. With a length under 96 it is refused: such a
// range mixes mapped and plain IPv6 space and no consumer could honour it one way.
//
// `ParseRange` also takes a bare address as the one-host range (/32 or /128; a mapped address gives
// the IPv4 /32). Values are plain and copyable. Errors carry ErrorKind::kInvalid.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/netaddr/addr.h"

namespace tavren::netaddr {

class Prefix {
 public:
  Prefix() = default;  // invalid
  // A prefix from an address and a length; invalid when the length does not fit the family. No
  // mapping rule is applied (the address keeps its family).
  static Prefix Of(const Addr& addr, int bits);
  static Result<Prefix> Parse(std::string_view text);
  // "addr/len" or a bare "addr" (one host).
  static Result<Prefix> ParseRange(std::string_view text);

  bool IsValid() const { return addr_.IsValid(); }
  const Addr& Address() const { return addr_; }
  int Bits() const { return bits_; }
  bool Is4() const { return addr_.Is4(); }
  bool Is6() const { return addr_.Is6(); }
  // Host bits cleared.
  Prefix Masked() const;
  // Whether `a` (same family) lies inside the range.
  bool Contains(const Addr& a) const;
  // Whether the two ranges share an address (same family only).
  bool Overlaps(const Prefix& other) const;
  // Dotted quad for IPv4 ("255.255.255.0"); 32 hex digits for IPv6.
  std::string MaskText() const;
  // "network/bits", e.g. "10.1.2.0/24"; "invalid Prefix" when invalid.
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;
  friend auto operator<=>(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int bits_ = 0;
};

// What special space a range covers or touches, for ranges that must never be routed through a
// tunnel: "default" (a length of 0), "loopback" (127.0.0.0/8, ::1), "link-local" (169.254.0.0/16,
// fe80::/10) or "multicast" (224.0.0.0/4, ff00::/8); empty for any other range. Touching counts:
// 0.0.0.0/1 holds 127.0.0.0/8 and is "loopback".
std::string_view SpecialUse(const Prefix& range);

// The prefix length of a contiguous dotted IPv4 mask ("255.255.255.0" is 24); -1 when the text is
// not an IPv4 address or the one bits are not contiguous.
int IPv4MaskBits(std::string_view mask);
// The same for a mask already parsed; -1 for an IPv6 address (callers that take the IPv4-mapped
// form of a mask Unmap() it first).
int IPv4MaskBits(const Addr& mask);

}  // namespace tavren::netaddr
