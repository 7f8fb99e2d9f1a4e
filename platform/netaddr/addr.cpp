/*
 * Turns text into IPv4 and IPv6 address values and back, and classifies addresses by their bytes,
 * which are kept in network order. Addr::Parse() picks the family by the presence of a colon and
 * hands over to parse4() or parse6(), the latter leaving the final decision to inet_pton().
 * AddrPort::Parse() splits off the port and reuses Addr::Parse() for the host. ParseLegacyIPv4()
 * goes through inet_aton() instead and so accepts far more forms.
 */
#include "platform/netaddr/addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/base/format.h"
#include "platform/netaddr/hostport.h"

namespace tavren::netaddr {
namespace {

// Addr::Parse() enforces this length, and the fixed buffer in parse6() relies on it.
constexpr size_t kMaxAddrText = 45;  // "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Quotes at most 64 characters, so oversized input does not swell the message.
Error parseError(std::string_view text) {
  return Error::New(base::Sprintf("ParseAddr(%q): unable to parse IP", std::string(text.substr(0, 64))),
                    ErrorKind::kInvalid);
}

// Four decimal parts, each 0..255 without leading zeros.
bool parse4(std::string_view text, uint8_t out[4]) {
  int part = 0;
  size_t start = 0;
  // Runs one step past the end, which closes the last part as a dot would. "10.0.0." therefore
  // yields an empty fourth part and is refused.
  for (size_t i = 0; i <= text.size(); i++) {
    if (i < text.size() && text[i] != '.') continue;
    // Stops a fifth part before it could be written past out[3].
    if (part == 4) return false;
    int v = ParseSmallDecimal(text.substr(start, i - start), 255);
    if (v < 0) return false;
    out[part++] = static_cast<uint8_t>(v);
    start = i + 1;
  }
  return part == 4;
}

bool parse6(std::string_view text, uint8_t out[16]) {
  // Only what RFC 4291 text can hold reaches inet_pton: no zone, brackets or blanks.
  bool allowed = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
  if (!allowed) return false;
  // The IPv4 tail follows the IPv4 rules (inet_pton would take some forms this parser refuses).
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon > dot) return false;
    uint8_t tail[4];
    if (!parse4(text.substr(colon + 1), tail)) return false;
  }
  char buf[kMaxAddrText + 1];
  // Needs text.size() <= kMaxAddrText. The copy is made because inet_pton() wants a terminated
  // string.
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return inet_pton(AF_INET6, buf, out) == 1;
}

}  // namespace

int ParseSmallDecimal(std::string_view text, int max) {
  // Ten digits at most keep v far inside long long, so the comparison with max sees the true value
  // and not a wrapped one.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return -1;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v > max ? -1 : static_cast<int>(v);
}

Addr Addr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t four[4] = {a, b, c, d};
  return From4(four);
}

Addr Addr::From4(std::span<const uint8_t> four) {
  Addr r;
  if (four.size() < 4) return r;
  r.family_ = 4;
  // The other twelve bytes stay zero, which the defaulted comparison needs, as it looks at all
  // sixteen.
  std::copy_n(four.begin(), 4, r.b_.begin());
  return r;
}

Addr Addr::From16(std::span<const uint8_t> sixteen) {
  Addr r;
  if (sixteen.size() < 16) return r;
  r.family_ = 6;
  std::copy_n(sixteen.begin(), 16, r.b_.begin());
  return r;
}

Result<Addr> Addr::Parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddrText) return parseError(text);
  uint8_t buf[16];
  if (text.find(':') == std::string_view::npos) {
    if (parse4(text, buf)) return From4(buf);
  } else if (parse6(text, buf)) {
    return From16(buf);
  }
  return parseError(text);
}

bool Addr::Is4In6() const { return family_ == 6 && std::memcmp(b_.data(), kMappedPrefix, 12) == 0; }

bool Addr::IsUnspecified() const {
  // With no address Bytes() is empty and all_of() would return true.
  if (!IsValid()) return false;
  auto b = Bytes();
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

bool Addr::IsLoopback() const {
  if (family_ == 4) return b_[0] == 127;
  if (family_ != 6) return false;
  for (int i = 0; i < 15; i++)
    if (b_[i] != 0) return false;
  return b_[15] == 1;
}

bool Addr::IsLinkLocal() const {
  if (family_ == 4) return b_[0] == 169 && b_[1] == 254;
  // The mask keeps the top two bits of the second byte, completing the 10-bit prefix: febf::
  // matches, fec0:: does not.
  return family_ == 6 && b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool Addr::IsMulticast() const {
  // Covers first bytes 224 to 239; 240 & 0xf0 is 240 and falls outside.
  if (family_ == 4) return (b_[0] & 0xf0) == 224;
  return family_ == 6 && b_[0] == 0xff;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4(std::span<const uint8_t>(b_.data() + 12, 4));
}

// No address gives sixteen zero bytes, the same as "::", so the result alone cannot tell them
// apart.
std::array<uint8_t, 16> Addr::As16() const {
  if (family_ != 4) return b_;
  std::array<uint8_t, 16> r{};
  std::memcpy(r.data(), kMappedPrefix, 12);
  std::memcpy(r.data() + 12, b_.data(), 4);
  return r;
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (family_ == 4) return inet_ntop(AF_INET, b_.data(), buf, sizeof buf);
  if (family_ == 6) return inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  return "invalid IP";
}

Result<Addr> ParseLegacyIPv4(std::string_view text) {
  const std::string buf(text);
  in_addr a{};
  if (inet_aton(buf.c_str(), &a) == 0) return parseError(text);
  // s_addr is in network order, so its bytes in memory are already a, b, c, d.
  return Addr::From4(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&a.s_addr), 4));
}

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  auto bad = [&] {
    return Error::New(base::Sprintf("invalid address %q", std::string(text.substr(0, 80))), ErrorKind::kInvalid);
  };
  // The last colon, since an IPv6 host contains colons itself.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  int port = ParseSmallDecimal(text.substr(colon + 1), 65535);
  if (port < 0) return bad();
  auto addr = Addr::Parse(host);
  if (!addr.ok()) return bad();
  // An IPv6 address needs its brackets, or the last colon is ambiguous.
  if (addr->Is6() != bracketed) return bad();
  return AddrPort{*addr, static_cast<uint16_t>(port)};
}

std::string AddrPort::String() const { return JoinHostPort(addr.String(), port); }

}  // namespace tavren::netaddr
