/*
 * Builds, converts, prints and compares addresses held as a 16-byte buffer plus a length. The
 * factories that take bytes or text all end in FromBytes, which keeps the length within 0 to 16.
 * To4 and To16 bridge the two IPv4 forms, and printing and equality rely on them.
 */
#include "daemon/internal/dns/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/base/encoding.h"
#include "platform/netaddr/addr.h"

namespace tavren::dns {

namespace {
constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return FromV4(std::span<const uint8_t, 4>(bytes, 4));
}

IP IP::FromV4(std::span<const uint8_t, 4> b) { return FromBytes(b); }
IP IP::FromV6(std::span<const uint8_t, 16> b) { return FromBytes(b); }

IP IP::FromBytes(std::span<const uint8_t> b) {
  IP ip;
  // Longer input is cut, so the copy cannot overrun b_: 20 bytes keep their first 16.
  ip.len_ = static_cast<uint8_t>(std::min<size_t>(b.size(), 16));
  std::memcpy(ip.b_.data(), b.data(), ip.len_);
  return ip;
}

IP IP::Parse(std::string_view text) {
  auto addr = netaddr::Addr::Parse(text);
  return addr.ok() ? FromBytes(addr->Bytes()) : IP();
}

bool IP::Is4() const { return len_ == 4 || (len_ == 16 && std::memcmp(b_.data(), kV4InV6Prefix, 12) == 0); }

std::optional<std::array<uint8_t, 4>> IP::To4() const {
  if (len_ == 4) return std::array<uint8_t, 4>{b_[0], b_[1], b_[2], b_[3]};
  if (Is4()) return std::array<uint8_t, 4>{b_[12], b_[13], b_[14], b_[15]};
  return std::nullopt;
}

std::optional<std::array<uint8_t, 16>> IP::To16() const {
  if (len_ == 16) return b_;
  if (len_ == 4) {
    std::array<uint8_t, 16> r{};
    std::memcpy(r.data(), kV4InV6Prefix, 12);
    std::memcpy(r.data() + 12, b_.data(), 4);
    return r;
  }
  return std::nullopt;
}

std::string IP::String() const {
  if (len_ == 0) return "<nil>";
  char buf[INET6_ADDRSTRLEN];
  // Must precede the 16-byte case, or inet_ntop would print a mapped address as ::ffff:10.4.0.10.
  if (auto v4 = To4()) {
    inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
    return buf;
  }
  if (len_ == 16) {
    inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
    return buf;
  }
  return "?" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(b_.data()), len_));
}

bool operator==(const IP& a, const IP& b) {
  // Two empty IPs are equal here, as zero bytes are compared.
  if (a.len_ == b.len_) return std::memcmp(a.b_.data(), b.b_.data(), a.len_) == 0;
  auto a16 = a.To16();
  auto b16 = b.To16();
  // A length other than 4 or 16 has no 16-byte form, so it never equals an IP of another length.
  return a16 && b16 && *a16 == *b16;
}

}  // namespace tavren::dns
