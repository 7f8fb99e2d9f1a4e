/*
 * Turns raw bytes into header views and builds packets in the other direction. ParseIPHeader does
 * the bounds work that ParseUDP leans on: once it succeeds, header_len and total_len lie inside
 * the span. Parsed payloads are spans into the caller's buffer, so they are usable only while that
 * buffer lives. The builders start from zero-filled vectors, so a checksum field is still zero
 * when the sum over it is taken.
 */
#include "platform/packet/ip.h"

#include <algorithm>

namespace tavren::packet {

std::optional<IPHeader> ParseIPHeader(std::span<const uint8_t> p, bool verify_checksum) {
  if (p.empty()) return std::nullopt;
  IPHeader h;
  h.version = p[0] >> 4;
  if (h.version == 4) {
    if (p.size() < kIPv4MinHeader) return std::nullopt;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and the largest value, 15,
    // gives 60.
    h.header_len = static_cast<size_t>(p[0] & 0x0f) * 4;
    if (h.header_len < kIPv4MinHeader || h.header_len > p.size()) return std::nullopt;
    h.total_len = Load16(&p[2]);
    // The lower bound also keeps total_len - header_len in ParseUDP from wrapping around as an
    // unsigned value.
    if (h.total_len < h.header_len || h.total_len > p.size()) return std::nullopt;
    // Summed together with its stored checksum, an intact header gives 0.
    if (verify_checksum && InternetChecksum(p.first(h.header_len)) != 0) return std::nullopt;
    // The top three bits are flags and the low 13 are the offset: 0x00b9 is 185 units, or byte
    // 1480.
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
    // Unlike the IPv4 total length, this field leaves out the fixed header: a value of 9 means 49
    // bytes in all.
    h.total_len = kIPv6Header + Load16(&p[4]);
    if (h.total_len > p.size()) return std::nullopt;
    h.proto = p[6];
    h.ttl = p[7];
    h.src = IPAddr::From16(p.subspan(8, 16));
    h.dst = IPAddr::From16(p.subspan(24, 16));
    return h;
  }
  return std::nullopt;
}

// Lengths beyond the fixed header and the checksum are not looked at, so a packet that
// ParseIPHeader refuses can still give an address here.
std::optional<IPAddr> PacketDestination(std::span<const uint8_t> p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) return IPAddr::From4(p.subspan(16, 4));
  if (p.size() >= 40 && (p[0] >> 4) == 6) return IPAddr::From16(p.subspan(24, 16));
  return std::nullopt;
}

std::optional<UDPDatagram> ParseUDP(std::span<const uint8_t> packet) {
  auto h = ParseIPHeader(packet);
  if (!h || h->proto != kProtoUDP || h->IsFragment()) return std::nullopt;
  auto seg = packet.subspan(h->header_len, h->total_len - h->header_len);
  if (seg.size() < kUDPHeader) return std::nullopt;
  size_t ulen = Load16(&seg[4]);
  if (ulen < kUDPHeader || ulen > seg.size()) return std::nullopt;
  // Bytes after the UDP length are left out of both the checksum and the payload.
  seg = seg.first(ulen);
  // A sender that stores 0xffff for a computed 0 still passes the check below, because adding
  // 0xffff leaves a ones'-complement sum unchanged.
  uint16_t csum = Load16(&seg[6]);
  if (csum == 0) {
    if (h->version == 6) return std::nullopt;  // mandatory over IPv6
  } else if (TransportChecksum(h->src, h->dst, kProtoUDP, seg) != 0) {
    return std::nullopt;
  }
  return UDPDatagram{{h->src, Load16(&seg[0])}, {h->dst, Load16(&seg[2])}, seg.subspan(kUDPHeader)};
}

std::optional<ICMPEcho> ParseICMPEcho(std::span<const uint8_t> m, bool verify_checksum) {
  if (m.size() < kICMPHeader) return std::nullopt;
  if (m[0] != kICMPEchoRequest && m[0] != kICMPEchoReply) return std::nullopt;
  if (verify_checksum && InternetChecksum(m) != 0) return std::nullopt;
  return ICMPEcho{m[0], m[1], Load16(&m[4]), Load16(&m[6]), m.subspan(kICMPHeader)};
}

std::vector<uint8_t> BuildIPv4(const IPAddr& src, const IPAddr& dst, uint8_t proto, std::span<const uint8_t> payload,
                               uint16_t id, uint8_t ttl) {
  std::vector<uint8_t> p(kIPv4MinHeader + payload.size());
  p[0] = 0x45;
  // The field has 16 bits, so the payload can be at most 65515 bytes.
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

std::vector<uint8_t> BuildUDP(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> payload, uint16_t id) {
  std::vector<uint8_t> seg(kUDPHeader + payload.size());
  Store16(&seg[0], src.port);
  Store16(&seg[2], dst.port);
  Store16(&seg[4], static_cast<uint16_t>(seg.size()));
  std::copy(payload.begin(), payload.end(), seg.begin() + kUDPHeader);
  uint16_t c = TransportChecksum(src.addr, dst.addr, kProtoUDP, seg);
  // A stored 0 would read as "no checksum", which ParseUDP refuses over IPv6.
  Store16(&seg[6], c == 0 ? 0xffff : c);
  // The IPv6 fixed header has no identification field, so id is dropped here.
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

}  // namespace tavren::packet
