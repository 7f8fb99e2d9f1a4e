/*
 * Turns addresses and packets into values and back: address text, Internet checksums, and the
 * IPv4, IPv6, UDP and ICMP echo layouts. Parsers check each length against the bytes at hand
 * before reading further and return nothing on a mismatch. ParseUDP works on what ParseIPHeader
 * accepted, and BuildUDP wraps its segment with BuildIPv4 or BuildIPv6. Builders start from a
 * zeroed buffer and store a checksum after the bytes it covers, so its own field counts as zero in
 * the sum.
 */
#include "platform/netstack/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/base/format.h"

namespace tavren::netstack {

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr r;
  r.family_ = 4;
  r.b_ = {a, b, c, d};
  return r;
}

// Too short a span gives an invalid address rather than an error; bytes past the fourth are
// ignored.
IPAddr IPAddr::From4(std::span<const uint8_t> four) {
  IPAddr r;
  if (four.size() < 4) return r;
  r.family_ = 4;
  std::copy_n(four.begin(), 4, r.b_.begin());
  return r;
}

IPAddr IPAddr::From16(std::span<const uint8_t> sixteen) {
  IPAddr r;
  if (sixteen.size() < 16) return r;
  r.family_ = 6;
  std::copy_n(sixteen.begin(), 16, r.b_.begin());
  return r;
}

Result<IPAddr> IPAddr::Parse(std::string_view text) {
  // inet_pton wants a terminated string; bound the copy so that outside input cannot make it large.
  if (text.empty() || text.size() > 64)
    return Error::New(base::Sprintf("ParseAddr(%q): unable to parse IP", std::string(text)), ErrorKind::kInvalid);
  std::string s(text);
  uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return From4(buf);
  } else if (s.find('%') == std::string::npos && inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return From16(buf);
  }
  return Error::New(base::Sprintf("ParseAddr(%q): unable to parse IP", s), ErrorKind::kInvalid);
}

bool IPAddr::Is4In6() const {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return family_ == 6 && std::memcmp(b_.data(), kPrefix, 12) == 0;
}

bool IPAddr::IsUnspecified() const {
  if (!IsValid()) return false;
  for (uint8_t x : Bytes())
    if (x != 0) return false;
  return true;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4(std::span<const uint8_t>(b_.data() + 12, 4));
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  // The buffer fits the longest IPv6 text and the family is a known one, so inet_ntop has no
  // reason to return null, which could not become a string.
  if (family_ == 4) return inet_ntop(AF_INET, b_.data(), buf, sizeof buf);
  if (family_ == 6) return inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  return "invalid IP";
}

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  auto bad = [&] {
    return Error::New(base::Sprintf("invalid address %q", std::string(text.substr(0, 80))), ErrorKind::kInvalid);
  };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  // The size test comes first because front() and back() must not be called on an empty host, as
  // in ":53".
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // Five digits at most keep the sum below 100000, far from overflow, and leave the range check to
  // the end. Leading zeros pass: "00053" is 53.
  if (port.empty() || port.size() > 5) return bad();
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad();
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  if (p > 65535) return bad();
  auto addr = IPAddr::Parse(host);
  if (!addr.ok()) return bad();
  // An IPv6 address needs its brackets, or the last colon is ambiguous.
  if (addr->Is6() != bracketed) return bad();
  return AddrPort{*addr, static_cast<uint16_t>(p)};
}

std::string AddrPort::String() const {
  std::string s;
  if (addr.Is6()) {
    s.push_back('[');
    s.append(addr.String());
    s.push_back(']');
  } else {
    s.append(addr.String());
  }
  s.push_back(':');
  s.append(std::to_string(port));
  return s;
}

// Adds the data as big-endian 16-bit words to a running sum, so calls can be chained over several
// pieces. An odd last byte counts as the high half of a word, so only the final piece of a chain
// may have an odd length.
uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data) {
  size_t i = 0;
  uint64_t s = sum;
  for (; i + 1 < data.size(); i += 2) s += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // Carries above 32 bits are added back in at the bottom, which keeps the ones' complement sum:
  // 0x100000002 becomes 3.
  if (i < data.size()) s += static_cast<uint32_t>(data[i] << 8);
  while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
  return static_cast<uint32_t>(s);
}

// Folding repeats because adding the carry can carry again: 0x2fffe gives 0x10000, then 1, and the
// result is 0xfffe.
uint16_t ChecksumFinish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

uint16_t InternetChecksum(std::span<const uint8_t> data) { return ChecksumFinish(ChecksumAdd(0, data)); }

// Covers the pseudo-header (both addresses, protocol, length) and then the segment. One routine
// serves both IP versions, as the zero padding in their pseudo-headers adds nothing to the sum.
// Over a received segment with its checksum in place, the result is 0 when intact.
uint16_t TransportChecksum(const IPAddr& src, const IPAddr& dst, uint8_t proto, std::span<const uint8_t> segment) {
  uint32_t sum = ChecksumAdd(0, src.Bytes());
  sum = ChecksumAdd(sum, dst.Bytes());
  sum += proto;
  uint64_t len = segment.size();
  sum += static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
  sum = ChecksumAdd(sum, segment);
  return ChecksumFinish(sum);
}

// Adjusts a checksum for replaced bytes without reading the rest of the data. If the word 1 with
// checksum 0xfffe becomes 3, the sum 1 + 0xfffe + 3 folds to 3 and gives 0xfffc, the same as a
// full run. The spans must start on a 16-bit boundary of the summed data and have an even length,
// as a last odd byte is left out.
uint16_t ChecksumUpdate(uint16_t checksum, std::span<const uint8_t> old_bytes, std::span<const uint8_t> new_bytes) {
  // HC' = ~(~HC + ~m + m')
  uint32_t sum = static_cast<uint16_t>(~checksum);
  for (size_t i = 0; i + 1 < old_bytes.size(); i += 2)
    sum += static_cast<uint16_t>(~Load16(&old_bytes[i]));
  for (size_t i = 0; i + 1 < new_bytes.size(); i += 2) sum += Load16(&new_bytes[i]);
  return ChecksumFinish(sum);
}

std::optional<IPHeader> ParseIPHeader(std::span<const uint8_t> p, bool verify_checksum) {
  if (p.empty()) return std::nullopt;
  IPHeader h;
  h.version = p[0] >> 4;
  if (h.version == 4) {
    if (p.size() < kIPv4MinHeader) return std::nullopt;
    // The low half of the first byte counts 4-byte units, so 0x45 means 20 bytes; options make it
    // larger.
    h.header_len = static_cast<size_t>(p[0] & 0x0f) * 4;
    if (h.header_len < kIPv4MinHeader || h.header_len > p.size()) return std::nullopt;
    h.total_len = Load16(&p[2]);
    // Bytes after total_len are tolerated here, so callers must cut by total_len and not by the
    // span's size.
    if (h.total_len < h.header_len || h.total_len > p.size()) return std::nullopt;
    if (verify_checksum && InternetChecksum(p.first(h.header_len)) != 0) return std::nullopt;
    // The top bits are flags and the lower 13 the offset in units of 8 bytes: 0x2001 means more
    // fragments follow and this one starts at byte 8.
    uint16_t frag = Load16(&p[6]);
    h.more_fragments = (frag & 0x2000) != 0;
    h.fragment_offset = frag & 0x1fff;
    h.ttl = p[8];
    h.proto = p[9];
    h.src = IPAddr::From4(p.subspan(12, 4));
    h.dst = IPAddr::From4(p.subspan(16, 4));
    return h;
  }
  if (h.version == 6) {
    if (p.size() < kIPv6Header) return std::nullopt;
    h.header_len = kIPv6Header;
    // The IPv6 field counts only what follows the fixed header, unlike the IPv4 total. There is no
    // header checksum, so `verify_checksum` plays no part.
    h.total_len = kIPv6Header + Load16(&p[4]);
    if (h.total_len > p.size()) return std::nullopt;
    // This is the first next-header value; extension headers are not walked, so with one present
    // it names the extension and not the transport.
    h.proto = p[6];
    h.ttl = p[7];
    h.src = IPAddr::From16(p.subspan(8, 16));
    h.dst = IPAddr::From16(p.subspan(24, 16));
    return h;
  }
  return std::nullopt;
}

// Reads the address after a size and version check only, so it can answer for packets that
// ParseIPHeader refuses.
std::optional<IPAddr> PacketDestination(std::span<const uint8_t> p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) return IPAddr::From4(p.subspan(16, 4));
  if (p.size() >= 40 && (p[0] >> 4) == 6) return IPAddr::From16(p.subspan(24, 16));
  return std::nullopt;
}

std::optional<UDPDatagram> ParseUDP(std::span<const uint8_t> packet) {
  auto h = ParseIPHeader(packet);
  // Fragments are refused because a later one has no UDP header and a first one lacks part of the
  // data.
  if (!h || h->proto != kProtoUDP || h->IsFragment()) return std::nullopt;
  auto seg = packet.subspan(h->header_len, h->total_len - h->header_len);
  if (seg.size() < kUDPHeader) return std::nullopt;
  size_t ulen = Load16(&seg[4]);
  if (ulen < kUDPHeader || ulen > seg.size()) return std::nullopt;
  // The UDP length may be shorter than the IP payload; the surplus belongs to neither the checksum
  // nor the data.
  seg = seg.first(ulen);
  uint16_t csum = Load16(&seg[6]);
  // Zero means that the sender computed no checksum, which IPv4 allows.
  if (csum == 0) {
    if (h->version == 6) return std::nullopt;  // mandatory over IPv6
  } else if (TransportChecksum(h->src, h->dst, kProtoUDP, seg) != 0) {
    return std::nullopt;
  }
  // The payload is a view into `packet` and lives only as long as those bytes.
  return UDPDatagram{{h->src, Load16(&seg[0])}, {h->dst, Load16(&seg[2])}, seg.subspan(kUDPHeader)};
}

// Takes the ICMP message itself, without its IP header. The code byte is handed on unchecked, and
// the payload is a view into `m`.
std::optional<ICMPEcho> ParseICMPEcho(std::span<const uint8_t> m, bool verify_checksum) {
  if (m.size() < kICMPHeader) return std::nullopt;
  if (m[0] != kICMPEchoRequest && m[0] != kICMPEchoReply) return std::nullopt;
  if (verify_checksum && InternetChecksum(m) != 0) return std::nullopt;
  return ICMPEcho{m[0], m[1], Load16(&m[4]), Load16(&m[6]), m.subspan(kICMPHeader)};
}

// Both addresses must be IPv4, and header plus payload must fit the 16-bit length field.
std::vector<uint8_t> BuildIPv4(const IPAddr& src, const IPAddr& dst, uint8_t proto, std::span<const uint8_t> payload,
                               uint16_t id, uint8_t ttl) {
  std::vector<uint8_t> p(kIPv4MinHeader + payload.size());
  p[0] = 0x45;
  Store16(&p[2], static_cast<uint16_t>(p.size()));
  Store16(&p[4], id);
  p[8] = ttl;
  p[9] = proto;
  std::copy_n(src.Bytes().begin(), 4, &p[12]);
  std::copy_n(dst.Bytes().begin(), 4, &p[16]);
  Store16(&p[10], InternetChecksum(std::span<const uint8_t>(p).first(kIPv4MinHeader)));
  std::copy(payload.begin(), payload.end(), p.begin() + kIPv4MinHeader);
  return p;
}

std::vector<uint8_t> BuildIPv6(const IPAddr& src, const IPAddr& dst, uint8_t next_header,
                               std::span<const uint8_t> payload, uint8_t hop_limit) {
  std::vector<uint8_t> p(kIPv6Header + payload.size());
  p[0] = 0x60;
  Store16(&p[4], static_cast<uint16_t>(payload.size()));
  p[6] = next_header;
  p[7] = hop_limit;
  std::copy_n(src.Bytes().begin(), 16, &p[8]);
  std::copy_n(dst.Bytes().begin(), 16, &p[24]);
  std::copy(payload.begin(), payload.end(), p.begin() + kIPv6Header);
  return p;
}

std::vector<uint8_t> BuildUDP(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> payload,
                              uint16_t id) {
  std::vector<uint8_t> seg(kUDPHeader + payload.size());
  Store16(&seg[0], src.port);
  Store16(&seg[2], dst.port);
  Store16(&seg[4], static_cast<uint16_t>(seg.size()));
  std::copy(payload.begin(), payload.end(), seg.begin() + kUDPHeader);
  uint16_t c = TransportChecksum(src.addr, dst.addr, kProtoUDP, seg);
  // A computed 0 is sent as 0xffff, which is equal in ones' complement, because 0 on the wire
  // would say that there is no checksum.
  Store16(&seg[6], c == 0 ? 0xffff : c);
  // The source alone picks the IP version, so both ends must be of one family; `id` is used for
  // IPv4 only.
  if (src.addr.Is6()) return BuildIPv6(src.addr, dst.addr, kProtoUDP, seg);
  return BuildIPv4(src.addr, dst.addr, kProtoUDP, seg, id);
}

std::vector<uint8_t> BuildICMPEcho(uint8_t type, uint16_t ident, uint16_t seq, std::span<const uint8_t> payload) {
  std::vector<uint8_t> m(kICMPHeader + payload.size());
  m[0] = type;
  Store16(&m[4], ident);
  Store16(&m[6], seq);
  std::copy(payload.begin(), payload.end(), m.begin() + kICMPHeader);
  Store16(&m[2], InternetChecksum(m));
  return m;
}

}  // namespace tavren::netstack
