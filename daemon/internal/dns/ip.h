// A raw IP address as the record store and the packet hooks see it: 4 or 16 bytes, or empty when a
// text did not parse. An IPv4 address and its IPv4-mapped IPv6 form compare equal and print alike
// (dotted quad), so a name never ends up holding the same IPv4 address twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavren::dns {

class IP {
 public:
  IP() = default;  // no address (length 0)
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP FromV4(std::span<const uint8_t, 4> b);
  static IP FromV6(std::span<const uint8_t, 16> b);
  // Any length is kept as given (0..16); only 4 and 16 are addresses.
  static IP FromBytes(std::span<const uint8_t> b);
  // Dotted quad or RFC 4291 text (no zone, no brackets); an empty IP when the text is not an address.
  static IP Parse(std::string_view text);

  size_t len() const { return len_; }
  bool valid() const { return len_ == 4 || len_ == 16; }
  std::span<const uint8_t> bytes() const { return {b_.data(), len_}; }
  // 4 bytes, or a 16-byte IPv4-mapped address.
  bool Is4() const;
  // IPv6 proper: 16 bytes and not IPv4-mapped.
  bool Is6() const { return len_ == 16 && !Is4(); }
  // The 4-byte form of an IPv4 address (also of a mapped one).
  std::optional<std::array<uint8_t, 4>> To4() const;
  // The 16-byte form (IPv4 becomes IPv4-mapped); nullopt for an invalid IP.
  std::optional<std::array<uint8_t, 16>> To16() const;

  // Dotted quad for IPv4 (mapped included), RFC 5952 for IPv6, "<nil>" for no address, and "?" followed
  // by hex for a length that is neither.
  std::string String() const;

  friend bool operator==(const IP& a, const IP& b);

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

}  // namespace tavren::dns
