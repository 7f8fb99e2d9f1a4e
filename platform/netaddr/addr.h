// The one IP address value of the program, and its one text parser. Every package that reads an
// address from outside (server messages, settings, the local API, UAPI text, packets) goes through
// `Addr::Parse`, so a text that one part accepts no other part refuses.
//
// Text rules (strict; nothing is trimmed or guessed):
// - IPv4: four decimal parts 0-255 separated by dots, no leading zeros ("010.0.0.1" is refused), no
//   signs, no blanks, no shortened forms ("10.1").
// - IPv6: RFC 4291 text (hex groups, "::", an IPv4 tail with the IPv4 rules above); no zone ("%eth0"),
//   no brackets, no blanks.
// - At most 45 characters.
// The family is part of the value: 10.0.0.1 and ::ffff:10.0.0.1 are different addresses. Callers that
// treat the IPv4-mapped form as IPv4 say so by calling Unmap().
//
// Values are plain and copyable; no threading concerns. Errors carry ErrorKind::kInvalid.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace tavren::netaddr {

class Addr {
 public:
  Addr() = default;  // no address
  static Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static Addr From4(std::span<const uint8_t> four);      // first 4 bytes; no address when fewer
  static Addr From16(std::span<const uint8_t> sixteen);  // first 16 bytes; no address when fewer
  static Result<Addr> Parse(std::string_view text);
  static Addr Unspecified4() { return V4(0, 0, 0, 0); }

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  bool IsUnspecified() const;  // 0.0.0.0 or ::
  bool IsLoopback() const;     // 127.0.0.0/8 or ::1
  bool IsLinkLocal() const;    // 169.254.0.0/16 or fe80::/10
  bool IsMulticast() const;    // 224.0.0.0/4 or ff00::/8
  // The IPv4 address an IPv4-mapped IPv6 address stands for; every other address unchanged.
  Addr Unmap() const;
  int BitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }
  // 4 or 16 bytes (empty for no address).
  std::span<const uint8_t> Bytes() const { return {b_.data(), family_ == 4 ? 4u : family_ == 6 ? 16u : 0u}; }
  std::array<uint8_t, 4> As4() const { return {b_[0], b_[1], b_[2], b_[3]}; }
  // 16 bytes; an IPv4 address in its IPv4-mapped form.
  std::array<uint8_t, 16> As16() const;
  // "1.2.3.4", RFC 5952 "2001:db8::1"; "invalid IP" for no address.
  std::string String() const;

  friend auto operator<=>(const Addr&, const Addr&) = default;
  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  uint8_t family_ = 0;  // 0, 4 or 6
  std::array<uint8_t, 16> b_{};
};

// An address and a port.
struct AddrPort {
  Addr addr;
  uint16_t port = 0;
  // "1.2.3.4:53", "[2001:db8::1]:53": an IPv6 address needs its brackets, an IPv4 one has none; the
  // port is 0-65535 in decimal.
  static Result<AddrPort> Parse(std::string_view text);
  std::string String() const;
  friend auto operator<=>(const AddrPort&, const AddrPort&) = default;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// The IPv4 texts the system resolver takes as an address besides the dotted quad (inet_aton's legacy
// forms): one to four parts, each decimal, octal (leading 0) or hex (0x), the last part filling the
// bytes left ("127.1", "0x7f.0.0.1", "2130706433", "0177.0.0.1"); as there, a blank ends the text
// and what follows it is ignored ("127.0.0.1 x" is 127.0.0.1). Only for recognising where a host
// text would lead (the desktop proxy refuses local targets however they are written); never a parser
// for values the program keeps or passes on, which go through Addr::Parse.
Result<Addr> ParseLegacyIPv4(std::string_view text);

// A decimal number 0..max without sign, blanks or leading zeros ("0" itself is fine); -1 otherwise.
int ParseSmallDecimal(std::string_view text, int max);

}  // namespace tavren::netaddr
